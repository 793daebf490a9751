#include "kernel/request_server.h"

#include "kernel/control_channel.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "comm/comm_data.h"
#include "kernel/control_channel.h"
#include "protocol/json_to_r.h"
#include "protocol/r_to_json.h"

using nlohmann::json;

namespace {

// The iopub thread passes a fence as soon as what came before it is out; a
// thread that is gone or a front end that stalls must not hold R longer.
constexpr auto fence_bound = std::chrono::milliseconds(5000);

bool is_comm_request(const std::string& type) {
    return type == "comm_open" || type == "comm_close" || type == "comm_msg";
}

json request_record(const JMessage& request, int out_port, int err_port) {
    json record = request.body;
    if (is_comm_request(request.msg_type()) && record.contains("content")) {
        comm_content_for_r(record["content"]);
    }
    record["stream_out_port"] = out_port;
    record["stream_err_port"] = err_port;
    // R tells a request it cannot serve by what the peer sent, text or not.
    record["message_type"] = member_or_null(request.header(), "msg_type");
    return record;
}

}  // namespace

RequestServer::RequestServer(OutputPath& output, StreamPorts& streams, StopSignal& stop,
                             const SigningKey& key)
    : key_(key), output_(output), streams_(streams), stop_(stop) {}

SEXP RequestServer::receive(zmq::socket_t& socket) {
    zmq::multipart_t frames = recv_all(socket);
    std::string failure;
    JMessage request;
    try {
        request = JMessage::receive(frames, key_);
    } catch (undecodable_body& e) {
        request = std::move(e.message);
        failure = e.what();
    }
    // What follows the body is binary data (of comm messages) for R.
    for (; failure.empty() && !frames.empty(); frames.pop()) {
        request.buffers.emplace_back(frames.front().data<char>(), frames.front().size());
    }
    // Built and converted before the request becomes current, so a failure
    // (a header R cannot be given, say) changes nothing and publishes
    // nothing: a "busy" without its "idle" would leave front ends waiting.
    zmq::multipart_t busy = JMessage::reply(request, "status", {{"execution_state", "busy"}},
                                            json::object());
    SEXP converted = R_NilValue;
    if (failure.empty()) {
        try {
            converted = json_to_r(request_record(request, streams_.out_port(), streams_.err_port()));
        } catch (const std::exception& e) {
            failure = std::string("it cannot be given to R: ") + e.what();
        }
    }
    if (!failure.empty()) {
        // A request whose header reads is answered, with an error that says
        // why, so that its sender does not wait for ever. R gets the header
        // alone and the reason.
        JMessage header_only;
        header_only.body = {{"header", request.header()},
                            {"parent_header", json::object()},
                            {"metadata", json::object()},
                            {"content", json::object()}};
        json record = request_record(header_only, streams_.out_port(), streams_.err_port());
        const std::string type = request.msg_type().empty() ? "request" : request.msg_type();
        record["decode_error"] = "the " + type + " cannot be read: " + failure;
        converted = json_to_r(record);
    }
    Rcpp::Shield<SEXP> record(converted);
    const bool is_execute = request.msg_type() == "execute_request" && failure.empty();
    current_request_ = std::move(request);
    output_.begin_request(std::make_shared<const JMessage>(current_request_), is_execute,
                          std::move(busy));
    return record;
}

void RequestServer::hold() { held_.push_back(current_request_); }

void RequestServer::resume() {
    if (held_.empty()) throw std::runtime_error("no request is held");
    current_request_ = std::move(held_.back());
    held_.pop_back();
    output_.set_parent(std::make_shared<const JMessage>(current_request_),
                       current_request_.msg_type() == "execute_request");
}

void RequestServer::make_current(JMessage request) {
    const bool is_execute = request.msg_type() == "execute_request";
    current_request_ = std::move(request);
    output_.set_parent(std::make_shared<const JMessage>(current_request_), is_execute);
}

void RequestServer::post_handle(Rcpp::List reply, zmq::socket_t& socket,
                                bool through_control_thread) {
    // A peer's header may lack a text "msg_type"; such a request still gets
    // R's reply and its "idle".
    const std::string request_type = current_request_.msg_type();
    if (is_comm_request(request_type)) {
        idle();
        return;
    }
    json converted = r_to_json(reply);
    json content = converted["content"];
    const std::string reply_type = converted["msg_type"].get<std::string>();
    JMessage message = JMessage::answer(current_request_, reply_type, content, json::object());

    fence();
    if (through_control_thread) {
        send_to_control_thread(socket, std::move(message));
    } else {
        zmq::multipart_t frames = message.to_multipart_t();
        send_all(socket, frames);
    }
    if (request_type == "shutdown_request") {
        // The reply and the idle reach a front end that is still there
        // before the threads stop.
        idle();
        fence();
        // Nothing reads the pipes after the stop: R's last words go to the
        // launcher's descriptors again.
        output_.stop_capture();
        stop_.send();
        return;
    }
    idle();
}

void RequestServer::idle() const {
    iopub("status", {{"execution_state", "idle"}}, json::object());
}

void RequestServer::iopub(const std::string& msg_type, const json& content,
                          const json& metadata) const {
    publish(JMessage::reply(current_request_, msg_type, content, metadata));
}

void RequestServer::publish(zmq::multipart_t&& message) const {
    output_.publish(std::move(message));
}

void RequestServer::fence(bool received) {
    // After the stop nothing takes output any more.
    if (stop_.sent()) return;
    streams_.wait_for_marks(fence_bound);
    if (!output_.fence(fence_bound, received))
        output::write_log("[corvane] the output thread did not pass a fence within " +
                          std::to_string(fence_bound.count()) + " ms\n");
}

