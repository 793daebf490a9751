#include "history/glob_match.h"

namespace history {

namespace {

// The position after the UTF-8 character that starts at `at`. A stray
// continuation byte counts as a character of its own, so bad input still
// advances.
std::size_t next_char(std::string_view text, std::size_t at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

}  // namespace

GlobResult glob_match(std::string_view pattern, std::string_view text,
                      const Deadline& deadline) {
    constexpr std::size_t none = std::string_view::npos;
    std::size_t p = 0, t = 0;
    // the last star seen, and where in the text its run ends for now
    std::size_t star = none, resume = 0;
    unsigned steps = 0;
    while (t < text.size()) {
        if ((++steps & 0xFFFu) == 0 && deadline.passed()) return GlobResult::timed_out;
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            t = next_char(text, t);
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != none) {
            // the star takes one more character, and the rest starts again
            p = star + 1;
            resume = next_char(text, resume);
            t = resume;
        } else {
            return GlobResult::no_match;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size() ? GlobResult::match : GlobResult::no_match;
}

}  // namespace history
