#include "kernel/publication_order.h"

#include <atomic>
#include <cstring>

namespace publication_order {

namespace {

// No identity of a Jupyter peer looks like this: ZeroMQ's own start with a
// zero byte, and front ends use printable session ids.
constexpr char magic[] = {'\xFF', 'c', 'v', 'k', 's', 'e', 'q', '\0'};
constexpr std::size_t stamp_size = sizeof magic + sizeof(std::uint64_t);

std::atomic<std::uint64_t> counter{0};

}  // namespace

zmq::message_t next_stamp() {
    const std::uint64_t number = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    zmq::message_t frame(stamp_size);
    std::memcpy(frame.data(), magic, sizeof magic);
    std::memcpy(static_cast<char*>(frame.data()) + sizeof magic, &number, sizeof number);
    return frame;
}

std::optional<std::uint64_t> read_stamp(const zmq::message_t& frame) {
    if (frame.size() != stamp_size || std::memcmp(frame.data(), magic, sizeof magic) != 0)
        return std::nullopt;
    std::uint64_t number;
    std::memcpy(&number, static_cast<const char*>(frame.data()) + sizeof magic, sizeof number);
    return number;
}

}  // namespace publication_order
