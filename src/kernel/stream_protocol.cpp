/*
 * Splits a client's bytes into text and numbered marks, once a greeting has matched the expected
 * hello. feed gathers the greeting, then hands what follows to feed_open, which passes text to one
 * callback and collects records, opened by a zero byte and closed by a newline, for end_record.
 * The Reader keeps its state between calls, so a chunk may end anywhere.
 */
#include "kernel/stream_protocol.h"

#include <cstring>

namespace stream_protocol {

namespace {

// Longer than any mark ("M" and 20 digits).
constexpr std::size_t record_limit = 24;

bool parse_number(const std::string& digits, std::uint64_t& value) {
    if (digits.empty() || digits.size() > 20) return false;
    value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Unsigned overflow wraps, and dividing back shows it: at the last digit of
        // 18446744073709551616, value is 1844674407370955161, next wraps to 0, and 0 / 10 is not
        // value.
        if (next / 10 != value) return false;
        value = next;
    }
    return true;
}

}  // namespace

std::string mark(std::uint64_t number) {
    // The length 2 keeps the leading zero byte, where a plain C string would end.
    return std::string("\0M", 2) + std::to_string(number) + "\n";
}

std::string hello(const std::string& secret) { return std::string("\0H", 2) + secret + "\n"; }

bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    // Goes through all bytes even after a mismatch, so the time taken does not tell where the
    // first one is.
    for (std::size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

Reader::Reader(std::string expected_hello, std::function<void(const char*, std::size_t)> text,
               std::function<void(std::uint64_t)> mark)
    : expected_(std::move(expected_hello)), text_(std::move(text)), mark_(std::move(mark)) {}

Reader::State Reader::feed(const char* data, std::size_t size) {
    if (state_ == State::rejected) return state_;
    if (state_ == State::greeting) {
        // With a 67-byte hello, a first chunk of 70 bytes gives 67 to the greeting and leaves 3
        // for feed_open.
        const std::size_t want = expected_.size() - greeting_.size();
        const std::size_t take = size < want ? size : want;
        greeting_.append(data, take);
        if (greeting_.size() < expected_.size()) return state_;
        const bool right = same_secret(greeting_, expected_);
        greeting_.clear();
        if (!right) {
            state_ = State::rejected;
            return state_;
        }
        state_ = State::open;
        data += take;
        size -= take;
    }
    feed_open(data, size);
    return state_;
}

void Reader::feed_open(const char* data, std::size_t size) {
    while (size > 0) {
        if (in_record_) {
            const void* newline = std::memchr(data, '\n', size);
            const std::size_t take =
                newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) : size;
            record_.append(data, take);
            data += take;
            size -= take;
            if (record_.size() > record_limit) {
                // Not a mark: the bytes were text after all.
                text_("\0", 1);
                // A newline found in this chunk is still at data, and the next turn passes it on
                // as text.
                text_(record_.data(), record_.size());
                record_.clear();
                in_record_ = false;
                continue;
            }
            if (!newline) return;
            ++data;
            --size;
            end_record();
            continue;
        }
        const void* zero = std::memchr(data, '\0', size);
        const std::size_t take =
            zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : size;
        // Goes out before the record is read, so a mark is reported only after the text written
        // ahead of it.
        if (take) text_(data, take);
        data += take;
        size -= take;
        if (zero) {
            in_record_ = true;
            record_.clear();
            ++data;
            --size;
        }
    }
}

void Reader::end_record() {
    in_record_ = false;
    std::uint64_t number = 0;
    if (!record_.empty() && record_[0] == 'M' && parse_number(record_.substr(1), number)) {
        if (mark_) mark_(number);
    } else {
        // Puts back the zero and the newline that framed the record, so the text arrives
        // unchanged.
        text_("\0", 1);
        text_(record_.data(), record_.size());
        text_("\n", 1);
    }
    record_.clear();
}

}  // namespace stream_protocol
