// The wildcard patterns of history searches: * is any run of characters
// (newlines too), ? is one character, and every other character stands for
// itself. Both the database and the in-memory rows are searched with this one
// matcher, so a pattern reads alike wherever the rows are kept.
#pragma once

#include <chrono>
#include <string_view>

namespace history {

// A point in time after which a search gives up.
class Deadline {
public:
    using clock = std::chrono::steady_clock;
    explicit Deadline(clock::duration budget) : end_(clock::now() + budget) {}
    bool passed() const { return clock::now() >= end_; }

private:
    clock::time_point end_;
};

enum class GlobResult { match, no_match, timed_out };

// Matches the whole of `text` (UTF-8) against `pattern`. Greedy, with one
// remembered star: at most |pattern| x |text| steps, never the exponential
// backtracking a regular expression of many stars falls into; the deadline
// bounds even those steps on huge inputs.
GlobResult glob_match(std::string_view pattern, std::string_view text,
                      const Deadline& deadline);

}  // namespace history
