// HMAC (RFC 2104) over a 64-byte-block hash, as lowercase hex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/sha256.h"

// Incremental HMAC: the key once, then the data in as many pieces as it
// comes in (the frames of a message, say), so that nothing has to be joined
// into one copy first. The digest depends only on the bytes, not on how they
// were split.
template <class Hash>
class Hmac {
public:
    Hmac(const void* key, std::size_t key_length) {
        unsigned char block[Hash::BlockSize] = {0};
        if (key_length > Hash::BlockSize) {
            Hash key_hash;
            add(key_hash, key, key_length);
            key_hash.getHash(block);
        } else if (key_length > 0) {
            std::memcpy(block, key, key_length);
        }
        for (unsigned char& b : block) b ^= 0x36;
        inner_.add(block, Hash::BlockSize);
        // 0x36 ^ 0x5c: the inner pad turned into the outer pad.
        for (std::size_t i = 0; i < Hash::BlockSize; ++i)
            outer_pad_[i] = static_cast<unsigned char>(block[i] ^ (0x36 ^ 0x5c));
    }

    void update(const void* data, std::size_t length) { add(inner_, data, length); }

    // The MAC of everything given to update() so far.
    void final(unsigned char out[Hash::HashBytes]) {
        unsigned char inner[Hash::HashBytes];
        inner_.getHash(inner);
        Hash outer;
        outer.add(outer_pad_, Hash::BlockSize);
        outer.add(inner, Hash::HashBytes);
        outer.getHash(out);
    }

    std::string final() {
        unsigned char mac[Hash::HashBytes];
        final(mac);
        return to_hex(mac, Hash::HashBytes);
    }

private:
    // The hash takes at most 4 GiB a call; a larger piece goes in parts.
    static void add(Hash& hash, const void* data, std::size_t length) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        constexpr std::size_t most = std::size_t(1) << 31;
        do {
            const std::size_t n = std::min(length, most);
            hash.add(bytes, static_cast<std::uint32_t>(n));
            bytes += n;
            length -= n;
        } while (length > 0);
    }

    Hash inner_;
    unsigned char outer_pad_[Hash::BlockSize];
};

template <class Hash>
std::string hmac(const void* data, std::size_t data_length, const void* key,
                 std::size_t key_length) {
    Hmac<Hash> mac(key, key_length);
    mac.update(data, data_length);
    return mac.final();
}

inline std::string hmac_sha256(const std::string& data, const std::string& key) {
    return hmac<SHA256>(data.data(), data.size(), key.data(), key.size());
}
