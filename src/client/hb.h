// The client's heartbeat side: a thread that pings the kernel's heartbeat
// port once at start and then once a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <zmq.hpp>

namespace client {

// One "ping" frame on `socket`.
void beat(zmq::socket_t& socket);

// Set once by the heartbeat thread, read by R's thread: a waiter sleeps
// until it is set instead of reading it over and over.
class SeenFlag {
public:
    void set();
    bool is_set() const { return value_.load(); }
    // Blocks until the flag is set or `timeout` has passed; true when set.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    std::atomic<bool> value_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

class HB {
public:
    // Connects a REQ socket to the local `port` and starts the thread. Both
    // of the thread's sockets are made here, on the caller's thread, so the
    // stop signal reaches the thread however soon it is sent.
    void start_hb(zmq::context_t& context, int port);
    void join() noexcept;

    // Set once the kernel has answered the first ping.
    bool seen() const { return seen_.is_set(); }
    bool wait_seen(std::chrono::milliseconds timeout) const { return seen_.wait_for(timeout); }
    int port() const { return port_; }

private:
    int port_ = 0;
    SeenFlag seen_;
    std::thread thread_;
};

}  // namespace client
