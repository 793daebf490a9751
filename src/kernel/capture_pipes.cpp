#include "kernel/capture_pipes.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kernel/crash_report.h"
#include "kernel/output_log.h"

CapturePipes::~CapturePipes() {
    for (int& fd : pipe_fd_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (epoll_ >= 0) ::close(epoll_);
}

void CapturePipes::start(int out_fd, int err_fd) {
    if (active()) return;
    const int targets[2] = {out_fd, err_fd};
    int saved[2] = {-1, -1};
    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    auto undo = [&] {
        for (int i = 0; i < 2; ++i) {
            if (saved[i] >= 0) ::close(saved[i]);
            for (int fd : pipes[i])
                if (fd >= 0) ::close(fd);
        }
    };
    for (int i = 0; i < 2; ++i) {
        saved[i] = ::fcntl(targets[i], F_DUPFD_CLOEXEC, 3);
        if (saved[i] < 0 || ::pipe2(pipes[i], O_CLOEXEC) != 0) {
            const int error = errno;
            undo();
            throw std::system_error(error, std::generic_category(), "capturing output");
        }
        ::fcntl(pipes[i][0], F_SETFL, O_NONBLOCK);
        // Room for bursts from children while the thread is busy.
        ::fcntl(pipes[i][1], F_SETPIPE_SZ, 1 << 20);
    }
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; watch >= 0 && i < 2; ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = pipes[i][0];
        ::epoll_ctl(watch, EPOLL_CTL_ADD, pipes[i][0], &event);
    }
    epoll_ = watch;
    for (int i = 0; i < 2; ++i) {
        while (::dup2(pipes[i][1], targets[i]) < 0 && errno == EINTR) {
        }
        ::close(pipes[i][1]);
        pipe_fd_[i] = pipes[i][0];
        saved_fd_[i] = saved[i];
        target_fd_[i] = targets[i];
    }
    active_.store(true, std::memory_order_release);
    output::set_log_fd(saved_fd_[1]);
    crash_report::keep_launcher_descriptors(saved_fd_[0], saved_fd_[1]);
}

void CapturePipes::stop() noexcept {
    if (!active()) return;
    for (int i = 0; i < 2; ++i) {
        while (::dup2(saved_fd_[i], target_fd_[i]) < 0 && errno == EINTR) {
        }
    }
    output::set_log_fd(-1);
    crash_report::keep_launcher_descriptors(-1, -1);
    for (int i = 0; i < 2; ++i) {
        ::close(saved_fd_[i]);
        saved_fd_[i] = -1;
        target_fd_[i] = -1;
    }
    active_.store(false, std::memory_order_release);
}

publication_order::Position CapturePipes::position() {
    publication_order::Position position;
    position.bytes[0] = consumed_[0];
    position.bytes[1] = consumed_[1];
    if (pipe_fd_[0] < 0 && pipe_fd_[1] < 0) return position;
    // Mostly both pipes are empty, and then what the output thread read is
    // all they received. The epoll set says so in one call that costs about
    // as much as no call at all (a write to a pipe puts it on the ready list
    // before the write returns, so nothing written before now is missed).
    epoll_event ready[2];
    const int count = epoll_ >= 0 ? ::epoll_wait(epoll_, ready, 2, 0) : -1;
    if (count == 0) return position;
    for (int i = 0; i < 2; ++i) {
        if (pipe_fd_[i] < 0) continue;
        if (count > 0) {
            bool listed = false;
            for (int k = 0; k < count; ++k) listed = listed || ready[k].data.fd == pipe_fd_[i];
            if (!listed) continue;
        }
        // A failed wait (a signal) asks every pipe.
        int waiting = 0;
        if (::ioctl(pipe_fd_[i], FIONREAD, &waiting) != 0) waiting = 0;
        position.bytes[i] += static_cast<std::uint64_t>(waiting);
    }
    return position;
}

bool CapturePipes::nothing_unread() {
    const publication_order::Position now = position();
    return now.bytes[0] == consumed_[0] && now.bytes[1] == consumed_[1];
}

ssize_t CapturePipes::read(int stream, char* buffer, std::size_t size) {
    const int fd = pipe_fd_[stream];
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) consumed_[stream] += static_cast<std::uint64_t>(n);
    if (n == 0) {
        // Every writer is gone (the descriptors were given back and no
        // child holds them): nothing more comes.
        ::close(fd);
        pipe_fd_[stream] = -1;
    }
    return n;
}
