/*
 * Computes SHA-256 over bytes that arrive in pieces. add() compresses whole 64-byte blocks into
 * m_hash through processBlocks and holds the remainder in m_buffer; getHash() pads that remainder,
 * compresses it, writes out the digest and restores m_hash. processBlocks picks the x86 SHA
 * instructions or the portable processBlock by one process-wide flag, and both update m_hash in
 * the same way, so the choice can change between blocks. The constructor calls reset(), and
 * another reset() starts a new message.
 */
#include "protocol/sha256.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define CORVANE_SHA_NI 1
#endif

namespace {

constexpr std::uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by the full 32 bits, which is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembles the word byte by byte, so neither alignment nor the host's byte order matters: 61 62
// 63 80 gives 0x61626380.
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

#ifdef CORVANE_SHA_NI

// Leaf 7 reports the SHA instructions and leaf 1 SSSE3 and SSE4.1. All three are required because
// compress_sha_ni is compiled for them whatever the build flags; running it without them would
// raise an illegal instruction.
bool cpu_has_sha_extensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    bool sha = ebx & (1u << 29);
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
    return sha && ssse3 && sse41;
}

// The four rounds of each step run as two sha256rnds2; the message schedule
// for later steps is built alongside with sha256msg1/msg2.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(std::uint32_t state[8],
                                                                  const std::uint8_t* data,
                                                                  std::size_t blocks) {
    // As a shuffle mask this reverses the bytes within each 32-bit lane, turning big-endian
    // message words into native ones.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // sha256rnds2 wants the state as ABEF and CDGH, not in the a to h order of m_hash, so the two
    // halves are regrouped once before the loop and put back once after it.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    state1 = _mm_shuffle_epi32(state1, 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

    while (blocks-- > 0) {
        const __m128i abef = state0, cdgh = state1;
        // A ring of four vectors holding the latest 16 schedule words; step & 3 selects the vector
        // with words 4 * step to 4 * step + 3.
        __m128i w[4];
#pragma GCC unroll 16
        for (int step = 0; step < 16; ++step) {
            __m128i& current = w[step & 3];
            if (step < 4) {
                current = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * step)), byte_swap);
            }
            __m128i msg = _mm_add_epi32(
                current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&k[4 * step])));
            // Two rounds turn CDGH into the new ABEF, while the old ABEF serves as the new CDGH.
            // The variables therefore swap roles here, and the second call below swaps them back.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (step >= 3 && step <= 14) {
                __m128i& next = w[(step + 1) & 3];
                // Adds the words seven places back: at step 3 the vectors W8..11 and W12..15 yield
                // W9..12 for W16..19. This must read the preceding vector before sha256msg1
                // overwrites it further down.
                next = _mm_add_epi32(next, _mm_alignr_epi8(current, w[(step + 3) & 3], 4));
                next = _mm_sha256msg2_epu32(next, current);
            }
            // sha256rnds2 uses only the two low lanes, so the upper two words move down for the
            // second pair of rounds.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Starts the words that the ring needs three steps later. The last useful start is
            // step 12, which step 14 completes as W60..63.
            if (step >= 1 && step <= 12) {
                __m128i& previous = w[(step + 3) & 3];
                previous = _mm_sha256msg1_epu32(previous, current);
            }
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
        data += 64;
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

const bool sha_extensions = cpu_has_sha_extensions();
// Must follow sha_extensions, since initialisation within a file runs in order of definition.
bool hardware_enabled = sha_extensions;

#else

const bool sha_extensions = false;
bool hardware_enabled = false;

#endif

}  // namespace

bool SHA256::hardware_available() { return sha_extensions; }

// Applies to every hasher in the process. Asking for hardware the processor lacks leaves the
// portable path in use.
void SHA256::use_hardware(bool enabled) { hardware_enabled = enabled && sha_extensions; }

// Updates m_hash only; add() keeps the byte count itself, so padding blocks are not counted as
// message.
void SHA256::processBlocks(const std::uint8_t* blocks, std::size_t count) {
#ifdef CORVANE_SHA_NI
    if (hardware_enabled) {
        compress_sha_ni(m_hash, blocks, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) processBlock(blocks + 64 * i);
}

SHA256::SHA256() { reset(); }

void SHA256::reset() {
    m_numBytes = 0;
    m_bufferSize = 0;
    m_hash[0] = 0x6a09e667;
    m_hash[1] = 0xbb67ae85;
    m_hash[2] = 0x3c6ef372;
    m_hash[3] = 0xa54ff53a;
    m_hash[4] = 0x510e527f;
    m_hash[5] = 0x9b05688c;
    m_hash[6] = 0x1f83d9ab;
    m_hash[7] = 0x5be0cd19;
}

void SHA256::processBlock(const void* block) {
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(bytes + 4 * i);
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // Unsigned addition wraps modulo 2^32, as the algorithm requires here and in the rounds.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    std::uint32_t a = m_hash[0], b = m_hash[1], c = m_hash[2], d = m_hash[3];
    std::uint32_t e = m_hash[4], f = m_hash[5], g = m_hash[6], h = m_hash[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        std::uint32_t ch = (e & f) ^ (~e & g);
        std::uint32_t t1 = h + s1 + ch + k[i] + w[i];
        std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t t2 = s0 + maj;
        // The shift runs from h down to a so that each variable is read before it is overwritten;
        // t1 and t2 already hold what the old values contributed.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    m_hash[0] += a;
    m_hash[1] += b;
    m_hash[2] += c;
    m_hash[3] += d;
    m_hash[4] += e;
    m_hash[5] += f;
    m_hash[6] += g;
    m_hash[7] += h;
}

// On return m_bufferSize is below 64, which processBuffer relies on. With 10 bytes held and 150
// added, 54 complete the buffer, 64 are compressed straight from the caller's memory and 32 are
// kept.
void SHA256::add(const void* data, std::uint32_t length) {
    const auto* current = static_cast<const std::uint8_t*>(data);

    if (m_bufferSize > 0) {
        while (length > 0 && m_bufferSize < BlockSize) {
            m_buffer[m_bufferSize++] = *current++;
            --length;
        }
    }
    if (m_bufferSize == BlockSize) {
        processBlocks(m_buffer, 1);
        // m_numBytes counts compressed bytes only; the held ones are added when the length is
        // written.
        m_numBytes += BlockSize;
        m_bufferSize = 0;
    }
    if (length == 0) return;

    if (length >= BlockSize) {
        std::size_t blocks = length / BlockSize;
        processBlocks(current, blocks);
        current += blocks * BlockSize;
        m_numBytes += blocks * BlockSize;
        length -= static_cast<std::uint32_t>(blocks * BlockSize);
    }
    while (length > 0) {
        m_buffer[m_bufferSize++] = *current++;
        --length;
    }
}

void SHA256::processBuffer() {
    // The 0x80 byte and the 8-byte length must fit after the data. 55 held bytes give 441 <= 448
    // and one block; 56 give 449 and need a second.
    std::size_t padded_length = m_bufferSize * 8 + 1 <= 448 ? 56 : 120;

    std::uint8_t extra[BlockSize];
    m_buffer[m_bufferSize] = 0x80;  // fits: m_bufferSize < 64 here
    for (std::size_t i = m_bufferSize + 1; i < BlockSize; ++i) m_buffer[i] = 0;
    for (std::size_t i = 0; i < BlockSize; ++i) extra[i] = 0;

    // The message length in bits, stored big-endian in the last 8 bytes: for "abc" it is 24, so
    // the final byte is 0x18.
    std::uint64_t bits = (m_numBytes + m_bufferSize) * 8;
    std::uint8_t* tail = padded_length == 56 ? m_buffer : extra;
    for (int i = 0; i < 8; ++i) tail[56 + i] = std::uint8_t(bits >> (56 - 8 * i));

    processBlocks(m_buffer, 1);
    if (padded_length == 120) processBlocks(extra, 1);
}

void SHA256::getHash(unsigned char out[HashBytes]) {
    std::uint32_t saved[8];
    std::memcpy(saved, m_hash, sizeof saved);
    processBuffer();
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = std::uint8_t(m_hash[i] >> 24);
        out[4 * i + 1] = std::uint8_t(m_hash[i] >> 16);
        out[4 * i + 2] = std::uint8_t(m_hash[i] >> 8);
        out[4 * i + 3] = std::uint8_t(m_hash[i]);
    }
    // Restoring m_hash is enough to continue the stream: padding writes only behind the held bytes
    // and leaves both counters alone.
    std::memcpy(m_hash, saved, sizeof saved);
}

std::string SHA256::getHash() {
    unsigned char digest[HashBytes];
    getHash(digest);
    return to_hex(digest, HashBytes);
}

// Discards whatever was added before. The new bytes stay in the hasher, so a later add() continues
// after them.
std::string SHA256::operator()(const void* data, std::uint32_t length) {
    reset();
    add(data, length);
    return getHash();
}

std::string SHA256::operator()(const std::string& text) {
    return (*this)(text.data(), static_cast<std::uint32_t>(text.size()));
}

std::string to_hex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * length, '0');
    for (std::size_t i = 0; i < length; ++i) {
        // High nibble first, so 0x0f becomes "0f" and every byte takes two characters.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}
