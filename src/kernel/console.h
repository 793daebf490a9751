// Console lines that may be written from any thread.
//
// R's console may only be used on R's main thread, but poll loops and the
// client's threads report from background threads. Lines written on the main
// thread go to R's console; lines from other threads go, whole and
// serialised, to the process's standard error (the front end's kernel log).
#pragma once

#include <functional>
#include <string>

namespace console {

// Records the calling thread as R's main thread (called when R loads us).
void mark_main_thread();
bool on_main_thread();

// Writes `line` followed by a newline and flushes. Safe from any thread.
void write_line(const std::string& line);

// Tests divert every line to `capture` (from any thread, serialised); an
// empty function restores the normal sinks.
void set_capture(std::function<void(const std::string&)> capture);

}  // namespace console
