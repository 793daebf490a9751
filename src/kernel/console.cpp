#include "kernel/console.h"

#include <R_ext/Print.h>
#include <Rinterface.h>

#include <cstdio>

#include "kernel/output_path.h"
#include <mutex>
#include <thread>

namespace console {
namespace {

std::mutex sink_mutex;
std::function<void(const std::string&)> capture_sink;
std::thread::id main_thread_id;

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void write_line(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(sink_mutex);
        if (capture_sink) {
            capture_sink(line);
            return;
        }
        // Once descriptors 1 and 2 are captured, fd 2 and R's console both
        // lead into the notebook: the kernel's lines go to the launcher's
        // stderr, kept aside.
        if (!on_main_thread() || output::logging_aside()) {
            output::write_log(line + "\n");
            return;
        }
    }
    // Outside the lock: Rprintf may run R code (a sink connection) that writes
    // again.
    Rprintf("%s\n", line.c_str());
    R_FlushConsole();
}

void set_capture(std::function<void(const std::string&)> capture) {
    std::lock_guard<std::mutex> lock(sink_mutex);
    capture_sink = std::move(capture);
}

}  // namespace console
