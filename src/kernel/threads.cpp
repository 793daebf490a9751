#include "kernel/threads.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <string>

#include "kernel/console.h"

namespace {

// Threads whose body has returned but that were not joined yet.
std::mutex ended_mutex;
std::condition_variable ended_changed;
std::set<std::thread::id> ended;

void mark_ended() {
    {
        std::lock_guard<std::mutex> lock(ended_mutex);
        ended.insert(std::this_thread::get_id());
    }
    ended_changed.notify_all();
}

}  // namespace

std::thread start_thread(const char* what, std::function<void()> body) {
    // A new thread inherits the creating thread's signal mask: block all
    // signals around the creation and restore R's thread's mask afterwards.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::string name(what);
    std::thread t;
    try {
        t = std::thread([name, body = std::move(body)]() {
            try {
                body();
            } catch (const std::exception& e) {
                console::write_line(name + ": " + e.what());
            } catch (...) {
                console::write_line(name + ": unknown failure");
            }
            mark_ended();
        });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return t;
}

bool wait_for_thread_end(const std::thread& t, std::chrono::milliseconds timeout) {
    if (!t.joinable()) return true;
    std::unique_lock<std::mutex> lock(ended_mutex);
    std::thread::id id = t.get_id();
    return ended_changed.wait_for(lock, timeout, [&] { return ended.count(id) > 0; });
}

void join_thread(std::thread& t) noexcept {
    if (!t.joinable()) return;
    std::thread::id id = t.get_id();
    try {
        t.join();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(ended_mutex);
    ended.erase(id);
}
