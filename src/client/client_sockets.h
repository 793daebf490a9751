// Socket plumbing shared by the client's parts.
#pragma once

#include <string>
#include <zmq.hpp>

#include "kernel/socket_helpers.h"

namespace client {

// The client only ever talks to a kernel on this machine.
inline std::string local_endpoint(int port) {
    return "tcp://127.0.0.1:" + std::to_string(port);
}

// A socket of `type` connected to the local `port`.
inline socket_ptr connect_local(zmq::context_t& context, zmq::socket_type type, int port) {
    auto socket = std::make_unique<zmq::socket_t>(context, type);
    socket->connect(local_endpoint(port));
    return socket;
}

}  // namespace client
