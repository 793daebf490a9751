/*
 * Turns text from /proc into the figures of the usage reply. One read() sums ticks and resident
 * bytes over the kernel and its descendants, then gets percentages by subtracting the reading kept
 * from the call before. The host's figures come from parsers that take a string and open no file
 * themselves. A file that cannot be read gives empty text, which ends as zeros or false, so a
 * process that exits midway counts for nothing. The stored reading is replaced without a lock, so
 * calls on one reader must not overlap.
 */
#include "kernel/usage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "kernel/process.h"

using nlohmann::json;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// User and system ticks of one process (fields 14 and 15 of its stat line,
// counted after the parenthesised command, which may hold blanks).
std::uint64_t process_ticks(pid_t pid) {
    const std::string line = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The last parenthesis, since the command may contain one itself: in "7 (a) b) S" the first
    // would end it too early.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips the parenthesis and the blank after it, so the first token read is field 3.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    // state is field 3; utime and stime are fields 14 and 15
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return utime + stime;
}

// Seconds the process has run, from its start time in ticks since boot.
double process_age(pid_t pid, long ticks_per_second) {
    const std::string line = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double start = 0;
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22) start = std::strtod(field.c_str(), nullptr) / ticks_per_second;
    double uptime = 0;
    std::istringstream(read_file("/proc/uptime")) >> uptime;
    // Started at tick 5000 with 100 ticks a second, at uptime 80: 80 - 50 = 30 seconds. An
    // unreadable uptime counts as 0 and can make this negative; read() uses only ages above zero.
    return uptime - start;
}

// Resident size: the proportional set size would count shared pages in
// part, but the system computes it by walking every page of the process,
// which for an R session of a few hundred megabytes costs milliseconds, and
// indicators ask every second.
std::uint64_t process_memory(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0, resident = 0;
    // Both numbers are in pages, hence the multiplication below; a vanished process leaves them 0.
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string host_name() {
    char name[256] = {0};
    // One byte less than the array, so a name cut short still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

}  // namespace

namespace usage {

json virtual_memory(const std::string& meminfo) {
    std::istringstream lines(meminfo);
    std::string key;
    std::uint64_t kib = 0;
    json found = json::object();
    while (lines >> key >> kib) {
        if (!key.empty() && key.back() == ':') key.pop_back();
        found[key] = kib * 1024;
        // Drops the unit; otherwise "kB" would be taken as the next key and end the loop.
        lines.ignore(1 << 20, '\n');
    }
    auto get = [&](const char* name) -> std::uint64_t {
        auto it = found.find(name);
        return it == found.end() ? 0 : it->get<std::uint64_t>();
    };
    const std::uint64_t total = get("MemTotal");
    const std::uint64_t free = get("MemFree");
    const std::uint64_t buffers = get("Buffers");
    const std::uint64_t cached = get("Cached") + get("SReclaimable");
    const std::uint64_t available =
        found.contains("MemAvailable") ? get("MemAvailable") : free + buffers + cached;
    // With total 1000, free 200, buffers 50 and cached 250, used is 800, then 500. The check below
    // keeps the unsigned subtraction from wrapping.
    std::uint64_t used = total - free;
    if (used >= buffers + cached) used -= buffers + cached;
    json memory = {
        {"total", total},
        {"available", available},
        {"percent", total ? one_decimal(100.0 * double(total - std::min(total, available)) / total)
                          : 0.0},
        {"used", used},
        {"free", free},
        {"active", get("Active")},
        {"inactive", get("Inactive")},
        {"buffers", buffers},
        {"cached", cached},
        {"shared", get("Shmem")},
        {"slab", get("Slab")},
    };
    return memory;
}

bool host_ticks(const std::string& stat, std::uint64_t& busy, std::uint64_t& total) {
    std::istringstream line(stat.substr(0, stat.find('\n')));
    std::string label;
    // The whole word is compared, so a single processor's line such as "cpu0" is refused.
    if (!(line >> label) || label != "cpu") return false;
    // user nice system idle iowait irq softirq steal (guest time is already
    // in user and nice)
    std::uint64_t value = 0, idle = 0;
    busy = total = 0;
    for (int index = 0; index < 8 && line >> value; ++index) {
        total += value;
        // Waiting for I/O counts as idle: "cpu 100 0 50 800 50" gives total 1000, idle 850, busy
        // 150.
        if (index == 3 || index == 4) idle += value;
    }
    busy = total - idle;
    return total > 0;
}

}  // namespace usage

json UsageReader::read() {
    const pid_t self = ::getpid();
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    std::vector<pid_t> tree = process::descendants();
    tree.push_back(self);

    std::uint64_t ticks = 0;
    std::uint64_t memory = 0;
    for (pid_t pid : tree) {
        ticks += process_ticks(pid);
        memory += process_memory(pid);
    }
    const auto now = std::chrono::steady_clock::now();
    double kernel_cpu = 0;
    if (have_kernel_reading_) {
        const double seconds = std::chrono::duration<double>(now - last_kernel_time_).count();
        // Children that ended since the last reading take their ticks along.
        const double spent = ticks >= last_kernel_ticks_ ? double(ticks - last_kernel_ticks_) : 0.0;
        // 50 ticks at 100 a second over 2 seconds give 25; several busy threads or processes can
        // exceed 100.
        if (seconds > 0) kernel_cpu = 100.0 * spent / ticks_per_second / seconds;
    } else {
        // The first reading covers this process alone, because its age does not fit its children's
        // ticks. The sum stored below still includes them, so the next difference compares like
        // with like.
        const double age = process_age(self, ticks_per_second);
        if (age > 0) kernel_cpu = 100.0 * double(process_ticks(self)) / ticks_per_second / age;
    }
    last_kernel_ticks_ = ticks;
    last_kernel_time_ = now;
    have_kernel_reading_ = true;

    double host_cpu = 0;
    std::uint64_t busy = 0, total = 0;
    if (usage::host_ticks(read_file("/proc/stat"), busy, total)) {
        // The minimum turns a counter that went backwards into a difference of 0 instead of a huge
        // unsigned number.
        const std::uint64_t busy_delta = busy - std::min(busy, last_host_busy_);
        const std::uint64_t total_delta = total - std::min(total, last_host_total_);
        if (total_delta > 0) host_cpu = one_decimal(100.0 * double(busy_delta) / double(total_delta));
        last_host_busy_ = busy;
        last_host_total_ = total;
    }

    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return {
        {"hostname", host_name()},
        {"pid", static_cast<long>(self)},
        {"cpu_count", cpus > 0 ? cpus : 1},
        {"kernel_cpu", one_decimal(kernel_cpu)},
        {"kernel_memory", memory},
        {"host_cpu_percent", host_cpu},
        {"host_virtual_memory", usage::virtual_memory(read_file("/proc/meminfo"))},
    };
}
