// The kernel's request-and-publishing side: the current request, the
// in-process publishers and the two output-stream threads.
#pragma once

#include <Rcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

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
    // Sends a built message on "inproc://pub" (R's thread only).
    void publish(zmq::multipart_t&& message) const;
    // One empty message on "inproc://sig": every poll loop ends.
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
    // For publications that must follow what R wrote before them (results,
    // plot pages): R closes its stream connections, then publishes.
    void flush_streams() { drain_streams(); }

private:
    std::thread stream_thread(zmq::context_t* context, socket_ptr stream_socket,
                              bool is_stdout);
    void stream_thread_body(zmq::context_t* context, socket_ptr stream_socket,
                            bool is_stdout);

    // The parent of stream messages as the stream threads see it: a copy
    // replaced whole under a lock when a new request becomes current.
    std::shared_ptr<const JMessage> stream_parent() const;
    // Asks both stream threads to forward everything written on connections
    // that R closed before this call, and waits (bounded) until they have.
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

    // PAIR sockets to the stream threads' drain channels.
    socket_ptr out_drain_;
    socket_ptr err_drain_;
    std::uint64_t drain_seq_ = 0;
    // Set by each stream thread when it holds no connection of R's and has
    // published all it received, so that a drain can be skipped: R waits for
    // a connection to be acknowledged before writing, and the flag is
    // cleared before that acknowledgement.
    std::atomic<bool> out_settled_{true};
    std::atomic<bool> err_settled_{true};

    std::thread out_thread_;
    std::thread err_thread_;
};
