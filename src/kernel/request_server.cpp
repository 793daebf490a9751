#include "kernel/request_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include "kernel/channels.h"
#include "kernel/stream_protocol.h"
#include "kernel/threads.h"
#include "protocol/json_to_r.h"
#include "protocol/r_to_json.h"

using nlohmann::json;

namespace {

// The iopub thread passes a fence as soon as what came before it is out; a
// thread that is gone or a front end that stalls must not hold R longer.
constexpr auto fence_bound = std::chrono::milliseconds(5000);

// 32 bytes from the system's random source, as hexadecimal text.
std::string random_secret() {
    std::random_device source;
    static const char digits[] = "0123456789abcdef";
    std::string secret;
    for (int i = 0; i < 8; ++i) {
        std::uint32_t word = source();
        for (int j = 0; j < 8; ++j, word >>= 4) secret.push_back(digits[word & 0xF]);
    }
    return secret;
}

bool is_comm_request(const std::string& type) {
    return type == "comm_open" || type == "comm_close" || type == "comm_msg";
}

// The header's "msg_type" member, or null when the body, the header or the
// member is absent (a const lookup must not touch what is not there).
json header_msg_type(const json& body) {
    if (!body.is_object()) return nullptr;
    auto header = body.find("header");
    if (header == body.end() || !header->is_object()) return nullptr;
    auto type = header->find("msg_type");
    return type == header->end() ? json(nullptr) : *type;
}

json request_record(const JMessage& request, int out_port, int err_port) {
    json record = request.body;
    record["stream_out_port"] = out_port;
    record["stream_err_port"] = err_port;
    record["message_type"] = header_msg_type(request.body);
    return record;
}

// A STREAM socket on a loopback port the system chooses, never one of
// `reserved`: front ends pick the kernel's ports by binding port 0 and
// releasing it, so the system readily hands those same ports out again, and
// the kernel's later bind of its shell or heartbeat port would then fail.
socket_ptr stream_listener(zmq::context_t& context, const std::vector<int>& reserved, int& port) {
    socket_ptr socket = listen_on(context, "tcp://127.0.0.1:*", zmq::socket_type::stream, false);
    std::vector<std::string> refused;
    for (int attempt = 0; attempt < 32; ++attempt) {
        port = bound_port(*socket);
        if (std::find(reserved.begin(), reserved.end(), port) == reserved.end()) break;
        // Keep the refused port bound while choosing again, so it is not
        // offered a second time.
        refused.push_back(socket->get(zmq::sockopt::last_endpoint));
        socket->bind("tcp://127.0.0.1:*");
    }
    for (const std::string& endpoint : refused) socket->unbind(endpoint);
    return socket;
}

}  // namespace

void stop_and_join(const RequestServer& server, const std::vector<std::thread*>& threads) noexcept {
    using namespace std::chrono_literals;
    auto all_ended = [&] {
        for (std::thread* t : threads) {
            if (!wait_for_thread_end(*t, 20ms)) return false;
        }
        return true;
    };
    // About ten seconds of resending; a loop that has subscribed ends on the
    // first signal, so this only repeats right after start-up.
    for (int attempt = 0; attempt < 500; ++attempt) {
        server.send_stop_signal();
        if (all_ended()) break;
    }
    for (std::thread* t : threads) join_thread(*t);
}

RequestServer::RequestServer(zmq::context_t& context, const std::string& key,
                             const std::vector<int>& reserved_ports)
    : context_(&context), key_(key), stream_secret_(random_secret()) {
    try {
        output_ = std::make_unique<OutputPath>(context);
        sig_socket_ = listen_on(context, channels::stop_signal, zmq::socket_type::pub, false);
        // R connects from this machine; nothing else may write into the
        // notebook's output, so the ports listen on loopback only.
        out_stream_socket_ = stream_listener(context, reserved_ports, out_port_);
        err_stream_socket_ = stream_listener(context, reserved_ports, err_port_);
        out_thread_ = stream_thread(context_, std::move(out_stream_socket_), true);
        err_thread_ = stream_thread(context_, std::move(err_stream_socket_), false);
    } catch (...) {
        stop_and_join(*this, {&err_thread_, &out_thread_});
        close_now(out_stream_socket_);
        close_now(err_stream_socket_);
        close_publishers();
        throw;
    }
}

RequestServer::~RequestServer() {
    stop_and_join(*this, {&err_thread_, &out_thread_});
    close_publishers();
}

void RequestServer::close_publishers() noexcept {
    close_now(sig_socket_);
    if (output_) output_->stop_capture();
}

SEXP RequestServer::receive(zmq::socket_t& socket) {
    zmq::multipart_t frames = recv_all(socket);
    JMessage request = JMessage::receive(frames, key_);
    // What follows the body is binary data (of comm messages) for R.
    for (; !frames.empty(); frames.pop()) {
        request.buffers.emplace_back(frames.front().data<char>(), frames.front().size());
    }
    // Built and converted before the request becomes current, so a failure
    // (content R cannot be given, say) changes nothing and publishes nothing:
    // a "busy" without its "idle" would leave front ends waiting.
    zmq::multipart_t busy = JMessage::reply(request, "status", {{"execution_state", "busy"}},
                                            json::object());
    Rcpp::Shield<SEXP> record(json_to_r(request_record(request, out_port_, err_port_)));
    const json type = header_msg_type(request.body);
    current_request_ = std::move(request);
    output_->begin_request(std::make_shared<const JMessage>(current_request_),
                           type == "execute_request", std::move(busy));
    return record;
}

SEXP RequestServer::handle() const {
    return json_to_r(request_record(current_request_, out_port_, err_port_));
}

void RequestServer::post_handle(Rcpp::List reply, zmq::socket_t& socket) {
    // A peer's header may lack a text "msg_type"; such a request still gets
    // R's reply and its "idle".
    const json type = header_msg_type(current_request_.body);
    const std::string request_type = type.is_string() ? type.get<std::string>() : std::string();
    if (is_comm_request(request_type)) {
        idle();
        return;
    }
    json converted = r_to_json(reply);
    json content = converted["content"];
    const std::string reply_type = converted["msg_type"].get<std::string>();
    zmq::multipart_t message = JMessage::reply(current_request_, reply_type, content, json::object());

    fence();
    send_all(socket, message);
    if (request_type == "shutdown_request") {
        // The reply and the idle reach a front end that is still there
        // before the threads stop.
        idle();
        fence();
        // Nothing reads the pipes after the stop: R's last words go to the
        // launcher's descriptors again.
        output_->stop_capture();
        send_stop_signal();
        stopped_ = true;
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
    if (!sig_socket_) throw std::runtime_error("the kernel's publisher is closed");
    output_->publish(std::move(message));
}

void RequestServer::send_stop_signal() const noexcept {
    if (!sig_socket_) return;
    try {
        sig_socket_->send(zmq::message_t(), zmq::send_flags::dontwait);
    } catch (...) {
        // Nothing subscribed or the socket is gone: there is no loop to stop.
    }
}

std::string RequestServer::stream_hello() const { return stream_protocol::hello(stream_secret_); }

void RequestServer::fence() {
    if (stopped_ || !output_) return;
    wait_for_marks(fence_bound);
    output_->fence(fence_bound);
}

std::string RequestServer::next_mark() {
    std::lock_guard<std::mutex> lock(marks_mutex_);
    return stream_protocol::mark(++issued_marks_);
}

void RequestServer::mark_reached(int stream, std::uint64_t number) {
    {
        std::lock_guard<std::mutex> lock(marks_mutex_);
        // A number the library never issued is no proof of anything.
        if (number > issued_marks_ || number <= reached_marks_[stream]) return;
        reached_marks_[stream] = number;
    }
    marks_changed_.notify_all();
}

void RequestServer::wait_for_marks(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(marks_mutex_);
    marks_changed_.wait_for(lock, bound, [&] {
        for (int stream = 0; stream < 2; ++stream)
            if (proven_peers_[stream] > 0 && reached_marks_[stream] < issued_marks_) return false;
        return true;
    });
}
