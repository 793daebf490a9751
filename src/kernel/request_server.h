// The kernel's intake and reply: the current request, and the publications
// made on its behalf, which take the output path (output_path.h).
#pragma once

#include <Rcpp.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "kernel/output_path.h"
#include "kernel/socket_helpers.h"
#include "kernel/stop_signal.h"
#include "kernel/stream_ports.h"
#include "protocol/jmessage.h"

class RequestServer {
public:
    // `output`, `streams` and `stop` must outlive the server.
    RequestServer(OutputPath& output, StreamPorts& streams, StopSignal& stop,
                  const SigningKey& key);

    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    // sock_recv: receive, verify, make current, publish busy, return the
    // request record.
    SEXP receive(zmq::socket_t& socket);

    // R's reply to the current request, on `socket`: the control thread's
    // pair when `through_control_thread`, which forwards it.
    void post_handle(Rcpp::List reply, zmq::socket_t& socket, bool through_control_thread = false);
    void idle() const;
    void iopub(const std::string& msg_type, const nlohmann::json& content,
               const nlohmann::json& metadata) const;
    // Queues a built message on the output path, after what R wrote before.
    void publish(zmq::multipart_t&& message) const;

    const JMessage& current_request() const { return current_request_; }
    // Makes a request received earlier current again (its "busy" went out
    // when it was received): what R writes and publishes, and the reply,
    // are its own from now on.
    void make_current(JMessage request);

    // A request served while another waits (a debug request while a cell
    // is stopped): hold() keeps the current request, resume() makes it
    // current again, with no second "busy", so that the cell's output, its
    // input requests and its reply name the cell again.
    void hold();
    void resume();

    // Waits until everything published before has left the kernel for every
    // reader (OutputPath::fence): what must hold before a reply or an input
    // request, which travel on other sockets. With `received`, until the
    // readers' systems have it (before an input request). Bounded, so a lost
    // iopub thread cannot stall R for ever; a fence that gives up is logged.
    void fence(bool received = false);

private:
    JMessage current_request_;
    std::vector<JMessage> held_;
    SigningKey key_;
    OutputPath& output_;
    StreamPorts& streams_;
    StopSignal& stop_;
};
