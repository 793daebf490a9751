// SHA-512 (FIPS 180-4), streaming, with the same interface as SHA256 so that
// Hmac<> signs with either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SHA512 {
public:
    static constexpr std::size_t BlockSize = 128;
    static constexpr std::size_t HashBytes = 64;

    SHA512() { reset(); }

    void reset();
    void add(const void* data, std::uint32_t length);

    // Digest of everything added since reset(); the hasher stays usable and
    // more bytes may be added afterwards.
    void getHash(unsigned char out[HashBytes]);
    std::string getHash();

    std::string operator()(const std::string& text);

private:
    void processBlocks(const std::uint8_t* blocks, std::size_t count);

    std::uint64_t m_numBytes;  // whole blocks compressed so far, in bytes
    std::uint32_t m_bufferSize;
    std::uint8_t m_buffer[BlockSize];
    std::uint64_t m_hash[8];
};
