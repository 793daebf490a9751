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
// The private topic of a subscription to prefix P is P followed by the
// connection's own random suffix: the front end's SUB, which filters on the
// first frame too, lets it through, and no peer can guess another's topic.
// Prefixes are kept in a hash set with the set of their lengths, so matching
// a message costs one lookup per distinct length, whatever others asked for
// (one, for the usual subscription to everything). A connection's
// subscriptions are bounded (`max_prefix_bytes` each, `max_prefixes` in
// all); beyond that they are ignored and the kernel's log says so once.
// Each new subscription is answered with an "iopub_welcome" message to that
// subscriber alone, before anything else it is sent.
//
// A send aimed at one subscriber fails (EAGAIN) only when that subscriber's
// queue in ZeroMQ is full, so each subscriber gets a backlog of its own:
//   - a subscriber that reads, however slowly, gets everything in order.
//     While its backlog holds `pause_limit` bytes, pausing() is true and the
//     output thread takes no more from R, so R waits for the slowest reader
//     rather than lose its text. Progress is what it takes from ZeroMQ, or
//     what its connection acknowledged (the `Acked` hook: ZeroMQ frees room
//     in its queue only in steps of half of it, which a slow reader takes
//     seconds to read). Only a subscriber that has shown progress while it
//     had a backlog holds anyone up: a newcomer that never takes a message
//     does not;
//   - a subscriber whose backlog has not moved for `stall_timeout` is
//     stalled: it no longer holds anyone up, so one that stops reading costs
//     the others that second once. Its backlog keeps every status,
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
#include <string>
#include <unordered_set>
#include <vector>
#include <zmq_addon.hpp>

#include "kernel/iopub_tcp.h"

class JMessage;

namespace iopub {

using Clock = std::chrono::steady_clock;

constexpr std::size_t pause_limit = 16u << 20;
constexpr std::size_t stalled_stream_limit = 16u << 20;
constexpr std::size_t stalled_other_limit = 64u << 20;
constexpr std::size_t held_stream_limit = 64u << 20;
constexpr auto stall_timeout = std::chrono::seconds(1);
constexpr std::size_t max_prefix_bytes = 1024;
constexpr std::size_t max_prefixes = 1024;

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
    // Bytes connection `key` has acknowledged so far (0 when unknown).
    using Acked = std::function<std::uint64_t(int key)>;
    // The welcome for a new subscription to `prefix` (null: none is sent).
    using Welcome = std::function<OutgoingPtr(const std::string& prefix)>;
    // What connection `key` has written into the system so far.
    using Written = std::function<TcpWritten(int key)>;

    Fanout(Send send, Note note, Clock::time_point hold_until, Log log = {});
    void set_acked(Acked acked) { acked_ = std::move(acked); }
    void set_welcome(Welcome welcome) { welcome_ = std::move(welcome); }
    void set_written(Written written) { written_ = std::move(written); }

    // A subscription to `prefix` from connection `key`: the private topic
    // to subscribe that connection to now, or empty when it needs none (a
    // prefix it has already, or one beyond the bounds). Its welcome and
    // what was held for a first subscriber go out at the next pump(), once
    // the connection has its topic.
    std::string subscribe(int key, const std::string& prefix, Clock::time_point now);
    // The private topic to unsubscribe the connection from, or empty; the
    // subscriber is gone once it dropped its last prefix.
    std::string unsubscribe(int key, const std::string& prefix);
    // Connection `key` closed: whatever it had waiting is freed.
    void left(int key);

    void publish(const OutgoingPtr& message, Clock::time_point now);
    // Sends what waits where there is room, and finds the stalled.
    void pump(Clock::time_point now);

    // A subscriber that reads is this far behind: take nothing more.
    bool pausing() const;
    // Everything sent so far has left the kernel, on its way to each
    // subscriber that takes what it is sent: none waits in a backlog, and
    // the system has sent every byte of it to the peer (ZMTP framing
    // counted, connections whose state the system does not tell taken as
    // delivered). One that has taken nothing for `stall_timeout` while
    // something waited for it counts no longer, until it takes again.
    // With `received`, the peers' systems have acknowledged every byte too.
    bool delivered(Clock::time_point now, bool received = false);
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
        bool proven = false;
    };
    State state(int key) const;
    std::size_t subscribers() const { return subscribers_.size(); }

private:
    struct Waiting {
        OutgoingPtr message;                      // or, when null, a truncation note:
        std::shared_ptr<const JMessage> parent;
        std::uint64_t dropped = 0;
        bool counted = false;                     // in the subscriber's byte counts
        std::string topic;                        // a welcome's, fixed; else by matching
    };
    struct Subscriber {
        int key = -1;
        std::string suffix;                       // of every topic of this connection
        std::unordered_set<std::string> prefixes;
        std::vector<std::size_t> lengths;         // of the prefixes, each once, ascending
        std::deque<Waiting> backlog;
        std::size_t stream_bytes = 0;
        std::size_t other_bytes = 0;
        Clock::time_point last_progress;
        std::uint64_t acked = 0;
        std::uint64_t acked_base = 0;             // when it first had a backlog
        bool stalled = false;
        bool given_up = false;
        bool proven = false;                      // it took something while behind
        bool over_bounds_noted = false;
        // What the system says of its connection, for delivered().
        bool wire_known = false;
        std::uint64_t wire_base = 0;              // written before its first message
        std::uint64_t wire_sent = 0;              // bytes of the messages sent since
        std::uint64_t wire_acked = 0;
        std::optional<Clock::time_point> wire_waiting_since;
    };

    Subscriber* find(int key);
    const Subscriber* find(int key) const;
    bool send(Subscriber& subscriber, const Waiting& waiting);
    bool send_to(Subscriber& subscriber, const std::string& topic, const Outgoing& message);
    // The topic `message` goes to this subscriber with; empty when it does not match.
    static std::string topic_for(const Subscriber& subscriber, const Outgoing& message);
    static void relength(Subscriber& subscriber);
    void deliver(Subscriber& subscriber, const OutgoingPtr& message, Clock::time_point now);
    void drop_text(std::deque<Waiting>& backlog, const Outgoing& message);
    bool drain(Subscriber& subscriber);
    void release_held(Subscriber& subscriber, Clock::time_point now);
    static void keep_text_within_limit(Subscriber& subscriber);
    static bool matches(const Subscriber& subscriber, const Outgoing& message);
    std::string new_suffix();

    Send send_;
    Note note_;
    Log log_;
    Acked acked_;
    Welcome welcome_;
    Written written_;
    std::vector<Subscriber> subscribers_;
    std::uint64_t topic_base_ = 0;
    std::uint64_t next_topic_ = 0;

    // Before the first subscription.
    bool holding_ = true;
    Clock::time_point hold_until_;
    std::deque<Waiting> held_;
    std::size_t held_stream_bytes_ = 0;
};

}  // namespace iopub
