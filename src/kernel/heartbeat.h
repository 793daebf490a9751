// The heartbeat thread: echoes every ping on the heartbeat port, whatever R
// is doing.
#pragma once

#include <string>
#include <thread>
#include <zmq.hpp>

#include "kernel/socket_helpers.h"

// The heartbeat's REP socket bound on `endpoint`; throws when it cannot be
// bound, so that a kernel never runs without its heartbeat.
socket_ptr bind_heartbeat(zmq::context_t& context, const std::string& endpoint,
                          const socket_setup& setup = {});

// Echoes on `rep` (bound by bind_heartbeat) in a new thread until the stop
// signal.
std::thread start_hb_thread(zmq::context_t& context, socket_ptr rep);

// Both of the above: binds on the calling thread (throwing as bind_heartbeat
// does), then echoes on a new one.
std::thread start_hb_thread(zmq::context_t& context, const std::string& endpoint);
