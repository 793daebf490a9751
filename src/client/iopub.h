// The client's iopub side: a thread that verifies each message the kernel
// publishes and forwards its body, as one JSON text, to "inproc://iopub".
#pragma once

#include <string>
#include <thread>
#include <zmq.hpp>

namespace client {

class IOPub {
public:
    // Subscribes to the kernel's iopub on the local `port`, binds the
    // "inproc://iopub" publisher and starts the thread. Every socket is made
    // here, before the thread runs: the inbox that R's thread reads must be
    // connected to "inproc://iopub" before this is called, so that nothing
    // the thread forwards can precede the inbox's subscription.
    void start_iopub(zmq::context_t& context, int port, const std::string& key);
    void join() noexcept;
    int port() const { return port_; }

private:
    int port_ = 0;
    std::thread thread_;
};

// The iopub handler: one message from `kernel_iopub`, forwarded to `inbox`.
bool forward_iopub(zmq::socket_t& kernel_iopub, zmq::socket_t& inbox, const std::string& key);

}  // namespace client
