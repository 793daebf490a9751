#include "kernel/crash_report.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <unistd.h>

namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<int> launcher_fd[2] = {-1, -1};
std::atomic<bool> in_fatal_signal{false};
struct sigaction previous[NSIG];

void on_fatal(int signal, siginfo_t* info, void* context) {
    // Only async-signal-safe calls from here on.
    in_fatal_signal.store(true);
    for (int i = 0; i < 2; ++i) {
        const int fd = launcher_fd[i].load();
        if (fd >= 0) {
            while (::dup2(fd, i + 1) < 0 && errno == EINTR) {
            }
        }
    }
    const struct sigaction& before = previous[signal];
    // A second fault goes straight to what was there before.
    ::sigaction(signal, &before, nullptr);
    if (before.sa_flags & SA_SIGINFO) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
        return;
    }
    if (before.sa_handler == SIG_IGN) return;
    if (before.sa_handler == SIG_DFL) {
        // Delivered when this handler returns, with the default action.
        ::raise(signal);
        return;
    }
    before.sa_handler(signal);
}

void install() {
    for (int signal : fatal_signals) {
        struct sigaction mine {};
        if (::sigaction(signal, nullptr, &previous[signal]) != 0) continue;
        mine.sa_sigaction = on_fatal;
        mine.sa_mask = previous[signal].sa_mask;
        // R's handler runs on its alternate stack (a C stack overflow is a
        // segfault with no stack left), and so must the one before it.
        mine.sa_flags = (previous[signal].sa_flags & ~SA_RESETHAND) | SA_SIGINFO | SA_ONSTACK;
        ::sigaction(signal, &mine, nullptr);
    }
}

}  // namespace

namespace crash_report {

void keep_launcher_descriptors(int out, int err) noexcept {
    if (out >= 0 || err >= 0) {
        static std::once_flag installed;
        std::call_once(installed, install);
    }
    launcher_fd[0].store(out);
    launcher_fd[1].store(err);
}

bool crashing() noexcept { return in_fatal_signal.load(); }

}  // namespace crash_report
