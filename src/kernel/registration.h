// Telling the launcher where the kernel listens, for ports the system chose.
//
// The handshake of a registration file: the kernel binds all five channels
// on port 0, connects a REQ socket to the launcher's registration port and
// sends one signed "handshake_request" whose content holds the five bound
// ports; the launcher answers with a signed "handshake_reply" whose content
// has "status" "ok" (or "error" and an "error" text). Only then does the
// kernel serve. A classic connection file with a port 0 gets the bound ports
// written back into it instead, as other kernels do.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <zmq.hpp>

#include "protocol/signing_key.h"

struct BoundPorts {
    int shell = 0;
    int iopub = 0;
    int stdin_port = 0;
    int control = 0;
    int hb = 0;

    nlohmann::json as_json() const;
    // "shell 40001, iopub 40002, ...", for the log.
    std::string text() const;
};

// How long the launcher has to acknowledge a registration.
constexpr auto registration_bound = std::chrono::seconds(60);

// Sends the registration to `endpoint` and waits, at most `bound`, for its
// acknowledgement. Throws std::runtime_error saying what went wrong (no
// answer in time, an answer that is not signed with the key, a refusal).
void register_with_launcher(zmq::context_t& context, const std::string& endpoint,
                            const SigningKey& key, const BoundPorts& ports,
                            std::chrono::milliseconds bound = registration_bound);

// Replaces the five ports of the connection file at `path` with `ports`,
// keeping every other member; the file is replaced whole (written beside it,
// then renamed), readable by its owner only. Throws std::runtime_error.
void write_bound_ports(const std::string& path, const BoundPorts& ports);
