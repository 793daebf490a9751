// The bytes of one ZeroMQ frame as text, zero bytes included: how every
// reader of wire frames (messages, identities, heartbeats) takes them.
#pragma once

#include <string>
#include <zmq.hpp>

inline std::string frame_text(const zmq::message_t& frame) {
    return std::string(static_cast<const char*>(frame.data()), frame.size());
}
