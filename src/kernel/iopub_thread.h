// The iopub thread: the one owner of the iopub PUB socket, forwarding what
// the in-process channels carry ("inproc://pub", "inproc://outpub",
// "inproc://errpub") frame for frame.
#pragma once

#include <string>
#include <thread>
#include <zmq.hpp>

#include "kernel/socket_helpers.h"

// The iopub socket bound on `endpoint` (after `setup`); throws when it cannot
// be bound, so that a kernel never runs without iopub.
socket_ptr bind_iopub(zmq::context_t& context, const std::string& endpoint,
                      const socket_setup& setup = {});

// Forwards to the front ends on `iopub` (from bind_iopub) in a new thread
// until the stop signal.
std::thread start_io_thread(zmq::context_t& context, socket_ptr iopub);

// Both of the above: binds on the calling thread, then forwards on a new one.
std::thread start_io_thread(zmq::context_t& context, const std::string& endpoint);
