// Console lines written while a test runs, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kernel/console.h"

// While an instance lives, the handler it installs through console::set_capture appends each line
// to lines_ under mutex_, and tests read copies through lines() and has().
class ConsoleCapture {
public:
    ConsoleCapture() {
        console::set_capture([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~ConsoleCapture() { console::set_capture({}); }
    // The handler captures this object's address, so a copy would not be the one receiving lines.
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) {
        for (const std::string& l : lines())
            if (l == line) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};
