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

    // The first bytes R writes on each stream connection: they prove that
    // the connection is the kernel's own (the secret never leaves this
    // process).
    std::string stream_hello() const;
    // A new mark for R to write on both stream connections before a
    // publication that must follow its output (see publication_order.h).
    std::string next_mark();
    // Waits until everything R published before, and the output it wrote
    // before its last mark, has gone out to the front ends: what must hold
    // before a reply, which travels on another socket. Bounded, so a lost
    // iopub thread cannot stall R for ever. Skipped when no mark was issued
    // since the last fence, unless `always`.
    void fence(bool always = false);
    // Set once the iopub thread runs: before that nothing would answer a
    // fence.
    void set_forwarding(bool on) { forwarding_ = on; }

private:
    std::thread stream_thread(zmq::context_t* context, socket_ptr stream_socket,
                              bool is_stdout);
    void stream_thread_body(zmq::context_t* context, socket_ptr stream_socket,
                            bool is_stdout);

    // The parent of stream messages as the stream threads see it: a copy
    // replaced whole under a lock when a new request becomes current.
    std::shared_ptr<const JMessage> stream_parent() const;

    JMessage current_request_;
    zmq::context_t* context_;
    std::string key_;
    std::string stream_secret_;
    socket_ptr pub_socket_;
    socket_ptr sig_socket_;
    socket_ptr fence_socket_;
    socket_ptr out_stream_socket_;
    socket_ptr err_stream_socket_;
    int out_port_ = 0;
    int err_port_ = 0;

    mutable std::mutex parent_mutex_;
    std::shared_ptr<const JMessage> parent_;
    bool stopped_ = false;
    bool forwarding_ = false;

    // Marks issued to R; the stream threads read it when R's connection is
    // first heard, as no earlier mark can arrive on it.
    std::atomic<std::uint64_t> issued_marks_{0};
    std::uint64_t fenced_marks_ = 0;
    std::uint64_t fences_ = 0;

    std::thread out_thread_;
    std::thread err_thread_;
};
