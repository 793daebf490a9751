// The client's heartbeat side: a thread that pings the kernel's heartbeat
// port once at start and then once a minute.
#pragma once

#include <atomic>
#include <thread>
#include <zmq.hpp>

namespace client {

// One "ping" frame on `socket`.
void beat(zmq::socket_t& socket);

class HB {
public:
    // Connects a REQ socket to the local `port` and starts the thread. Both
    // of the thread's sockets are made here, on the caller's thread, so the
    // stop signal reaches the thread however soon it is sent.
    void start_hb(zmq::context_t& context, int port);
    void join() noexcept;

    // Set once the kernel has answered the first ping.
    bool seen() const { return seen_.load(); }
    int port() const { return port_; }

private:
    int port_ = 0;
    std::atomic<bool> seen_{false};
    std::thread thread_;
};

}  // namespace client
