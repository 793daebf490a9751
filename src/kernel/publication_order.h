// The order of publications across the kernel's in-process channels.
//
// R's thread and the two stream threads publish on channels of their own, so
// the iopub thread cannot tell from arrival which of two messages on
// different channels was published first: when it falls behind, output that
// R wrote after a result can already be waiting when it takes the result.
// Each publication therefore goes out behind a stamp frame holding a number
// taken from one process-wide counter as it is sent. R publishes a result
// only after the stream threads have sent what was written before it, so
// causally earlier output always holds the smaller number. The iopub thread
// strips the stamp; front ends never see it.
#pragma once

#include <cstdint>
#include <optional>
#include <zmq.hpp>

namespace publication_order {

// A stamp frame with the next number.
zmq::message_t next_stamp();

// The number a stamp frame holds; nothing for any other frame.
std::optional<std::uint64_t> read_stamp(const zmq::message_t& frame);

}  // namespace publication_order
