// Stream text on its way to becoming "stream" messages, without threads:
// the output thread feeds it the text of R's own writes and of the capture
// pipes, with the time, and sends what it emits.
//
// Text of one stream and one parent that keeps coming (the next bytes
// within `text_gap`) is merged into one message of up to `merge_limit`
// bytes and held up to `text_hold`: a long print costs a few large messages
// (front ends pay for each, and draw each). Text followed by a pause goes
// out after the gap, and the first text after a pause at once. A long write
// is cut into messages of the limit, so the front end reads the first while
// the rest is still being made. Each source (R's own streams, the two pipes)
// is reassembled as UTF-8 of its own: a character split between two writes
// is whole in the message, and invalid bytes become U+FFFD.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/utf8.h"

class JMessage;

namespace output {

using Clock = std::chrono::steady_clock;

constexpr std::size_t merge_limit = 128 * 1024;
constexpr auto text_hold = std::chrono::milliseconds(200);
constexpr auto text_gap = std::chrono::milliseconds(20);

class TextMerger {
public:
    // One message's text, of stream 0 (stdout) or 1 (stderr), for `parent`.
    using Emit = std::function<void(int stream, std::string&& text,
                                    const std::shared_ptr<const JMessage>& parent)>;
    explicit TextMerger(Emit emit) : emit_(std::move(emit)) {}

    // Bytes of `stream` (`captured`: from its pipe, else R's own) for `parent`.
    void add(int stream, bool captured, const char* data, std::size_t size,
             const std::shared_ptr<const JMessage>& parent, Clock::time_point now);
    // What is pending goes out now (before anything else is sent).
    void flush(Clock::time_point now);
    // What is pending goes out if its time has come.
    void flush_due(Clock::time_point now);
    // When pending text is due; nothing when none is pending.
    std::optional<Clock::time_point> due() const;
    // R's own streams end a part (a reply or an input request is due): a
    // character left unfinished can no longer complete, and goes out (as
    // U+FFFD) for `parent`. Captured text is left alone: children may write
    // on across requests.
    void finish_own(const std::shared_ptr<const JMessage>& parent, Clock::time_point now);

    bool pending() const { return !pending_.empty(); }
    bool holding_own() const { return utf8_[0][0].holding() || utf8_[0][1].holding(); }

private:
    void append(int stream, bool captured, const char* data, std::size_t size,
                const std::shared_ptr<const JMessage>& parent, Clock::time_point now);

    Emit emit_;
    std::string pending_;
    int pending_stream_ = 0;
    std::shared_ptr<const JMessage> pending_parent_;
    Clock::time_point pending_since_;
    Clock::time_point last_sent_;
    Clock::time_point last_arrived_;
    bool flush_soon_ = false;
    Utf8Stream utf8_[2][2];  // [captured][stream]
};

}  // namespace output
