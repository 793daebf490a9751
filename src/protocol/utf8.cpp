#include "protocol/utf8.h"

#include <cstdint>
#include <cstring>

namespace {

const char replacement[] = "\xEF\xBF\xBD";

// Length of the sequence a lead byte announces, 0 for a byte that cannot lead.
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The admissible range of the byte after `lead` (excludes overlong forms,
// surrogates and code points beyond U+10FFFF).
bool second_byte_ok(unsigned char lead, unsigned char b) {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return b >= 0x80 && b <= 0xBF;
    }
}

// Skips whole groups of eight ASCII bytes: output is mostly ASCII, and the
// stream threads see every byte R prints.
const unsigned char* skip_ascii_words(const unsigned char* p, const unsigned char* end) {
    while (end - p >= 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, p, 8);
        if (bytes & 0x8080808080808080ULL) break;
        p += 8;
    }
    return p;
}

// Appends the text of in[0, n) to `out`. Returns the offset of an incomplete
// but so far valid sequence at the end (n when there is none). Valid bytes
// are copied in runs, invalid ones replaced as they are met.
std::size_t decode(const char* in, std::size_t n, std::string& out) {
    const auto* begin = reinterpret_cast<const unsigned char*>(in);
    const auto* end = begin + n;
    const auto* run = begin;  // start of the valid bytes not yet copied
    const auto* p = begin;
    auto copy_run = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
    while (p != end) {
        p = skip_ascii_words(p, end);
        if (p == end) break;
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        const Utf8Prefix prefix = utf8_prefix(p, end);
        if (prefix.length == 0) {
            copy_run();
            out += replacement;
            run = ++p;
            continue;
        }
        if (prefix.valid == prefix.length) {
            p += prefix.length;
        } else if (p + prefix.valid == end) {
            copy_run();
            return static_cast<std::size_t>(p - begin);
        } else {
            copy_run();
            out += replacement;
            p += prefix.valid;
            run = p;
        }
    }
    copy_run();
    return n;
}

}  // namespace

Utf8Prefix utf8_prefix(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = *p;
    const int length = sequence_length(lead);
    if (length == 0) return {0, 0};
    int valid = 1;
    while (valid < length && p + valid != end) {
        const unsigned char b = p[valid];
        const bool ok = valid == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++valid;
    }
    return {length, valid};
}

void Utf8Stream::feed(const char* data, std::size_t length, std::string& out) {
    if (pending_.empty()) {
        // The common case: nothing held back, so the chunk is decoded where
        // it lies and only an incomplete tail is kept.
        std::size_t keep = decode(data, length, out);
        pending_.assign(data + keep, length - keep);
        return;
    }
    pending_.append(data, length);
    std::size_t keep = decode(pending_.data(), pending_.size(), out);
    pending_.erase(0, keep);
}

std::string Utf8Stream::feed(const char* data, std::size_t length) {
    std::string out;
    feed(data, length, out);
    return out;
}

std::string Utf8Stream::finish() {
    std::string out;
    if (!pending_.empty()) {
        // Whatever is held back is one truncated sequence.
        out = replacement;
        pending_.clear();
    }
    return out;
}

std::string utf8_sanitize(const std::string& bytes) {
    Utf8Stream stream;
    std::string out = stream.feed(bytes.data(), bytes.size());
    return out + stream.finish();
}
