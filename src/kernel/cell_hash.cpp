#include "kernel/cell_hash.h"

#include <vector>

namespace {

// The low byte of each UTF-16 code unit of `utf8`.
std::vector<unsigned char> code_unit_bytes(const std::string& utf8) {
    std::vector<unsigned char> out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
        }
        if (len > 1) {
            bool ok = i + len <= n;
            for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
            if (ok) {
                cp = c & (0x7F >> len);
                for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
            } else {
                len = 1;
            }
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<unsigned char>((0xD800 + (cp >> 10)) & 0xFF));
            out.push_back(static_cast<unsigned char>((0xDC00 + (cp & 0x3FF)) & 0xFF));
        } else {
            out.push_back(static_cast<unsigned char>(cp & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::uint32_t cell_hash(const std::string& utf8, std::uint32_t seed) {
    const std::vector<unsigned char> data = code_unit_bytes(utf8);
    constexpr std::uint32_t m = 0x5bd1e995;
    std::size_t len = data.size();
    std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
    std::size_t i = 0;
    while (len >= 4) {
        std::uint32_t k = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) |
                          (static_cast<std::uint32_t>(data[i + 3]) << 24);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = (h * m) ^ k;
        i += 4;
        len -= 4;
    }
    switch (len) {
        case 3: h ^= static_cast<std::uint32_t>(data[i + 2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<std::uint32_t>(data[i + 1]) << 8; [[fallthrough]];
        case 1: h ^= data[i]; h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// The routine: the hash as a double (R has no unsigned 32-bit integers).
double cell_source_hash(const std::string& code, double seed) {
    return static_cast<double>(cell_hash(code, static_cast<std::uint32_t>(seed)));
}
