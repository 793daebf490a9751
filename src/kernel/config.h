// The connection file a Jupyter front end writes for the kernel.
#pragma once

#include <string>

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

    // Reads and validates the file; throws the JSON library's errors.
    static config read_connection_file(const std::string& path);

    // transport://ip followed by ":" for tcp and "-" for any other transport
    // (ipc endpoints are paths, so the port becomes a suffix). An IPv6
    // address ("::", "fe80::1") is written in brackets, as ZeroMQ wants it.
    std::string endpoint_base() const;

    // The address is IPv6, which ZeroMQ binds only on sockets that allow it.
    bool ipv6() const;
};
