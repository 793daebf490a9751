// The kernel's and the host's use of CPU and memory, read from /proc, for
// the "usage_reply" that resource indicators ask for about once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// Keeps the previous reading, since CPU shares are measured between two
// readings (from the start of the process, or of the host, the first time).
class UsageReader {
public:
    // The reply's content: "hostname", "pid", "cpu_count", "kernel_cpu" (per
    // cent of one CPU, over the kernel and the processes it started),
    // "kernel_memory" (resident bytes, over the same processes),
    // "host_cpu_percent" and
    // "host_virtual_memory" (bytes: "total", "available", "percent", "used",
    // "free", "active", "inactive", "buffers", "cached", "shared", "slab").
    nlohmann::json read();

private:
    std::uint64_t last_kernel_ticks_ = 0;
    std::chrono::steady_clock::time_point last_kernel_time_{};
    bool have_kernel_reading_ = false;
    std::uint64_t last_host_busy_ = 0;
    std::uint64_t last_host_total_ = 0;
};

namespace usage {

// Exposed for tests: the host's memory figures from the text of
// /proc/meminfo.
nlohmann::json virtual_memory(const std::string& meminfo);

// Busy and total ticks from the first ("cpu ") line of /proc/stat's text.
bool host_ticks(const std::string& stat, std::uint64_t& busy, std::uint64_t& total);

}  // namespace usage
