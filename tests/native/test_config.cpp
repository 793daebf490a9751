#include <gtest/gtest.h>

#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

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
    const char* reason;  // after the file's name
};

// Each failure is one line that names the file and the field, with the
// reason a user can act on.
TEST_F(ConnectionFile, FailuresNameTheFileAndTheField) {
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
        {"missing file", "<missing>", "cannot be read: No such file or directory"},
        {"empty file", "", "is empty"},
        {"blank file", " \n\t", "is empty"},
        {"not json", "{control_port: 1}", "is not valid JSON (at byte 2): syntax error"},
        {"text after the value", all + " x", "is not valid JSON"},
        {"array", "[1, 2]", "must hold a JSON object, but holds array"},
        {"number", "42", "must hold a JSON object, but holds number"},
        {"null", "null", "must hold a JSON object, but holds null"},
        {"missing port", without("hb_port"), "\"hb_port\" is missing"},
        {"missing key", without("key"), "\"key\" is missing"},
        {"missing scheme", without("signature_scheme"), "\"signature_scheme\" is missing"},
        {"port as string", with("shell_port", "5001"),
         "\"shell_port\" must be a number, but is string"},
        {"port out of range", with("iopub_port", 1e12), "\"iopub_port\" is out of range"},
        {"ip as number", with("ip", 1), "\"ip\" must be a string, but is number"},
        {"transport as object", with("transport", nlohmann::json::object()),
         "\"transport\" must be a string, but is object"},
        {"scheme as boolean", with("signature_scheme", false),
         "\"signature_scheme\" must be a string, but is boolean"},
        {"md5", with("signature_scheme", "hmac-md5"),
         "\"signature_scheme\" \"hmac-md5\" is not supported: the kernel signs with "
         "\"hmac-sha256\" or \"hmac-sha512\""},
        {"rot13", with("signature_scheme", "rot13"), "\"signature_scheme\" \"rot13\" is not supported"},
        {"one curve key", with("curve_publickey", std::string(40, 'a')),
         "\"curve_secretkey\" is missing: curve encryption needs both keys"},
        {"short curve key",
         [&] {
             nlohmann::json j = nlohmann::json::parse(all);
             j["curve_publickey"] = std::string(40, 'a');
             j["curve_secretkey"] = "s3cr3t";
             return j.dump();
         }(),
         "\"curve_secretkey\" must be a key of 40 Z85 characters, but has 6"},
    };
    for (const auto& c : cases) {
        std::remove(path.c_str());
        if (c.text != "<missing>") write(c.text);
        try {
            config::read_connection_file(path);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const connection_file_error& e) {
            const std::string expected = "connection file \"" + path + "\": " + c.reason;
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << c.what << ": " << e.what();
        }
    }
}

TEST_F(ConnectionFile, AnUnreadableFileSaysWhy) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write(full);
    chmod(path.c_str(), 0);
    try {
        config::read_connection_file(path);
        ADD_FAILURE() << "no error";
    } catch (const connection_file_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be read: Permission denied"), std::string::npos)
            << e.what();
    }
}

// A registration file names the launcher's registration port instead of the
// five ports, which the kernel then leaves to the system.
TEST_F(ConnectionFile, ARegistrationFileLeavesEveryPortToTheSystem) {
    write(R"({"transport": "tcp", "ip": "127.0.0.1", "key": "k", "signature_scheme": "hmac-sha256",
              "registration_port": 41000})");
    config c = config::read_connection_file(path);
    EXPECT_TRUE(c.registration());
    EXPECT_EQ(c.registration_port, "41000");
    for (const std::string* port : {&c.control_port, &c.hb_port, &c.iopub_port, &c.shell_port,
                                    &c.stdin_port})
        EXPECT_EQ(*port, "0");
    EXPECT_TRUE(c.any_port_free());
    EXPECT_EQ(c.path, path);

    write(full);
    EXPECT_FALSE(config::read_connection_file(path).registration());
    EXPECT_FALSE(config::read_connection_file(path).any_port_free());

    write(R"({"transport": "ipc", "ip": "/tmp/k", "key": "k", "signature_scheme": "hmac-sha256",
              "registration_port": 41000})");
    try {
        config::read_connection_file(path);
        ADD_FAILURE() << "no error";
    } catch (const connection_file_error& e) {
        EXPECT_NE(std::string(e.what()).find("a registration file needs the \"tcp\" transport"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(ConnectionFile, BothSchemesGiveTheirHash) {
    for (auto [scheme, hash] : {std::pair{"hmac-sha256", SignatureHash::sha256},
                                std::pair{"hmac-sha512", SignatureHash::sha512}}) {
        nlohmann::json j = nlohmann::json::parse(full);
        j["signature_scheme"] = scheme;
        write(j.dump());
        const SigningKey key = config::read_connection_file(path).signing_key();
        EXPECT_EQ(key.secret, "secret");
        EXPECT_EQ(key.hash, hash) << scheme;
    }
}

}  // namespace
