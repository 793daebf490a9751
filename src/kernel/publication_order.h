// How the kernel's threads keep what R writes and what R publishes in the
// order R made them.
//
// R writes its output to the two stream ports and publishes everything else
// on "inproc://pub", so the iopub thread receives the two on different roads
// and cannot tell from arrival which came first. R therefore writes a mark,
// a number from one counter, on both stream connections just before each
// publication that must follow its output, and the publication carries the
// number of the last mark issued (its barrier). The stream threads tag each
// chunk of output with the last mark seen before it on its connection (its
// epoch) and report every mark they reach. The iopub thread sends a
// publication once each connected stream has reached its barrier, and output
// ahead of a waiting publication only when its epoch is below that barrier.
// No thread waits for another to do this; R waits only before a reply, for
// the fence that follows everything it published (see RequestServer::fence).
//
// Every in-process message starts with a stamp frame naming its kind and
// number; the iopub thread strips it, front ends never see it.
#pragma once

#include <cstdint>
#include <optional>
#include <zmq.hpp>

namespace publication_order {

enum class Kind : char {
    publication = 'P',   // R's message; number: its barrier
    fence = 'F',         // R waits until everything up to the barrier is out
    output = 'O',        // a stream message; number: its epoch
    mark = 'M',          // a stream reached this mark
    connected = 'C',     // R's connection is heard; number: marks issued before it
    disconnected = 'D',  // R's connection is gone
};

struct Stamp {
    Kind kind;
    std::uint64_t number;
};

zmq::message_t make_stamp(Kind kind, std::uint64_t number);

// The stamp a frame holds; nothing for any other frame.
std::optional<Stamp> read_stamp(const zmq::message_t& frame);

}  // namespace publication_order
