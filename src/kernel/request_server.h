// The kernel's request-and-publishing side: the current request, the
// in-process publishers and the two output-stream threads.
#pragma once

#include <Rcpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "kernel/socket_helpers.h"
#include "protocol/jmessage.h"

class RequestServer {
public:
    RequestServer(zmq::context_t& context, const std::string& key);
    // Joins the stream threads (after a stop signal) and closes the
    // publishers with linger 0. Never throws.
    ~RequestServer();

    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    // sock_recv: receive, verify, make current, publish busy.
    SEXP receive(zmq::socket_t& socket);
    // The request record of the current request.
    SEXP handle() const;

    void post_handle(Rcpp::List reply, zmq::socket_t& socket);
    void idle() const;
    void iopub(const std::string& msg_type, const nlohmann::json& content,
               const nlohmann::json& metadata) const;
    // Sends a built message on "inproc://pub" (R's thread only).
    void publish(zmq::multipart_t&& message) const;
    // One empty message on "inproc://sig": every poll loop ends.
    void send_stop_signal() const;
    bool stopped() const { return stopped_; }

    const JMessage& current_request() const { return current_request_; }

    int out_port() const { return out_port_; }
    int err_port() const { return err_port_; }

    // Joins the two stream threads (they end on the stop signal).
    void join_stream_threads() noexcept;
    void close_publishers() noexcept;

private:
    friend class StreamThread;

    // The parent of stream messages, read by the stream threads: a published
    // copy, replaced whole under a lock, so a reader never sees a request
    // half-written.
    std::shared_ptr<const JMessage> stream_parent() const;
    // Asks both stream threads to forward everything written before this
    // call, and waits (bounded) until they have.
    void drain_streams();

    JMessage current_request_;
    zmq::context_t* context_;
    std::string key_;
    socket_ptr pub_socket_;
    socket_ptr sig_socket_;
    socket_ptr out_stream_socket_;
    socket_ptr err_stream_socket_;
    int out_port_ = 0;
    int err_port_ = 0;

    mutable std::mutex parent_mutex_;
    std::shared_ptr<const JMessage> parent_;
    bool stopped_ = false;

    socket_ptr out_drain_;  // PAIR to the stdout thread
    socket_ptr err_drain_;  // PAIR to the stderr thread
    std::uint64_t drain_seq_ = 0;

    std::thread out_thread_;
    std::thread err_thread_;
};
