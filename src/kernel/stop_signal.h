// The stop signal of a context's background loops: R's thread publishes one
// empty message on "inproc://sig" and every loop subscribed there ends.
//
// A subscription travels to the publisher on ZeroMQ's own time, and a loop
// whose subscription has not arrived misses the message. The publisher is
// therefore a verbose XPUB, which hands each subscription to its owner: the
// signal is sent once, after every loop that was started has been heard
// subscribing, and never needs repeating.
#pragma once

#include <chrono>
#include <zmq.hpp>

#include "kernel/socket_helpers.h"

class StopSignal {
public:
    // Binds the publisher; throws when the address is taken in `context`.
    explicit StopSignal(zmq::context_t& context);
    ~StopSignal();

    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // One more loop will subscribe: called by whoever started it, once its
    // thread runs (a subscription that came first is counted all the same).
    void expect_loop() { ++expected_; }

    // Waits until every expected loop has subscribed or `bound` has passed
    // (a loop that failed before it subscribed never will); true when all
    // have. Later calls wait only for loops started since.
    bool await_loops(std::chrono::milliseconds bound = std::chrono::seconds(10));

    // Waits for the expected loops as await_loops does, then sends the
    // signal; only the first call sends. R's thread only. Never throws.
    void send() noexcept;
    bool sent() const { return sent_; }

private:
    socket_ptr publisher_;
    int expected_ = 0;
    int subscribed_ = 0;
    bool sent_ = false;
};
