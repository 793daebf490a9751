#include "kernel/request_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "kernel/publication_order.h"
#include "kernel/threads.h"
#include "protocol/json_to_r.h"
#include "protocol/r_to_json.h"

using nlohmann::json;

namespace {

constexpr const char* out_drain_endpoint = "inproc://drain-out";
constexpr const char* err_drain_endpoint = "inproc://drain-err";

// R closes its stream connections before it replies; a connection it failed
// to close must not stall the kernel for longer than this.
constexpr auto drain_bound = std::chrono::seconds(5);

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
    : context_(&context), key_(key) {
    try {
        pub_socket_ = listen_on(context, "inproc://pub", zmq::socket_type::pub, false, unbounded_send);
        sig_socket_ = listen_on(context, "inproc://sig", zmq::socket_type::pub, false);
        // R connects from this machine; nothing else may write into the
        // notebook's output, so the ports listen on loopback only.
        out_stream_socket_ = stream_listener(context, reserved_ports, out_port_);
        err_stream_socket_ = stream_listener(context, reserved_ports, err_port_);
        out_drain_ = listen_on(context, out_drain_endpoint, zmq::socket_type::pair, false);
        err_drain_ = listen_on(context, err_drain_endpoint, zmq::socket_type::pair, false);
        out_thread_ = stream_thread(context_, std::move(out_stream_socket_), true);
        err_thread_ = stream_thread(context_, std::move(err_stream_socket_), false);
    } catch (...) {
        stop_and_join(*this, {&err_thread_, &out_thread_});
        close_now(out_stream_socket_);
        close_now(err_stream_socket_);
        close_now(out_drain_);
        close_now(err_drain_);
        close_publishers();
        throw;
    }
}

RequestServer::~RequestServer() {
    stop_and_join(*this, {&err_thread_, &out_thread_});
    close_now(out_drain_);
    close_now(err_drain_);
    close_publishers();
}

void RequestServer::close_publishers() noexcept {
    close_now(sig_socket_);
    close_now(pub_socket_);
}

SEXP RequestServer::receive(zmq::socket_t& socket) {
    zmq::multipart_t frames = recv_all(socket);
    JMessage request = JMessage::receive(frames, key_);
    // Built and converted before the request becomes current, so a failure
    // (content R cannot be given, say) changes nothing and publishes nothing:
    // a "busy" without its "idle" would leave front ends waiting.
    zmq::multipart_t busy = JMessage::reply(request, "status", {{"execution_state", "busy"}},
                                            json::object());
    Rcpp::Shield<SEXP> record(json_to_r(request_record(request, out_port_, err_port_)));
    current_request_ = std::move(request);
    {
        auto parent = std::make_shared<const JMessage>(current_request_);
        std::lock_guard<std::mutex> lock(parent_mutex_);
        parent_ = std::move(parent);
    }
    publish(std::move(busy));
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
        drain_streams();
        idle();
        return;
    }
    json converted = r_to_json(reply);
    json content = converted["content"];
    const std::string reply_type = converted["msg_type"].get<std::string>();
    zmq::multipart_t message = JMessage::reply(current_request_, reply_type, content, json::object());

    drain_streams();
    send_all(socket, message);
    if (request_type == "shutdown_request") {
        idle();
        send_stop_signal();
        stopped_ = true;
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
    if (!pub_socket_) throw std::runtime_error("the kernel's publisher is closed");
    message.push(publication_order::next_stamp());
    send_all(*pub_socket_, message);
}

void RequestServer::send_stop_signal() const noexcept {
    if (!sig_socket_) return;
    try {
        sig_socket_->send(zmq::message_t(), zmq::send_flags::dontwait);
    } catch (...) {
        // Nothing subscribed or the socket is gone: there is no loop to stop.
    }
}

std::shared_ptr<const JMessage> RequestServer::stream_parent() const {
    std::lock_guard<std::mutex> lock(parent_mutex_);
    return parent_;
}

void RequestServer::drain_streams() {
    if (stopped_ || !out_drain_ || !err_drain_) return;
    ++drain_seq_;
    std::vector<zmq::socket_t*> waiting;
    for (auto [s, settled] : {std::pair{out_drain_.get(), &out_settled_},
                              std::pair{err_drain_.get(), &err_settled_}}) {
        // Nothing of R's is open or unpublished there: nothing to wait for.
        if (settled->load(std::memory_order_acquire)) continue;
        // Never waiting: a stream thread that is gone has no peer here.
        zmq::message_t request(&drain_seq_, sizeof drain_seq_);
        while (true) {
            try {
                if (s->send(request, zmq::send_flags::dontwait)) waiting.push_back(s);
                break;
            } catch (const zmq::error_t& e) {
                if (e.num() != EINTR) throw;
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + drain_bound;
    while (!waiting.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::vector<zmq::pollitem_t> items;
        for (zmq::socket_t* s : waiting) items.push_back({s->handle(), 0, ZMQ_POLLIN, 0});
        poll_items(items, left);
        for (std::size_t i = items.size(); i-- > 0;) {
            if (!(items[i].revents & ZMQ_POLLIN)) continue;
            zmq::multipart_t answer = recv_all(*waiting[i]);  // readable: does not wait
            std::uint64_t seq = 0;
            if (answer.size() == 1 && answer[0].size() == sizeof seq)
                std::memcpy(&seq, answer[0].data(), sizeof seq);
            // An answer to an earlier, timed-out request is stale.
            if (seq == drain_seq_) waiting.erase(waiting.begin() + static_cast<long>(i));
        }
    }
}
