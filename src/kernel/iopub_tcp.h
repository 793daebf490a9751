// What the system knows of one iopub connection: the output thread asks it
// of a subscriber's descriptor (ZeroMQ names it with each subscription).
// The descriptor belongs to ZeroMQ's I/O thread; these only read its state,
// and a descriptor that is not (or no longer) a TCP connection reads as
// unknown.
#pragma once

#include <cstdint>

namespace iopub {

// Bytes the peer has acknowledged on connection `fd`; 0 when unknown.
std::uint64_t tcp_bytes_acked(int fd);

struct TcpWritten {
    bool known = false;
    std::uint64_t written = 0;  // bytes ZeroMQ has written into the connection
    std::uint64_t acked = 0;    // of them, acknowledged by the peer
    bool all_sent = false;      // none of them still waits in the kernel's queue
};
TcpWritten tcp_written(int fd);

}  // namespace iopub
