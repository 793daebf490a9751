// The iopub thread: the one owner of the iopub socket. It is the output
// path's thread (output_path.h), which orders and publishes everything the
// kernel sends to front ends.
#pragma once

#include <string>
#include <thread>

class OutputPath;

// Binds the iopub socket on `endpoint` inside the new thread and publishes
// until the stop signal. A bind failure is reported on the console and ends
// only the thread.
std::thread start_io_thread(OutputPath& path, const std::string& endpoint);
