// The two stream ports: loopback TCP ports that take raw output bytes, each
// served by a thread of its own. What a client that proves itself with the
// hello writes becomes stream text on the output path (see output_path.h and
// stream_protocol.h). The kernel's own R no longer writes here; its sinks
// point at the library's connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "kernel/socket_helpers.h"
#include "kernel/stop_signal.h"
#include "kernel/threads.h"

class OutputPath;

class StreamPorts {
public:
    // Binds both ports on loopback, never on one of `reserved_ports` (the
    // kernel's own ports from the connection file, see stream_listener),
    // and starts their threads, which write to `path` until `stop` is sent.
    // `path` must outlive this.
    StreamPorts(zmq::context_t& context, StopSignal& stop, OutputPath& path,
                const std::vector<int>& reserved_ports = {});
    // Sends the stop signal (once for the whole context) and joins both
    // threads.
    ~StreamPorts();

    StreamPorts(const StreamPorts&) = delete;
    StreamPorts& operator=(const StreamPorts&) = delete;

    int out_port() const { return ports_[0]; }
    int err_port() const { return ports_[1]; }

    // The first bytes R writes on each connection: they prove that the
    // connection is the kernel's own (the secret never leaves this process).
    std::string hello() const;

    // A new mark for a client to write before a reply; wait_for_marks waits
    // until every proven connection has passed the last one issued, or
    // `bound` has passed.
    std::string next_mark();
    void wait_for_marks(std::chrono::milliseconds bound);

private:
    void run(int stream);
    void mark_reached(int stream, std::uint64_t number);
    void peer_proven(int stream);
    void peer_left(int stream);

    zmq::context_t& context_;
    StopSignal& stop_;
    OutputPath& path_;
    const std::string secret_;
    // Index 0 is stdout, 1 stderr (publication_order's stream numbers).
    socket_ptr listeners_[2];  // each its thread's alone once it runs
    int ports_[2] = {0, 0};

    // Marks of the ports' proven clients, shared by both threads and R's.
    std::mutex marks_mutex_;
    std::condition_variable marks_changed_;
    std::uint64_t issued_marks_ = 0;
    std::uint64_t reached_marks_[2] = {0, 0};
    int proven_peers_[2] = {0, 0};

    JoiningThread threads_[2];
};
