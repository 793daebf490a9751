// Checking UTF-8, and reassembling UTF-8 text from a byte stream that
// arrives in arbitrary chunks.
#pragma once

#include <cstddef>
#include <string>

// How the bytes at `p` (up to `end`, which must lie beyond `p`) begin a UTF-8
// sequence: `length` is the length its lead byte announces, 0 for a byte
// that cannot lead one; `valid` is how many of its bytes, from the lead on,
// are well-formed (no overlong form, surrogate or code point past U+10FFFF).
// valid == length for a whole sequence; otherwise the first `valid` bytes are
// a maximal invalid prefix, or a truncated one when they reach `end`.
struct Utf8Prefix {
    int length;
    int valid;
};
Utf8Prefix utf8_prefix(const unsigned char* p, const unsigned char* end);

// The length of the well-formed sequence at `p`, 0 when there is none.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const Utf8Prefix prefix = utf8_prefix(p, end);
    return prefix.length > 0 && prefix.valid == prefix.length
               ? static_cast<std::size_t>(prefix.length)
               : 0;
}

class Utf8Stream {
public:
    // The valid text of `data` appended to what was held back: an incomplete
    // sequence at the end is kept for the next chunk, and every maximal
    // invalid subsequence becomes U+FFFD, so no chunk is ever dropped.
    std::string feed(const char* data, std::size_t length);
    // The same, appended to `out`: no copy of the text on the way.
    void feed(const char* data, std::size_t length, std::string& out);

    // At the end of the stream, held-back bytes can no longer complete.
    std::string finish();

    bool holding() const { return !pending_.empty(); }

private:
    std::string pending_;
};

// Valid UTF-8 for any bytes: invalid subsequences replaced by U+FFFD.
std::string utf8_sanitize(const std::string& bytes);
