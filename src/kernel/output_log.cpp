#include "kernel/output_log.h"

#include "kernel/kernel_log.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace output {

namespace {

std::atomic<int> log_fd{-1};

// A forked child (system(), parallel's workers) may inherit the log file's
// lock held by a thread it does not have: it writes to its descriptor only.
volatile bool forked_child = false;
void note_fork() { forked_child = true; }
const bool fork_noted = [] { return ::pthread_atfork(nullptr, nullptr, note_fork) == 0; }();

}  // namespace

void write_whole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void write_log(const std::string& text) {
    const int fd = log_fd.load();
    write_whole(fd >= 0 ? fd : 2, text.data(), text.size());
    if (!forked_child) kernel_log::copy(text);
}

bool logging_aside() { return log_fd.load() >= 0; }

void set_log_fd(int fd) { log_fd.store(fd); }

}  // namespace output
