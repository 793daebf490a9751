#include "kernel/iopub_tcp.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace iopub {

namespace {

bool read_info(int fd, tcp_info& info) {
    if (fd < 0) return false;
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    return size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
}

}  // namespace

std::uint64_t tcp_bytes_acked(int fd) {
    tcp_info info{};
    return read_info(fd, info) ? info.tcpi_bytes_acked : 0;
}

TcpWritten tcp_written(int fd) {
    TcpWritten result;
    tcp_info info{};
    if (!read_info(fd, info)) return result;
    int queued = 0;    // not acknowledged yet, sent or not
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return result;
    result.known = true;
    result.acked = info.tcpi_bytes_acked;
    result.written = info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued);
    result.all_sent = unsent == 0;
    return result;
}

}  // namespace iopub
