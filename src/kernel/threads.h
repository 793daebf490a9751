// Starting and stopping the library's background threads.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Starts `body` on a new thread with every signal blocked, so that signals R
// handles (SIGINT from a front end's interrupt above all) are delivered to R's
// thread. A std::exception escaping `body` is reported on the console with
// `what` and ends only the thread, never the process.
std::thread start_thread(const char* what, std::function<void()> body);

// True once the body of `t` (started by start_thread) has returned; waits up
// to `timeout` for it. A thread that was never started counts as ended.
bool wait_for_thread_end(const std::thread& t, std::chrono::milliseconds timeout);

// Joins `t` if it is joinable.
void join_thread(std::thread& t) noexcept;
