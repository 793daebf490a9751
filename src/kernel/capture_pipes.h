// Descriptors 1 and 2 of the process as pipes that the output thread reads:
// what compiled code, libraries and child processes write there becomes
// stream text. The pipes count the bytes read from them, so that a writer
// can say how much each had received when it queued an entry (its position,
// publication_order.h).
//
// Not thread-safe by itself: every call but active() is made under the
// output path's queue lock, which makes a read and its count one step.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/publication_order.h"

class CapturePipes {
public:
    CapturePipes() = default;
    // Closes what is left; give the descriptors back (stop) first.
    ~CapturePipes();
    CapturePipes(const CapturePipes&) = delete;
    CapturePipes& operator=(const CapturePipes&) = delete;

    // `out_fd` and `err_fd` become the write ends of two pipes (inherited by
    // children: that is the point); what they were is kept aside, stderr's
    // for the kernel's log. Throws, changing nothing, when the system refuses.
    void start(int out_fd, int err_fd);
    // The descriptors are what they were before start().
    void stop() noexcept;
    // From any thread.
    bool active() const { return active_.load(std::memory_order_acquire); }

    // Bytes each pipe has received so far: read, plus waiting in it.
    publication_order::Position position();
    // The pipes hold no byte that was not read.
    bool nothing_unread();
    // Up to `size` bytes of `stream`'s pipe, counted; 0 at its end (every
    // writer gone, the pipe then closed), -1 when nothing waits or it is closed.
    ssize_t read(int stream, char* buffer, std::size_t size);
    int fd(int stream) const { return pipe_fd_[stream]; }

private:
    std::atomic<bool> active_{false};
    std::uint64_t consumed_[2] = {0, 0};  // bytes read from each pipe
    int pipe_fd_[2] = {-1, -1};           // read ends
    int epoll_ = -1;                      // both read ends: asks them in one cheap call
    int target_fd_[2] = {-1, -1};         // the captured descriptors
    int saved_fd_[2] = {-1, -1};          // what they were before
};
