// The heartbeat thread: echoes every ping on the heartbeat port, whatever R
// is doing.
#pragma once

#include <string>
#include <zmq.hpp>

#include "kernel/socket_helpers.h"
#include "kernel/stop_signal.h"
#include "kernel/threads.h"

// The heartbeat's REP socket bound on `endpoint`; throws when it cannot be
// bound, so that a kernel never runs without its heartbeat.
socket_ptr bind_heartbeat(zmq::context_t& context, const std::string& endpoint,
                          const socket_setup& setup = {});

class Heartbeat {
public:
    // Echoes on `rep` (from bind_heartbeat) on a thread of its own until
    // `stop` is sent.
    Heartbeat(zmq::context_t& context, StopSignal& stop, socket_ptr rep);
    // Binds on the calling thread first (throwing as bind_heartbeat does,
    // with no thread started).
    Heartbeat(zmq::context_t& context, StopSignal& stop, const std::string& endpoint);
    // Sends the stop signal (once for the whole context) and joins.
    ~Heartbeat();

    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

private:
    void run();

    zmq::context_t& context_;
    StopSignal& stop_;
    socket_ptr rep_;  // the thread's alone once it runs
    JoiningThread thread_;
};
