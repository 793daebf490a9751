#include "kernel/kernel_log.h"

#include "kernel/output_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::mutex file_mutex;
int file_fd = -1;
bool opened = false;

// Under file_mutex.
void open_once() {
    if (opened) return;
    opened = true;
    const char* path = std::getenv("CORVANE_LOG_FILE");
    if (path == nullptr || *path == '\0') return;
    // The user's own file: others may not read what the kernel logs.
    file_fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file_fd < 0) {
        const std::string line = std::string("[corvane] cannot open the log file ") + path + ": " +
                                 std::strerror(errno) + "\n";
        output::write_whole(2, line.data(), line.size());
    }
}

std::string timestamp() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ ", static_cast<int>(now.tv_usec / 1000));
    return text;
}

}  // namespace

namespace kernel_log {

void copy(const std::string& text) noexcept {
    try {
        std::lock_guard<std::mutex> lock(file_mutex);
        open_once();
        if (file_fd < 0) return;
        const std::string stamp = timestamp();
        std::string lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            lines += stamp;
            lines.append(text, start, end - start);
            start = end;
        }
        if (!lines.empty() && lines.back() != '\n') lines.push_back('\n');
        output::write_whole(file_fd, lines.data(), lines.size());
    } catch (...) {
        // A log line that cannot be written must not cost the kernel.
    }
}

}  // namespace kernel_log
