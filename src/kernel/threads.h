// Starting and stopping the library's background threads.
#pragma once

#include <functional>
#include <thread>
#include <utility>

// Starts `body` on a new thread named `what` (its first 15 bytes, as the
// system keeps it) with every signal blocked, so that signals R handles
// (SIGINT from a front end's interrupt above all) are delivered to R's
// thread. An exception escaping `body` is reported on the console with
// `what` and ends only the thread, never the process. Every thread of the
// library starts here.
std::thread start_thread(const char* what, std::function<void()> body);

// The one policy of the library's poll loops after a failed zmq_poll (the
// error in zmq_errno()): EINTR is retried, ETERM (the context is going) ends
// the loop, anything else is logged with `loop`'s name, once per kind, and
// retried after a short pause, so that a loop never ends or spins silently.
// True when the loop should poll again.
bool poll_failure_is_retried(const char* loop);

// Joins `t` if it is joinable.
void join_thread(std::thread& t) noexcept;

// A thread that is joined when it is destroyed. A class that runs a loop
// declares it as its last member: it is then destroyed first, and the loop
// has ended before any socket or state it uses goes away. Whoever owns the
// class must have told the loop to stop by then.
class JoiningThread {
public:
    JoiningThread() = default;
    explicit JoiningThread(std::thread t) : thread_(std::move(t)) {}
    ~JoiningThread() { join(); }

    JoiningThread(JoiningThread&&) = default;
    JoiningThread& operator=(JoiningThread&& other) noexcept {
        join();
        thread_ = std::move(other.thread_);
        return *this;
    }

    bool joinable() const { return thread_.joinable(); }
    void join() noexcept { join_thread(thread_); }

private:
    std::thread thread_;
};
