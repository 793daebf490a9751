#include "kernel/publication_order.h"

#include <cstring>

namespace publication_order {

namespace {

// No identity of a Jupyter peer looks like this: ZeroMQ's own start with a
// zero byte, and front ends use printable session ids.
constexpr char magic[] = {'\xFF', 'c', 'v', 'k', 'o', 'r', 'd'};
constexpr std::size_t stamp_size = sizeof magic + 1 + sizeof(std::uint64_t);

bool known(char kind) {
    switch (static_cast<Kind>(kind)) {
        case Kind::publication:
        case Kind::fence:
        case Kind::output:
        case Kind::mark:
        case Kind::connected:
        case Kind::disconnected:
            return true;
    }
    return false;
}

}  // namespace

zmq::message_t make_stamp(Kind kind, std::uint64_t number) {
    zmq::message_t frame(stamp_size);
    char* data = static_cast<char*>(frame.data());
    std::memcpy(data, magic, sizeof magic);
    data[sizeof magic] = static_cast<char>(kind);
    std::memcpy(data + sizeof magic + 1, &number, sizeof number);
    return frame;
}

std::optional<Stamp> read_stamp(const zmq::message_t& frame) {
    if (frame.size() != stamp_size || std::memcmp(frame.data(), magic, sizeof magic) != 0)
        return std::nullopt;
    const char* data = static_cast<const char*>(frame.data());
    if (!known(data[sizeof magic])) return std::nullopt;
    Stamp stamp{static_cast<Kind>(data[sizeof magic]), 0};
    std::memcpy(&stamp.number, data + sizeof magic + 1, sizeof stamp.number);
    return stamp;
}

}  // namespace publication_order
