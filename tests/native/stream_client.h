// What a test does in R's place on a stream port: a plain TCP client that
// writes the library's raw bytes (hello, marks) as R would.
#pragma once

#include <Rinternals.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

inline int connect_plain(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

inline std::string raw_text(SEXP raw) {
    return std::string(reinterpret_cast<const char*>(RAW(raw)), static_cast<std::size_t>(XLENGTH(raw)));
}

inline void write_all(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}
