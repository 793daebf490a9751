// The iopub thread: the one owner of the iopub PUB socket, forwarding what
// the in-process channels carry ("inproc://pub", "inproc://outpub",
// "inproc://errpub") frame for frame.
#pragma once

#include <string>
#include <thread>
#include <zmq.hpp>

// Binds a PUB socket on `endpoint` inside the new thread and forwards until
// the stop signal. A bind failure is reported on the console and ends only
// the thread.
std::thread start_io_thread(zmq::context_t& context, const std::string& endpoint);
