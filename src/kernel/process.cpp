/*
 * Reads /proc and sends signals to follow the process tree around the kernel. The first parent
 * recorded is kept in one atomic, and the launcher check goes on only when the number in the
 * environment equals it. Descendants are found by walking the child lists from this process down.
 * Ending them works on one such snapshot: a polite signal, polling until the grace runs out, then
 * a kill for what still runs.
 */
#include "kernel/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace process {

namespace {

// Zero means nothing is recorded yet. remember_parent replaces only zero, so a later call cannot
// overwrite the first parent with the process that adopted this one.
std::atomic<pid_t> first_parent{0};

std::vector<pid_t> children_of(pid_t pid) {
    // Each thread lists the children it started in
    // /proc/PID/task/TID/children.
    std::vector<pid_t> found;
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task/";
    std::vector<std::string> tids;
    if (DIR* dir = ::opendir(task_dir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            tids.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    for (const std::string& tid : tids) {
        std::ifstream list(task_dir + tid + "/children");
        long child = 0;
        while (list >> child) found.push_back(static_cast<pid_t>(child));
    }
    return found;
}

// Gone, or a zombie waiting to be reaped: either way no longer running.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or ')', so the last ')'
    // counts: in "12 (a) b) S 1" the state is the S two places after it.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    const char state = line[close + 2];
    return state == 'Z' || state == 'X';
}

}  // namespace

void remember_parent() {
    pid_t expected = 0;
    first_parent.compare_exchange_strong(expected, ::getppid());
}

bool launcher_gone() {
    const char* text = std::getenv("JPY_PARENT_PID");
    if (!text) return false;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // Refuses an empty value, trailing characters ("12x") and 1: an orphan is often handed to
    // process 1, so that parent's end would show no change.
    if (end == text || *end != '\0' || pid <= 1) return false;
    remember_parent();
    if (static_cast<pid_t>(pid) != first_parent.load()) return false;
    // A process whose parent ends is handed to another (init or a
    // subreaper), so the parent's number changes.
    return ::getppid() != static_cast<pid_t>(pid);
}

std::vector<pid_t> descendants() {
    std::vector<pid_t> all;
    std::vector<pid_t> next = children_of(::getpid());
    while (!next.empty()) {
        const pid_t pid = next.back();
        next.pop_back();
        all.push_back(pid);
        for (pid_t child : children_of(pid)) next.push_back(child);
    }
    return all;
}

void end_descendants(std::chrono::milliseconds grace) {
    std::vector<pid_t> running = descendants();
    if (running.empty()) return;
    for (pid_t pid : running) ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        bool all_ended = true;
        for (pid_t pid : running) all_ended = all_ended && ended(pid);
        if (all_ended) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t pid : running)
        if (!ended(pid)) ::kill(pid, SIGKILL);
}

void interrupt_as_front_end() {
    if (::getpgrp() == ::getpid()) {
        ::kill(0, SIGINT);
    } else {
        ::kill(::getpid(), SIGINT);
    }
}

}  // namespace process
