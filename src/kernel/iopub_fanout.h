// Delivery to each iopub subscriber on its own terms, on the one socket.
//
// The iopub socket is an XPUB in manual mode with "no drop" on: a front end's
// subscription is not applied as it stands. Each subscribing connection
// (known by its descriptor, which ZeroMQ reports with the subscription and
// with the disconnection) is given a private topic of its own instead, and
// every message goes out once per subscriber with that topic as its first
// frame. Front ends take frames before "<IDS|MSG>" for identities and ignore
// them on iopub, so the extra frame costs them nothing; the prefixes a front
// end asked for are matched here against the message's own first frame.
//
// A send aimed at one subscriber fails (EAGAIN) only when that subscriber's
// queue in ZeroMQ is full, so each subscriber gets a backlog of its own:
//   - a subscriber that reads, however slowly, gets everything in order.
//     While its backlog holds `pause_limit` bytes, pausing() is true and the
//     output thread takes no more from R, so R waits for the slowest reader
//     rather than lose its text;
//   - a subscriber whose backlog has not moved for `stall_timeout` is
//     stalled: it no longer holds anyone up. Its backlog keeps every status,
//     result, display, error and input request; of stream text it keeps up
//     to `stalled_stream_limit` bytes and counts the rest, and once it reads
//     again its stream says so ("[output truncated: 12.3 MB]") where the text
//     went missing;
//   - should a stalled subscriber's other messages pass `stalled_other_limit`
//     bytes it is given up: its backlog is freed and what it cannot take at
//     once is lost, until it takes something again.
// The bound, in bytes, for one subscriber that stops reading: while it is
// still taken for a reader, its backlog grows to `pause_limit` plus what R
// had queued (at most 8 MB); once stalled, the newest text beyond
// `stalled_stream_limit` is left out, so it holds at most 16 MiB of stream
// text plus 64 MiB of other messages (frames are shared between subscribers,
// not copied), besides ZeroMQ's queue of at most 256 messages for it (of
// stream text at most 128 KiB each). When it leaves, its backlog is freed at
// once.
//
// Before the first subscription (a front end subscribes some time after its
// first requests were answered) what is published is held, up to
// `held_stream_limit` bytes of stream text, for `hold_until`; the first
// subscriber gets it. With no subscribers afterwards nothing is kept.
//
// The class owns no socket and no thread: the caller gives it the send and
// the note maker, and calls it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <zmq_addon.hpp>

class JMessage;

namespace iopub {

using Clock = std::chrono::steady_clock;

constexpr std::size_t pause_limit = 16u << 20;
constexpr std::size_t stalled_stream_limit = 16u << 20;
constexpr std::size_t stalled_other_limit = 64u << 20;
constexpr std::size_t held_stream_limit = 64u << 20;
constexpr auto stall_timeout = std::chrono::seconds(5);

// One message for every subscriber; frames are shared, never changed.
struct Outgoing {
    mutable zmq::multipart_t frames;  // mutable: sharing a frame counts a reference in it
    std::size_t bytes = 0;
    bool is_stream = false;
    std::size_t text_bytes = 0;              // of stream text: what a truncation note counts
    std::shared_ptr<const JMessage> parent;  // of stream text: a truncation note names it
};
using OutgoingPtr = std::shared_ptr<const Outgoing>;

OutgoingPtr make_outgoing(zmq::multipart_t&& frames, bool is_stream = false,
                          std::shared_ptr<const JMessage> parent = nullptr,
                          std::size_t text_bytes = 0);

class Fanout {
public:
    // Sends `message` to the subscriber of `topic` alone: false, having sent
    // nothing, when its queue is full.
    using Send = std::function<bool(const std::string& topic, const Outgoing& message)>;
    // The stream message that tells a subscriber `bytes` of text were left out.
    using Note = std::function<OutgoingPtr(const std::shared_ptr<const JMessage>& parent,
                                           std::uint64_t bytes)>;
    using Log = std::function<void(const std::string&)>;

    Fanout(Send send, Note note, Clock::time_point hold_until, Log log = {});

    // A subscription to `prefix` from connection `key`: the private topic
    // to subscribe that connection to now, or empty when it has one already.
    // What was held for a first subscriber goes out at the next pump(),
    // once the connection has its topic.
    std::string subscribe(int key, const std::string& prefix, Clock::time_point now);
    // The private topic to unsubscribe the connection from, when it has
    // dropped its last prefix (the subscriber is then gone), or empty.
    std::string unsubscribe(int key, const std::string& prefix);
    // Connection `key` closed: whatever it had waiting is freed.
    void left(int key);

    void publish(const OutgoingPtr& message, Clock::time_point now);
    // Sends what waits where there is room, and finds the stalled.
    void pump(Clock::time_point now);

    // A subscriber that reads is this far behind: take nothing more.
    bool pausing() const;
    bool idle() const;               // nothing waits anywhere
    std::size_t waiting_bytes() const;  // in all backlogs (shared frames counted per subscriber)
    // When pump() has something to do next; nothing when it has not.
    std::optional<Clock::time_point> next_pump(Clock::time_point now) const;

    struct State {
        bool present = false;
        std::size_t waiting = 0;         // messages and notes in its backlog
        std::size_t stream_bytes = 0;
        std::size_t other_bytes = 0;
        std::uint64_t dropped = 0;       // stream bytes left out, not yet noted
        bool stalled = false;
        bool given_up = false;
    };
    State state(int key) const;
    std::size_t subscribers() const { return subscribers_.size(); }

private:
    struct Waiting {
        OutgoingPtr message;                      // or, when null, a truncation note:
        std::shared_ptr<const JMessage> parent;
        std::uint64_t dropped = 0;
        bool counted = false;                     // in the subscriber's byte counts
    };
    struct Subscriber {
        int key = -1;
        std::string topic;
        std::set<std::string> prefixes;
        std::deque<Waiting> backlog;
        std::size_t stream_bytes = 0;
        std::size_t other_bytes = 0;
        Clock::time_point last_progress;
        bool stalled = false;
        bool given_up = false;
    };

    Subscriber* find(int key);
    const Subscriber* find(int key) const;
    void deliver(Subscriber& subscriber, const OutgoingPtr& message, Clock::time_point now);
    void drop_text(std::deque<Waiting>& backlog, const Outgoing& message);
    bool drain(Subscriber& subscriber);
    void release_held(Subscriber& subscriber, Clock::time_point now);
    static void keep_text_within_limit(Subscriber& subscriber);
    static bool matches(const Subscriber& subscriber, const Outgoing& message);

    Send send_;
    Note note_;
    Log log_;
    std::vector<Subscriber> subscribers_;
    std::uint64_t next_topic_ = 0;

    // Before the first subscription.
    bool holding_ = true;
    Clock::time_point hold_until_;
    std::deque<Waiting> held_;
    std::size_t held_stream_bytes_ = 0;
};

}  // namespace iopub
