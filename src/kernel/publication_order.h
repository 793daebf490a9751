// The ordering rule of the output path, without threads (see output_path.h
// for the whole protocol).
//
// Two inputs arrive at the output thread, each in its own order:
//   entries   what R's thread (or a stream port) queued, in program order:
//             text, publications, parent changes, fences. Each carries its
//             position: how many bytes each capture pipe had received when
//             it was queued.
//   captured  the bytes read from the capture pipes (descriptors 1 and 2),
//             in pipe order.
// A captured byte at pipe offset k goes out before every entry whose
// position on that pipe is beyond k, and after every other. The Sequencer
// applies the rule; whoever feeds it must queue an entry only after
// reading every captured byte that was read before the entry was taken (the
// output thread reads the pipes, then takes the queue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

class JMessage;

namespace publication_order {

enum Stream : int { out = 0, err = 1 };

struct Position {
    std::uint64_t bytes[2] = {0, 0};
    bool operator==(const Position& other) const {
        return bytes[0] == other.bytes[0] && bytes[1] == other.bytes[1];
    }
};

struct Entry {
    enum class Kind { text, publication, parent, fence };
    Kind kind = Kind::text;
    Position position;
    int stream = out;                           // text
    std::string text;                           // text, raw bytes
    zmq::multipart_t frames;                    // publication
    std::shared_ptr<const JMessage> parent;     // parent: the request now current
    bool parent_is_execute = false;             // parent
    std::uint64_t fence = 0;                    // fence: its number
    bool fence_received = false;                // fence: the peers must have it
};

// Receives what may go out, in the order it must go out.
class Emitter {
public:
    virtual ~Emitter() = default;
    // Bytes of a capture pipe (captured) or queued text (not captured).
    virtual void text(int stream, bool captured, const char* data, std::size_t size) = 0;
    virtual void entry(Entry&& entry) = 0;  // every kind but text
};

class Sequencer {
public:
    void queued(Entry&& entry) { entries_.push_back(std::move(entry)); }
    void captured(int stream, const char* data, std::size_t size) {
        buffered_[stream].append(data, size);
    }
    // Emits all that may go now: entries whose captured bytes before them
    // are out, and, once no entry waits, every captured byte read so far.
    void drain(Emitter& to);
    // The first entry waits for captured bytes not read yet.
    bool waiting() const { return !entries_.empty(); }

private:
    void emit_captured(Emitter& to, int stream, std::uint64_t up_to);

    std::deque<Entry> entries_;
    std::string buffered_[2];         // captured, not yet out
    std::uint64_t emitted_[2] = {0, 0};  // captured bytes out, per pipe
};

}  // namespace publication_order
