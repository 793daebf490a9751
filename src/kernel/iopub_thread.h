// The iopub thread: the one owner of the iopub socket. It is the output
// path's thread (output_path.h), which orders and publishes everything the
// kernel sends to front ends.
#pragma once

#include <string>
#include <thread>
#include <zmq.hpp>

#include "kernel/socket_helpers.h"

class OutputPath;

// The iopub socket bound on `endpoint` (after `setup`), made as the output
// thread wants it; throws when it cannot be bound, so that a kernel never
// runs without iopub. Bound on the caller's thread, used only by the
// output thread after start_io_thread hands it over.
socket_ptr bind_iopub(zmq::context_t& context, const std::string& endpoint,
                      const socket_setup& setup = {});

// Publishes on `iopub` (from bind_iopub) in a new thread until the stop
// signal.
std::thread start_io_thread(OutputPath& path, socket_ptr iopub, const std::string& name);

// Both of the above: binds on the calling thread (throwing when it cannot),
// then publishes on a new one.
std::thread start_io_thread(OutputPath& path, const std::string& endpoint);
