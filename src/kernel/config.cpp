#include "kernel/config.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

// Mutable lookup on purpose: a missing key is created as null so that the
// conversion fails with the library's message naming the type null.
std::string port_text(nlohmann::json& doc, const char* key) {
    nlohmann::json& port = doc[key];
    // A number no int holds would wrap to another port, or (as a double) be
    // undefined behaviour in the conversion.
    if (port.is_number()) {
        const double value = std::trunc(port.get<double>());
        if (!(value >= INT_MIN && value <= INT_MAX))
            throw nlohmann::json::out_of_range::create(
                406, std::string("port out of range: \"") + key + "\" is " + port.dump(), &port);
    }
    return std::to_string(port.get<int>());
}

std::string string_field(nlohmann::json& doc, const char* key) {
    return doc[key].get<std::string>();
}

}  // namespace

config config::read_connection_file(const std::string& path) {
    std::ifstream in(path);
    // An unreadable file is an empty stream: parsing reports it.
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::parse_error& e) {
        // The library quotes the token it stopped in, which for a truncated
        // file is the signing key; the message is printed and logged.
        const std::string message = e.what();
        const std::size_t start = message.find(": ") + 2;  // after the position
        const std::size_t quote = message.find("; last read: ");
        if (quote == std::string::npos || start < 2 || start > quote) throw;
        throw nlohmann::json::parse_error::create(e.id, e.byte, message.substr(start, quote - start),
                                                  static_cast<const nlohmann::json*>(nullptr));
    }
    config c;
    c.control_port = port_text(doc, "control_port");
    c.hb_port = port_text(doc, "hb_port");
    c.iopub_port = port_text(doc, "iopub_port");
    c.ip = string_field(doc, "ip");
    c.key = string_field(doc, "key");
    c.shell_port = port_text(doc, "shell_port");
    c.signature_scheme = string_field(doc, "signature_scheme");
    c.stdin_port = port_text(doc, "stdin_port");
    c.transport = string_field(doc, "transport");
    return c;
}

bool config::ipv6() const { return transport == "tcp" && ip.find(':') != std::string::npos; }

std::string config::endpoint_base() const {
    if (transport != "tcp") return transport + "://" + ip + "-";
    if (ipv6() && ip.front() != '[') return transport + "://[" + ip + "]:";
    return transport + "://" + ip + ":";
}
