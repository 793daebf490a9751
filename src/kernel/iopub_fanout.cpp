#include "kernel/iopub_fanout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace iopub {

namespace {

// How soon a backlog is tried again: a reader soon, a stalled one now and then.
constexpr auto retry_reading = std::chrono::milliseconds(2);
constexpr auto retry_stalled = std::chrono::milliseconds(100);
// What a connection must acknowledge, beyond what it had when its backlog
// began, to count as one that reads.
constexpr std::uint64_t proving_bytes = 1u << 20;

}  // namespace

OutgoingPtr make_outgoing(zmq::multipart_t&& frames, bool is_stream,
                          std::shared_ptr<const JMessage> parent, std::size_t text_bytes) {
    auto message = std::make_shared<Outgoing>();
    for (const auto& frame : frames) message->bytes += frame.size();
    message->frames = std::move(frames);
    message->is_stream = is_stream;
    message->text_bytes = text_bytes;
    message->parent = std::move(parent);
    return message;
}

Fanout::Fanout(Send send, Note note, Clock::time_point hold_until, Log log)
    : send_(std::move(send)), note_(std::move(note)), log_(std::move(log)), hold_until_(hold_until) {
    // Topics a peer cannot guess: another subscriber could otherwise choose
    // a prefix that makes its topic begin with someone else's.
    std::random_device random;
    topic_base_ = (static_cast<std::uint64_t>(random()) << 32) ^ random();
}

Fanout::Subscriber* Fanout::find(int key) {
    for (auto& subscriber : subscribers_)
        if (subscriber.key == key) return &subscriber;
    return nullptr;
}

const Fanout::Subscriber* Fanout::find(int key) const {
    return const_cast<Fanout*>(this)->find(key);
}

std::string Fanout::new_suffix() {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "cvk.%016llx",
                  static_cast<unsigned long long>(topic_base_ + next_topic_++));
    return suffix;
}

void Fanout::relength(Subscriber& s) {
    s.lengths.clear();
    for (const auto& prefix : s.prefixes) s.lengths.push_back(prefix.size());
    std::sort(s.lengths.begin(), s.lengths.end());
    s.lengths.erase(std::unique(s.lengths.begin(), s.lengths.end()), s.lengths.end());
}

std::string Fanout::subscribe(int key, const std::string& prefix, Clock::time_point now) {
    Subscriber* s = find(key);
    if (!s) {
        Subscriber subscriber;
        subscriber.key = key;
        subscriber.suffix = new_suffix();
        subscriber.last_progress = now;
        if (written_ && key >= 0) {
            // Nothing has been sent to it yet: what its connection holds
            // is ZeroMQ's greeting.
            const TcpWritten wire = written_(key);
            subscriber.wire_known = wire.known;
            subscriber.wire_base = wire.written;
            subscriber.wire_acked = wire.acked;
        }
        subscribers_.push_back(std::move(subscriber));
        s = &subscribers_.back();
    } else if (s->prefixes.count(prefix)) {
        // Connections whose descriptor is not known share one entry: each
        // of them must be given the topic.
        return key < 0 ? prefix + s->suffix : std::string();
    }
    if (prefix.size() > max_prefix_bytes || s->prefixes.size() >= max_prefixes) {
        if (!s->over_bounds_noted && log_)
            log_("An iopub subscriber's subscriptions beyond " + std::to_string(max_prefixes) +
                 " prefixes of up to " + std::to_string(max_prefix_bytes) +
                 " bytes are ignored");
        s->over_bounds_noted = true;
        if (s->prefixes.empty()) left(key);
        return {};
    }
    s->prefixes.insert(prefix);
    relength(*s);
    const std::string topic = prefix + s->suffix;
    if (welcome_) {
        if (OutgoingPtr welcome = welcome_(prefix)) {
            Waiting waiting{std::move(welcome), nullptr, 0, false, topic};
            s->backlog.push_back(std::move(waiting));
        }
    }
    if (holding_) release_held(*s, now);
    return topic;
}

std::string Fanout::unsubscribe(int key, const std::string& prefix) {
    Subscriber* subscriber = find(key);
    if (!subscriber || !subscriber->prefixes.erase(prefix)) return {};
    relength(*subscriber);
    std::string topic = prefix + subscriber->suffix;
    if (subscriber->prefixes.empty()) left(key);
    return topic;
}

void Fanout::left(int key) {
    subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                      [key](const Subscriber& s) { return s.key == key; }),
                       subscribers_.end());
}

std::string Fanout::topic_for(const Subscriber& s, const Outgoing& message) {
    if (message.frames.empty()) return {};
    const auto& first = message.frames[0];
    const char* data = first.data<char>();
    for (std::size_t length : s.lengths) {
        if (length > first.size()) break;
        std::string prefix(data, length);
        if (s.prefixes.count(prefix)) return prefix + s.suffix;
    }
    return {};
}

bool Fanout::matches(const Subscriber& subscriber, const Outgoing& message) {
    return !topic_for(subscriber, message).empty();
}

bool Fanout::send(Subscriber& s, const Waiting& waiting) {
    if (!waiting.topic.empty()) return send_to(s, waiting.topic, *waiting.message);
    const std::string topic = topic_for(s, *waiting.message);
    // A prefix dropped since the message waited: it is no longer wanted.
    if (topic.empty()) return true;
    return send_to(s, topic, *waiting.message);
}

namespace {

// A frame on the wire (ZMTP 3): a flags byte, its size in one byte or eight,
// its bytes.
std::uint64_t wire_bytes(std::size_t size) { return 1 + (size > 255 ? 8 : 1) + size; }

}  // namespace

bool Fanout::send_to(Subscriber& s, const std::string& topic, const Outgoing& message) {
    if (!send_(topic, message)) return false;
    if (s.wire_known) {
        std::uint64_t bytes = wire_bytes(topic.size());
        for (const auto& frame : message.frames) bytes += wire_bytes(frame.size());
        s.wire_sent += bytes;
    }
    return true;
}

bool Fanout::delivered(Clock::time_point now, bool received) {
    bool all = true;
    for (auto& s : subscribers_) {
        if (s.stalled || s.given_up) continue;
        bool waiting = !s.backlog.empty();
        if (s.wire_known && written_) {
            const TcpWritten wire = written_(s.key);
            if (wire.known) {
                const std::uint64_t sent = s.wire_base + s.wire_sent;
                waiting = waiting || wire.written < sent || !wire.all_sent ||
                          (received && wire.acked < sent);
                if (wire.acked != s.wire_acked) {
                    s.wire_acked = wire.acked;
                    if (s.wire_waiting_since) s.wire_waiting_since = now;
                }
            }
        }
        if (!waiting) {
            s.wire_waiting_since.reset();
            continue;
        }
        if (!s.wire_waiting_since) s.wire_waiting_since = now;
        if (now - *s.wire_waiting_since < stall_timeout) all = false;
    }
    return all;
}

// Left-out text is counted in the note at the end of the backlog, or in a
// new one there: the note then stands where the text would have been.
void Fanout::drop_text(std::deque<Waiting>& backlog, const Outgoing& message) {
    if (!backlog.empty() && !backlog.back().message && backlog.back().parent == message.parent) {
        backlog.back().dropped += message.text_bytes;
        return;
    }
    Waiting note;
    note.parent = message.parent;
    note.dropped = message.text_bytes;
    backlog.push_back(std::move(note));
}

void Fanout::publish(const OutgoingPtr& message, Clock::time_point now) {
    if (!message || message->frames.empty()) return;
    if (subscribers_.empty()) {
        if (!holding_) return;
        if (message->is_stream && held_stream_bytes_ >= held_stream_limit) {
            drop_text(held_, *message);
            return;
        }
        if (message->is_stream) held_stream_bytes_ += message->bytes;
        held_.push_back(Waiting{message, nullptr, 0, false});
        return;
    }
    for (auto& subscriber : subscribers_) deliver(subscriber, message, now);
}

void Fanout::deliver(Subscriber& s, const OutgoingPtr& message, Clock::time_point now) {
    const std::string topic = topic_for(s, *message);
    if (topic.empty()) return;
    if (s.given_up) {
        // Nothing is kept for it; what it takes at once it gets, and from
        // then on it is a subscriber like any other.
        if (s.backlog.empty() && send_to(s, topic, *message)) {
            s.given_up = false;
            s.stalled = false;
            s.last_progress = now;
        } else if (message->is_stream) {
            drop_text(s.backlog, *message);
        }
        return;
    }
    if (s.backlog.empty()) {
        if (send_to(s, topic, *message)) {
            s.last_progress = now;
            s.stalled = false;
            return;
        }
        s.last_progress = now;  // the wait starts here
    }
    if (s.stalled) {
        if (message->is_stream && s.stream_bytes + message->bytes > stalled_stream_limit) {
            drop_text(s.backlog, *message);
            return;
        }
        if (!message->is_stream && s.other_bytes + message->bytes > stalled_other_limit) {
            // Its text is counted for the note it may yet read.
            std::deque<Waiting> notes;
            for (auto& waiting : s.backlog) {
                if (!waiting.message) {
                    notes.push_back(std::move(waiting));
                } else if (waiting.message->is_stream) {
                    drop_text(notes, *waiting.message);
                }
            }
            s.backlog.swap(notes);
            s.stream_bytes = s.other_bytes = 0;
            s.given_up = true;
            if (log_) log_("An iopub subscriber that reads nothing is given up: its messages are dropped until it reads again");
            return;
        }
    }
    if (message->is_stream)
        s.stream_bytes += message->bytes;
    else
        s.other_bytes += message->bytes;
    s.backlog.push_back(Waiting{message, nullptr, 0, true});
}

bool Fanout::drain(Subscriber& s) {
    bool progress = false;
    while (!s.backlog.empty()) {
        Waiting& front = s.backlog.front();
        if (!front.message) {
            OutgoingPtr note = front.parent ? note_(front.parent, front.dropped) : nullptr;
            if (!note) {
                s.backlog.pop_front();
                continue;
            }
            front.message = std::move(note);
            front.parent.reset();
            front.dropped = 0;
        }
        if (!send(s, front)) break;
        if (front.counted) {
            if (front.message->is_stream)
                s.stream_bytes -= front.message->bytes;
            else
                s.other_bytes -= front.message->bytes;
        }
        s.backlog.pop_front();
        progress = true;
    }
    return progress;
}

// A subscriber that stalls may hold more text than a stalled one keeps (what
// R queued while it was still read): the newest is left out, each piece
// noted where it stood.
void Fanout::keep_text_within_limit(Subscriber& s) {
    for (auto it = s.backlog.rbegin(); it != s.backlog.rend() && s.stream_bytes > stalled_stream_limit; ++it) {
        if (!it->message || !it->message->is_stream || !it->counted) continue;
        s.stream_bytes -= it->message->bytes;
        it->parent = it->message->parent;
        it->dropped = it->message->text_bytes;
        it->message.reset();
        it->counted = false;
    }
    std::deque<Waiting> kept;
    for (auto& waiting : s.backlog) {
        if (!waiting.message && !kept.empty() && !kept.back().message &&
            kept.back().parent == waiting.parent) {
            kept.back().dropped += waiting.dropped;
        } else {
            kept.push_back(std::move(waiting));
        }
    }
    s.backlog.swap(kept);
}

void Fanout::release_held(Subscriber& s, Clock::time_point now) {
    holding_ = false;
    std::deque<Waiting> held;
    held.swap(held_);
    held_stream_bytes_ = 0;
    for (auto& waiting : held) {
        if (waiting.message && !matches(s, *waiting.message)) continue;
        if (waiting.message) {
            waiting.counted = true;
            if (waiting.message->is_stream)
                s.stream_bytes += waiting.message->bytes;
            else
                s.other_bytes += waiting.message->bytes;
        }
        s.backlog.push_back(std::move(waiting));
    }
    s.last_progress = now;
}

void Fanout::pump(Clock::time_point now) {
    if (holding_ && subscribers_.empty() && now >= hold_until_) {
        // Nobody came: nothing is kept from now on.
        holding_ = false;
        held_.clear();
        held_stream_bytes_ = 0;
    }
    for (auto& s : subscribers_) {
        if (s.backlog.empty()) {
            s.last_progress = now;
            s.stalled = false;
            s.acked = s.acked_base = 0;
            continue;
        }
        bool moved = drain(s);
        bool proven = moved;
        if (acked_ && !s.backlog.empty()) {
            // Its connection took more: it reads, though ZeroMQ frees room
            // in its queue only in steps. What was on its way when the
            // backlog began (a few segments) proves nothing yet.
            const std::uint64_t acked = acked_(s.key);
            if (s.acked_base == 0) s.acked_base = acked;
            if (acked != s.acked) {
                moved = moved || s.acked != 0;
                s.acked = acked;
            }
            proven = proven || acked - s.acked_base >= proving_bytes;
        }
        if (proven) s.proven = true;
        if (moved) {
            s.last_progress = now;
            s.stalled = false;
            if (s.backlog.empty()) s.given_up = false;
        } else if (!s.stalled && !s.given_up && now - s.last_progress >= stall_timeout) {
            s.stalled = true;
            keep_text_within_limit(s);
        }
    }
}

bool Fanout::pausing() const {
    for (const auto& s : subscribers_) {
        if (s.proven && !s.stalled && !s.given_up && s.stream_bytes + s.other_bytes >= pause_limit)
            return true;
    }
    return false;
}

bool Fanout::idle() const {
    if (!held_.empty()) return false;
    for (const auto& s : subscribers_)
        if (!s.backlog.empty()) return false;
    return true;
}

std::size_t Fanout::waiting_bytes() const {
    std::size_t bytes = 0;
    for (const auto& waiting : held_)
        if (waiting.message) bytes += waiting.message->bytes;
    for (const auto& s : subscribers_) bytes += s.stream_bytes + s.other_bytes;
    return bytes;
}

std::optional<Clock::time_point> Fanout::next_pump(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    auto limit = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    if (holding_ && subscribers_.empty() && !held_.empty()) limit(hold_until_);
    for (const auto& s : subscribers_) {
        if (s.backlog.empty()) continue;
        limit(now + (s.stalled || s.given_up ? Clock::duration(retry_stalled) : Clock::duration(retry_reading)));
    }
    return next;
}

Fanout::State Fanout::state(int key) const {
    State state;
    const Subscriber* s = find(key);
    if (!s) return state;
    state.present = true;
    state.waiting = s->backlog.size();
    state.stream_bytes = s->stream_bytes;
    state.other_bytes = s->other_bytes;
    for (const auto& waiting : s->backlog)
        if (!waiting.message) state.dropped += waiting.dropped;
    state.stalled = s->stalled;
    state.given_up = s->given_up;
    state.proven = s->proven;
    return state;
}

}  // namespace iopub
