#include <gtest/gtest.h>

#include <tuple>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/config.h"

namespace {

class ConnectionFile : public ::testing::Test {
protected:
    std::string path = ::testing::TempDir() + "corvane-connection.json";
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    void TearDown() override { std::remove(path.c_str()); }
};

const char* full =
    R"({"kernel_name": "corvane", "transport": "tcp", "stdin_port": 5003, "shell_port": 5001,
        "signature_scheme": "hmac-sha256", "key": "secret", "ip": "127.0.0.1",
        "iopub_port": 5004, "hb_port": 5005, "control_port": 5002})";

TEST_F(ConnectionFile, ReadsAllNineFieldsInAnyOrderIgnoringExtras) {
    write(full);
    config c = config::read_connection_file(path);
    EXPECT_EQ(c.control_port, "5002");
    EXPECT_EQ(c.hb_port, "5005");
    EXPECT_EQ(c.iopub_port, "5004");
    EXPECT_EQ(c.ip, "127.0.0.1");
    EXPECT_EQ(c.key, "secret");
    EXPECT_EQ(c.shell_port, "5001");
    EXPECT_EQ(c.signature_scheme, "hmac-sha256");
    EXPECT_EQ(c.stdin_port, "5003");
    EXPECT_EQ(c.transport, "tcp");
    EXPECT_EQ(c.endpoint_base(), "tcp://127.0.0.1:");
}

TEST_F(ConnectionFile, FractionalPortsTruncateAndEmptyKeyIsKept) {
    write(R"({"control_port": 1.9, "hb_port": -2.5, "iopub_port": 3, "ip": "*", "key": "",
              "shell_port": 4, "signature_scheme": "", "stdin_port": 5, "transport": "tcp"})");
    config c = config::read_connection_file(path);
    EXPECT_EQ(c.control_port, "1");
    EXPECT_EQ(c.hb_port, "-2");
    EXPECT_EQ(c.key, "");
    EXPECT_EQ(c.endpoint_base(), "tcp://*:");
}

TEST(Endpoints, OnlyExactTcpUsesAColon) {
    config c;
    c.ip = "kernel";
    for (auto [transport, base] : std::vector<std::pair<std::string, std::string>>{
             {"tcp", "tcp://kernel:"}, {"TCP", "TCP://kernel-"}, {"ipc", "ipc://kernel-"}}) {
        c.transport = transport;
        EXPECT_EQ(c.endpoint_base(), base);
    }
}

TEST(Endpoints, IPv6AddressesAreBracketedAndAskForIPv6) {
    config c;
    c.transport = "tcp";
    for (auto [ip, base, v6] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"::", "tcp://[::]:", true},
             {"fe80::1", "tcp://[fe80::1]:", true},
             {"[::1]", "tcp://[::1]:", true},
             {"0.0.0.0", "tcp://0.0.0.0:", false}}) {
        c.ip = ip;
        EXPECT_EQ(c.endpoint_base(), base) << ip;
        EXPECT_EQ(c.ipv6(), v6) << ip;
    }
    c.transport = "ipc";
    c.ip = "/tmp/k:1";
    EXPECT_FALSE(c.ipv6());
    EXPECT_EQ(c.endpoint_base(), "ipc:///tmp/k:1-");
}

struct FailureCase {
    const char* what;
    std::string text;  // "<missing>": no file at all
    const char* message_start;
};

TEST_F(ConnectionFile, FailuresCarryTheJsonLibraryMessages) {
    std::string all = full;
    auto without = [&](const std::string& key) {
        nlohmann::json j = nlohmann::json::parse(all);
        j.erase(key);
        return j.dump();
    };
    auto with = [&](const std::string& key, nlohmann::json value) {
        nlohmann::json j = nlohmann::json::parse(all);
        j[key] = value;
        return j.dump();
    };
    const std::vector<FailureCase> cases = {
        {"missing file", "<missing>", "[json.exception.parse_error.101]"},
        {"empty file", "", "[json.exception.parse_error.101]"},
        {"not json", "{control_port: 1}", "[json.exception.parse_error.101]"},
        {"text after the value", all + " x", "[json.exception.parse_error.101]"},
        {"array", "[1, 2]", "[json.exception.type_error.305] cannot use operator[] with"},
        {"string", "\"x\"", "[json.exception.type_error.305] cannot use operator[] with"},
        {"number", "42", "[json.exception.type_error.305] cannot use operator[] with"},
        {"boolean", "true", "[json.exception.type_error.305] cannot use operator[] with"},
        {"null", "null", "[json.exception.type_error.302] type must be number, but is null"},
        {"missing port", without("hb_port"),
         "[json.exception.type_error.302] type must be number, but is null"},
        {"missing key", without("key"),
         "[json.exception.type_error.302] type must be string, but is null"},
        {"port as string", with("shell_port", "5001"),
         "[json.exception.type_error.302] type must be number, but is string"},
        {"ip as number", with("ip", 1), "[json.exception.type_error.302] type must be string, but is number"},
        {"transport as object", with("transport", nlohmann::json::object()),
         "[json.exception.type_error.302] type must be string, but is object"},
        {"scheme as boolean", with("signature_scheme", false),
         "[json.exception.type_error.302] type must be string, but is boolean"},
    };
    for (const auto& c : cases) {
        std::remove(path.c_str());
        if (c.text != "<missing>") write(c.text);
        try {
            config::read_connection_file(path);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const nlohmann::json::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u)
                << c.what << ": " << e.what();
        }
    }
}

}  // namespace
