// HMAC (RFC 2104) over a 64-byte-block hash, as lowercase hex.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/sha256.h"

template <class Hash>
std::string hmac(const void* data, std::uint32_t data_length, const void* key,
                 std::uint32_t key_length) {
    unsigned char block[Hash::BlockSize] = {0};
    if (key_length > Hash::BlockSize) {
        Hash key_hash;
        key_hash.add(key, key_length);
        key_hash.getHash(block);
    } else if (key_length > 0) {
        std::memcpy(block, key, key_length);
    }

    for (unsigned char& b : block) b ^= 0x36;
    unsigned char inner[Hash::HashBytes];
    Hash inner_hash;
    inner_hash.add(block, Hash::BlockSize);
    inner_hash.add(data, data_length);
    inner_hash.getHash(inner);

    // 0x36 ^ 0x6a == 0x5c: turns the inner pad into the outer pad in place.
    for (unsigned char& b : block) b ^= 0x6a;
    Hash outer_hash;
    outer_hash.add(block, Hash::BlockSize);
    outer_hash.add(inner, Hash::HashBytes);
    return outer_hash.getHash();
}

inline std::string hmac_sha256(const std::string& data, const std::string& key) {
    return hmac<SHA256>(data.data(), static_cast<std::uint32_t>(data.size()),
                        key.data(), static_cast<std::uint32_t>(key.size()));
}
