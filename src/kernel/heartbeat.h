// The heartbeat thread: echoes every ping on the heartbeat port, whatever R
// is doing.
#pragma once

#include <string>
#include <thread>
#include <zmq.hpp>

// Binds a REP socket on `endpoint` inside the new thread and echoes until the
// stop signal. A bind failure is reported on the console and ends only the
// thread.
std::thread start_hb_thread(zmq::context_t& context, const std::string& endpoint);
