// Inputs the fuzzers found (fuzz/), kept as tests of the behaviour that
// replaced the fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/config.h"

namespace {

std::string connection_file_with_hb_port(const std::string& port) {
    std::string path = ::testing::TempDir() + "corvane-fuzz-finding.json";
    std::ofstream(path, std::ios::binary)
        << R"({"control_port": 5002, "hb_port": )" << port
        << R"(, "iopub_port": 5004, "ip": "127.0.0.1", "key": "k", "shell_port": 5001,
             "signature_scheme": "hmac-sha256", "stdin_port": 5003, "transport": "tcp"})";
    return path;
}

// A port no int holds was converted with undefined behaviour (a double) or
// wrapped to another port (an integer).
TEST(FuzzFindings, PortsOutsideTheIntRangeAreRefused) {
    for (const char* port : {"511111111111110161164", "1e10", "4294967297", "-2147483649",
                             "2147483648.5", "18446744073709551615"}) {
        SCOPED_TRACE(port);
        std::string path = connection_file_with_hb_port(port);
        try {
            config::read_connection_file(path);
            ADD_FAILURE() << "accepted";
        } catch (const nlohmann::json::out_of_range& e) {
            EXPECT_NE(std::string(e.what()).find("port out of range: \"hb_port\""), std::string::npos)
                << e.what();
        }
        std::remove(path.c_str());
    }
    for (auto [port, text] : {std::pair{"2147483647", "2147483647"}, {"-2147483648.9", "-2147483648"},
                              {"2147483647.9", "2147483647"}}) {
        std::string path = connection_file_with_hb_port(port);
        EXPECT_EQ(config::read_connection_file(path).hb_port, text);
        std::remove(path.c_str());
    }
}

}  // namespace
