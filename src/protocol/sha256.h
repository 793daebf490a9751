// SHA-256 (FIPS 180-4), streaming, with the digest as lowercase hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SHA256 {
public:
    static constexpr std::size_t BlockSize = 64;
    static constexpr std::size_t HashBytes = 32;

    SHA256();

    void reset();
    void add(const void* data, std::uint32_t length);

    // Digest of everything added since reset(); the hasher stays usable and
    // more bytes may be added afterwards.
    void getHash(unsigned char out[HashBytes]);
    std::string getHash();

    std::string operator()(const void* data, std::uint32_t length);
    std::string operator()(const std::string& text);

    // Whether this processor's SHA extensions compress blocks; tests turn
    // them off to check the portable path on the same vectors.
    static bool hardware_available();
    static void use_hardware(bool enabled);

private:
    void processBlock(const void* block);
    // Compresses whole blocks, with the SHA extensions when there are any.
    void processBlocks(const std::uint8_t* blocks, std::size_t count);
    void processBuffer();

    std::uint64_t m_numBytes;
    std::uint32_t m_bufferSize;
    std::uint8_t m_buffer[BlockSize];
    std::uint32_t m_hash[8];
};

// Lowercase hex of bytes.
std::string to_hex(const unsigned char* bytes, std::size_t length);
