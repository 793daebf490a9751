#include "kernel/config.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "protocol/signing_key.h"

namespace {

// Every failure names the file and, where there is one, the field: a launcher
// shows this one line, and its user must be able to act on it.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw connection_file_error("connection file \"" + path + "\": " + what);
}

std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

const nlohmann::json& field(const std::string& path, const nlohmann::json& doc, const char* key,
                            nlohmann::json::value_t type, const char* type_name) {
    auto it = doc.find(key);
    if (it == doc.end()) fail(path, quoted(key) + " is missing");
    const bool number = type == nlohmann::json::value_t::number_integer;
    if (number ? !it->is_number() : it->type() != type)
        fail(path, quoted(key) + " must be " + type_name + ", but is " + it->type_name());
    return *it;
}

std::string port_text(const std::string& path, const nlohmann::json& doc, const char* key) {
    const nlohmann::json& port =
        field(path, doc, key, nlohmann::json::value_t::number_integer, "a number");
    // A number no int holds would wrap to another port, or (as a double) be
    // undefined behaviour in the conversion.
    const double value = std::trunc(port.get<double>());
    if (!(value >= INT_MIN && value <= INT_MAX))
        fail(path, quoted(key) + " is out of range: " + port.dump());
    return std::to_string(port.get<int>());
}

std::string string_field(const std::string& path, const nlohmann::json& doc, const char* key) {
    return field(path, doc, key, nlohmann::json::value_t::string, "a string").get<std::string>();
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, std::string("cannot be read: ") + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail(path, std::string("cannot be read: ") + std::strerror(errno));
    return text;
}

}  // namespace

config config::read_connection_file(const std::string& path) {
    const std::string text = read_whole(path);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) fail(path, "is empty");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // The library quotes the token it stopped in, which for a truncated
        // file is the signing key; the message is printed and logged, so only
        // the position and the reason are kept.
        const std::string message = e.what();
        const std::size_t start = message.find(": ") + 2;  // after the position
        const std::size_t quote = message.find("; last read: ");
        std::string reason = message;
        if (quote != std::string::npos && start >= 2 && start <= quote)
            reason = message.substr(start, quote - start);
        fail(path, "is not valid JSON (at byte " + std::to_string(e.byte) + "): " + reason);
    }
    if (!doc.is_object())
        fail(path, std::string("must hold a JSON object, but holds ") + doc.type_name());
    config c;
    c.path = path;
    const bool registration = doc.contains("registration_port");
    if (registration) {
        c.registration_port = port_text(path, doc, "registration_port");
        c.control_port = c.hb_port = c.iopub_port = c.shell_port = c.stdin_port = "0";
    } else {
        c.control_port = port_text(path, doc, "control_port");
        c.hb_port = port_text(path, doc, "hb_port");
        c.iopub_port = port_text(path, doc, "iopub_port");
    }
    c.ip = string_field(path, doc, "ip");
    c.key = string_field(path, doc, "key");
    if (!registration) c.shell_port = port_text(path, doc, "shell_port");
    c.signature_scheme = string_field(path, doc, "signature_scheme");
    if (!registration) c.stdin_port = port_text(path, doc, "stdin_port");
    c.transport = string_field(path, doc, "transport");
    if (registration && c.transport != "tcp")
        fail(path, "a registration file needs the \"tcp\" transport, not " +
                       nlohmann::json(c.transport).dump());
    // Both curve keys or neither; their values never go into a message.
    const bool has_public = doc.contains("curve_publickey"), has_secret = doc.contains("curve_secretkey");
    if (has_public != has_secret)
        fail(path, std::string(has_public ? "\"curve_secretkey\"" : "\"curve_publickey\"") +
                       " is missing: curve encryption needs both keys");
    if (has_public) {
        for (auto [key, value] : {std::pair{"curve_publickey", &c.curve_publickey},
                                  std::pair{"curve_secretkey", &c.curve_secretkey}}) {
            *value = string_field(path, doc, key);
            if (value->size() != 40)
                fail(path, quoted(key) + " must be a key of 40 Z85 characters, but has " +
                               std::to_string(value->size()));
        }
    }
    // Without a key nothing is signed, and the scheme names nothing.
    if (!c.key.empty() && !signature_hash(c.signature_scheme))
        fail(path, "\"signature_scheme\" " + nlohmann::json(c.signature_scheme).dump() +
                       " is not supported: the kernel signs with " + supported_signature_schemes);
    return c;
}

SigningKey config::signing_key() const {
    return SigningKey(key, signature_hash(signature_scheme).value_or(SignatureHash::sha256));
}

bool config::any_port_free() const {
    for (const std::string* port : {&control_port, &hb_port, &iopub_port, &shell_port, &stdin_port})
        if (*port == "0") return true;
    return false;
}

bool config::ipv6() const { return transport == "tcp" && ip.find(':') != std::string::npos; }

std::string config::endpoint_base() const {
    if (transport != "tcp") return transport + "://" + ip + "-";
    if (ipv6() && ip.front() != '[') return transport + "://[" + ip + "]:";
    return transport + "://" + ip + ":";
}
