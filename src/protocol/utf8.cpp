#include "protocol/utf8.h"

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

// Decodes `in` into `out`. Returns the offset of an incomplete but so far
// valid sequence at the end (in.size() when there is none).
std::size_t decode(const std::string& in, std::string& out) {
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            std::size_t run = i;
            while (run < n && static_cast<unsigned char>(in[run]) < 0x80) ++run;
            out.append(in, i, run - i);
            i = run;
            continue;
        }
        int length = sequence_length(lead);
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        int valid = 1;
        while (valid < length && i + valid < n) {
            auto b = static_cast<unsigned char>(in[i + valid]);
            bool ok = valid == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++valid;
        }
        if (valid == length) {
            out.append(in, i, length);
            i += length;
        } else if (i + valid == n) {
            return i;
        } else {
            out += replacement;
            i += valid;
        }
    }
    return n;
}

}  // namespace

std::string Utf8Stream::feed(const char* data, std::size_t length) {
    pending_.append(data, length);
    std::string out;
    out.reserve(pending_.size());
    std::size_t keep = decode(pending_, out);
    pending_.erase(0, keep);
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
