// What a client of a stream port writes: the hello that proves the
// connection is the kernel's own, then raw output text.
//
//   hello   "\0H" secret "\n"          the first bytes of every connection
//   mark    "\0M" decimal number "\n"  everything before it was written
//                                      (a reply waits for the mark the
//                                      library issued last)
//
// The hello is checked whole, once all of its bytes have arrived, in time
// that does not depend on where a wrong guess differs; a connection that
// stalls before the end of it is dropped by the stream thread. Only a
// proven connection's marks count, and only marks the library issued: a
// number beyond them is ignored. A zero byte that starts no mark is text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace stream_protocol {

std::string hello(const std::string& secret);
std::string mark(std::uint64_t number);

// Equal length and content, compared in time independent of the content.
bool same_secret(const std::string& a, const std::string& b);

class Reader {
public:
    enum class State { greeting, open, rejected };

    // `text` receives what follows the hello, once the hello was right.
    Reader(std::string expected_hello, std::function<void(const char*, std::size_t)> text,
           std::function<void(std::uint64_t)> mark = {});

    // Consumes one chunk as it arrived; the state after it. A wrong hello
    // rejects the connection for good, and nothing of it is passed on.
    State feed(const char* data, std::size_t size);
    State state() const { return state_; }

private:
    std::string expected_;
    void feed_open(const char* data, std::size_t size);
    void end_record();

    std::function<void(const char*, std::size_t)> text_;
    std::function<void(std::uint64_t)> mark_;
    State state_ = State::greeting;
    std::string greeting_;  // the hello's bytes so far
    bool in_record_ = false;  // after a zero byte, before its newline
    std::string record_;
};

}  // namespace stream_protocol
