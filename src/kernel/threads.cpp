#include "kernel/threads.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <string>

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
