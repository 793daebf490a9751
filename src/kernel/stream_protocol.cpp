#include "kernel/stream_protocol.h"

#include <cstring>

namespace stream_protocol {

namespace {

// Longer than any record header R writes ("M" or "E" and 20 digits).
constexpr std::size_t header_limit = 24;

bool parse_number(const std::string& digits, std::uint64_t& value) {
    if (digits.empty() || digits.size() > 20) return false;
    value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (next / 10 != value) return false;
        value = next;
    }
    return true;
}

}  // namespace

std::string hello(const std::string& secret) { return std::string("\0H", 2) + secret + "\n"; }

std::string mark(std::uint64_t number) {
    return std::string("\0M", 2) + std::to_string(number) + "\n";
}

std::string stderr_record(const std::string& text) {
    return std::string("\0E", 2) + std::to_string(text.size()) + "\n" + text;
}

Reader::Reader(std::string expected_hello, bool is_stderr,
               std::function<void(bool, const char*, std::size_t)> text,
               std::function<void(std::uint64_t)> mark)
    : expected_(std::move(expected_hello)),
      is_stderr_(is_stderr),
      text_(std::move(text)),
      mark_(std::move(mark)) {}

Reader::State Reader::feed(const char* data, std::size_t size) {
    if (state_ == State::rejected) return state_;
    if (state_ == State::greeting) {
        const std::size_t want = expected_.size() - greeted_;
        const std::size_t take = size < want ? size : want;
        if (std::memcmp(data, expected_.data() + greeted_, take) != 0) {
            state_ = State::rejected;
            return state_;
        }
        greeted_ += take;
        if (greeted_ < expected_.size()) return state_;
        state_ = State::open;
        data += take;
        size -= take;
    }
    feed_open(data, size);
    return state_;
}

void Reader::feed_open(const char* data, std::size_t size) {
    while (size > 0) {
        if (payload_left_ > 0) {
            const std::size_t take =
                payload_left_ < size ? static_cast<std::size_t>(payload_left_) : size;
            text_(true, data, take);
            payload_left_ -= take;
            data += take;
            size -= take;
            continue;
        }
        if (in_header_) {
            const void* newline = std::memchr(data, '\n', size);
            const std::size_t take =
                newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) : size;
            header_.append(data, take);
            data += take;
            size -= take;
            if (header_.size() > header_limit) {
                // Not a record: the bytes were text after all.
                text_(is_stderr_, "\0", 1);
                text_(is_stderr_, header_.data(), header_.size());
                header_.clear();
                in_header_ = false;
                continue;
            }
            if (!newline) return;
            ++data;  // the newline
            --size;
            end_header();
            continue;
        }
        const void* zero = std::memchr(data, '\0', size);
        const std::size_t take =
            zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : size;
        if (take) text_(is_stderr_, data, take);
        data += take;
        size -= take;
        if (zero) {
            in_header_ = true;
            header_.clear();
            ++data;
            --size;
        }
    }
}

void Reader::end_header() {
    in_header_ = false;
    std::uint64_t number = 0;
    const char kind = header_.empty() ? '\0' : header_[0];
    if ((kind == 'M' || kind == 'E') && parse_number(header_.substr(1), number)) {
        if (kind == 'M') mark_(number);
        else payload_left_ = number;
    } else {
        text_(is_stderr_, "\0", 1);
        text_(is_stderr_, header_.data(), header_.size());
        text_(is_stderr_, "\n", 1);
    }
    header_.clear();
}

}  // namespace stream_protocol
