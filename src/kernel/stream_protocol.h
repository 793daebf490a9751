// What R writes on a stream connection: the hello that proves the connection
// is the kernel's own, then output text with records in between.
//
//   hello   "\0H" secret "\n"           first bytes of every connection
//   mark    "\0M" decimal number "\n"   ordering point (see publication_order.h)
//   stderr  "\0E" decimal length "\n" bytes
//                                        standard-error text sent on the
//                                        stdout connection, so that R's
//                                        messages keep their place among its
//                                        printed lines
//
// R's strings cannot hold a zero byte, so output never starts a record by
// accident; a zero byte that does not start a well-formed record is text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace stream_protocol {

std::string hello(const std::string& secret);
std::string mark(std::uint64_t number);
std::string stderr_record(const std::string& text);

class Reader {
public:
    enum class State { greeting, open, rejected };

    // `text` receives output (true: standard error) in the order written,
    // `mark` every mark; both only once the hello was right.
    Reader(std::string expected_hello, bool is_stderr,
           std::function<void(bool, const char*, std::size_t)> text,
           std::function<void(std::uint64_t)> mark);

    // Consumes one chunk as it arrived; the state after it. A wrong hello
    // rejects the connection for good, and nothing of it is passed on.
    State feed(const char* data, std::size_t size);
    State state() const { return state_; }

private:
    void feed_open(const char* data, std::size_t size);
    void end_header();

    std::string expected_;
    bool is_stderr_;
    std::function<void(bool, const char*, std::size_t)> text_;
    std::function<void(std::uint64_t)> mark_;
    State state_ = State::greeting;
    std::size_t greeted_ = 0;     // bytes of the hello matched so far
    bool in_header_ = false;      // after a zero byte, before its newline
    std::string header_;
    std::uint64_t payload_left_ = 0;  // bytes of a stderr record still due
};

}  // namespace stream_protocol
