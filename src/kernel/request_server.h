// The kernel's request-and-publishing side: the current request, the output
// path every publication takes (output_path.h) and the two stream ports.
#pragma once

#include <Rcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "kernel/output_path.h"
#include "kernel/socket_helpers.h"
#include "protocol/jmessage.h"

// Sends the stop signal until every thread in `threads` has ended, then joins
// them. A poll loop whose subscription has not reached the publisher yet
// misses a single signal, so one send is not enough right after start-up.
class RequestServer;
void stop_and_join(const RequestServer& server, const std::vector<std::thread*>& threads) noexcept;

class RequestServer {
public:
    // `reserved_ports` are the kernel's own ports from the connection file,
    // which the stream ports must not take (see stream_listener).
    RequestServer(zmq::context_t& context, const std::string& key,
                  const std::vector<int>& reserved_ports = {});
    // Stops and joins the stream threads if they still run and closes the
    // sockets with linger 0. Never throws.
    ~RequestServer();

    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    // sock_recv: receive, verify, make current, publish busy, return handle().
    SEXP receive(zmq::socket_t& socket);
    // The request record of the current request.
    SEXP handle() const;

    void post_handle(Rcpp::List reply, zmq::socket_t& socket);
    void idle() const;
    void iopub(const std::string& msg_type, const nlohmann::json& content,
               const nlohmann::json& metadata) const;
    // Queues a built message on the output path, after what R wrote before.
    void publish(zmq::multipart_t&& message) const;
    // One empty message on the stop-signal channel: every poll loop ends.
    void send_stop_signal() const noexcept;
    bool stopped() const { return stopped_; }

    const JMessage& current_request() const { return current_request_; }

    int out_port() const { return out_port_; }
    int err_port() const { return err_port_; }

    // The stream threads end on the stop signal; the kernel joins them in its
    // shutdown order.
    std::thread& out_thread() { return out_thread_; }
    std::thread& err_thread() { return err_thread_; }
    void close_publishers() noexcept;

    // The first bytes R writes on each stream connection: they prove that
    // the connection is the kernel's own (the secret never leaves this
    // process).
    std::string stream_hello() const;
    // Waits until everything published before is on the iopub socket: what
    // must hold before a reply or an input request, which travel on other
    // sockets. Bounded, so a lost iopub thread cannot stall R for ever.
    void fence();

    OutputPath& output() { return *output_; }

    // A new mark for a client of the stream ports to write before a reply
    // (see stream_protocol.h); the reply's fence waits for it on every
    // proven connection.
    std::string next_mark();

private:
    std::thread stream_thread(zmq::context_t* context, socket_ptr stream_socket,
                              bool is_stdout);
    void stream_thread_body(zmq::context_t* context, socket_ptr stream_socket,
                            bool is_stdout);

    JMessage current_request_;
    zmq::context_t* context_;
    std::string key_;
    std::string stream_secret_;
    std::unique_ptr<OutputPath> output_;
    socket_ptr sig_socket_;
    socket_ptr out_stream_socket_;
    socket_ptr err_stream_socket_;
    int out_port_ = 0;
    int err_port_ = 0;

    bool stopped_ = false;

    // Marks of the stream ports' proven clients.
    void mark_reached(int stream, std::uint64_t number);
    void wait_for_marks(std::chrono::milliseconds bound);
    std::mutex marks_mutex_;
    std::condition_variable marks_changed_;
    std::uint64_t issued_marks_ = 0;
    std::uint64_t reached_marks_[2] = {0, 0};
    int proven_peers_[2] = {0, 0};

    std::thread out_thread_;
    std::thread err_thread_;
};
