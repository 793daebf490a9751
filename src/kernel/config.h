// The connection file a Jupyter front end writes for the kernel.
#pragma once

#include <stdexcept>
#include <string>

#include "protocol/signing_key.h"

// A connection file that cannot be used; the message names the file and the
// field.
struct connection_file_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct config {
    std::string control_port;
    std::string hb_port;
    std::string iopub_port;
    std::string ip;
    std::string key;
    std::string shell_port;
    std::string signature_scheme;
    std::string stdin_port;
    std::string transport;
    // A registration file (the handshake that removes the port race) names
    // the launcher's registration port instead of the five ports, which are
    // then all "0": the kernel binds where the system has room and tells
    // the launcher. Empty for a classic connection file.
    std::string registration_port;
    // Where the file was read, for writing bound ports back to it.
    std::string path;
    // CurveZMQ keys (40 characters of Z85 each) when the launcher asks for
    // encrypted sockets: every socket the kernel binds is then a curve
    // server with this secret key, and a client without the public key gets
    // nothing. Empty otherwise. Never logged.
    std::string curve_publickey;
    std::string curve_secretkey;

    // Reads and validates the file, "signature_scheme" included; throws
    // connection_file_error.
    static config read_connection_file(const std::string& path);

    // The key with the hash its scheme names (the scheme was checked).
    SigningKey signing_key() const;

    bool registration() const { return !registration_port.empty(); }
    bool curve() const { return !curve_secretkey.empty(); }
    // Some port is left to the system (a registration file, or a classic
    // file with a port 0).
    bool any_port_free() const;

    // transport://ip followed by ":" for tcp and "-" for any other transport
    // (ipc endpoints are paths, so the port becomes a suffix). An IPv6
    // address ("::", "fe80::1") is written in brackets, as ZeroMQ wants it.
    std::string endpoint_base() const;

    // The address is IPv6, which ZeroMQ binds only on sockets that allow it.
    bool ipv6() const;
};
