// Reassembling UTF-8 text from a byte stream that arrives in arbitrary chunks.
#pragma once

#include <cstddef>
#include <string>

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
