// The kernel's own diagnostic lines: to the launcher's stderr, kept aside
// when descriptors are captured (capture_pipes.h), never into a notebook or
// a file. Safe from any thread and in a forked child.
#pragma once

#include <cstddef>
#include <string>

namespace output {

void write_log(const std::string& text);
// Descriptors are captured: the launcher's stderr is kept aside for the log.
bool logging_aside();
// Where the log goes from now on; -1: the process's stderr.
void set_log_fd(int fd);

// All of `data` to `fd`, through interruptions; what cannot be written is
// dropped (a log must never stop the kernel).
void write_whole(int fd, const char* data, std::size_t size);

}  // namespace output
