#include "kernel/threads.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <zmq.h>

#include "kernel/console.h"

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
            // As ps, top and gdb show it: at most 15 bytes.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            try {
                body();
            } catch (const std::exception& e) {
                console::write_line(name + ": " + e.what());
            } catch (...) {
                console::write_line(name + ": unknown failure");
            }
        });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return t;
}

void join_thread(std::thread& t) noexcept {
    if (!t.joinable()) return;
    try {
        t.join();
    } catch (...) {
    }
}

bool poll_failure_is_retried(const char* loop) {
    const int error = zmq_errno();
    if (error == EINTR) return true;
    if (error == ETERM) return false;
    thread_local int last_logged = 0;
    if (error != last_logged) {
        last_logged = error;
        console::write_line(std::string(loop) + ": polling failed (" + zmq_strerror(error) +
                            "); polling continues");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}
