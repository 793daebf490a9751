// Forwarding what R writes to the two stream ports as "stream" messages.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "kernel/publication_order.h"
#include "kernel/request_server.h"
#include "kernel/threads.h"
#include "protocol/utf8.h"

using nlohmann::json;

namespace {

// Sent to a new connection once the thread has registered it: R waits for
// it, so a connection is always known here before R's output can be drained.
constexpr char connection_ack = '\x06';

// Chunks that are already waiting are merged into one message, up to this
// many bytes, so bulk output costs few messages.
constexpr std::size_t merge_limit = 1 << 20;

// Output that follows a publication more closely than this waits for what
// comes after it, so that a loop of small writes costs one message per
// interval instead of one per write (the front end pays for every message),
// while the first output after a pause goes out at once.
constexpr auto coalesce_interval = std::chrono::milliseconds(2);

}  // namespace

std::thread RequestServer::stream_thread(zmq::context_t* context, socket_ptr stream_socket,
                                         bool is_stdout) {
    // The socket moves into the thread, which alone uses it from now on.
    auto* raw = stream_socket.release();
    return start_thread(is_stdout ? "stdout stream thread" : "stderr stream thread",
                        [this, context, raw, is_stdout] {
                            stream_thread_body(context, socket_ptr(raw), is_stdout);
                        });
}

void RequestServer::stream_thread_body(zmq::context_t* context, socket_ptr stream_socket,
                                       bool is_stdout) {
    const std::string name = is_stdout ? "stdout" : "stderr";
    // The high-water mark must be set before the bind: a subscriber that
    // connected earlier gets its pipe limits from the options at bind time.
    socket_ptr pub = listen_on(*context, is_stdout ? "inproc://outpub" : "inproc://errpub",
                               zmq::socket_type::pub, false, unbounded_send);
    socket_ptr drain = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::pair);
    drain->connect(is_stdout ? "inproc://drain-out" : "inproc://drain-err");

    zmq::socket_t* stream = stream_socket.get();
    zmq::socket_t* drain_socket = drain.get();
    struct Peer {
        Utf8Stream text;
        std::uint64_t opened_after = 0;  // the last drain request seen before it
        // R gave up waiting for it (an interrupt can make R lose a connection
        // it opened without closing it): it no longer holds up a drain.
        bool abandoned = false;
    };
    std::map<std::string, Peer> peers;  // open connections
    std::optional<std::uint64_t> drain_waiting;
    std::uint64_t last_drain_seen = 0;
    std::chrono::steady_clock::time_point last_publish;

    auto publish_text = [&](const std::string& text) {
        std::shared_ptr<const JMessage> parent = stream_parent();
        if (!parent) {
            // Same failure as a reply to the empty request: there is nothing
            // to name as the parent yet.
            throw std::runtime_error("no request has been received yet: output dropped");
        }
        zmq::multipart_t message =
            JMessage::reply(*parent, "stream", {{"name", name}, {"text", text}}, json::object());
        message.push(publication_order::next_stamp());
        message.send(*pub);
    };
    std::atomic<bool>& settled = is_stdout ? out_settled_ : err_settled_;
    auto held = [&] {
        return std::any_of(peers.begin(), peers.end(),
                           [](const auto& peer) { return !peer.second.abandoned; });
    };
    auto answer_drain = [&] {
        if (drain_waiting && !held()) {
            zmq::message_t answer(&*drain_waiting, sizeof(std::uint64_t));
            drain_socket->send(answer, zmq::send_flags::dontwait);
            drain_waiting.reset();
        }
    };

    auto on_stream = [&]() -> bool {
        std::string text;
        std::exception_ptr failure;
        auto flush = [&] {
            if (text.empty()) return;
            try {
                publish_text(text);
                last_publish = std::chrono::steady_clock::now();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
            text.clear();
        };
        zmq::multipart_t message(*stream);
        // Bounded, so a flood of output cannot starve the drain channel and
        // the stop signal.
        for (int budget = 256;; ) {
            if (message.size() >= 2) {
                std::string peer = message[0].to_string();
                const zmq::message_t& data = message[1];
                if (data.size() == 0) {
                    flush();
                    auto it = peers.find(peer);
                    if (it == peers.end()) {
                        peers.emplace(peer, Peer{Utf8Stream(), last_drain_seen});
                        settled.store(false, std::memory_order_release);
                        try {
                            // Never blocking: a peer that is already going
                            // away can leave its pipe unwritable for good, and
                            // a blocked send would stop this thread.
                            if (stream->send(zmq::buffer(peer), zmq::send_flags::sndmore |
                                                                    zmq::send_flags::dontwait))
                                stream->send(zmq::const_buffer(&connection_ack, 1),
                                             zmq::send_flags::dontwait);
                        } catch (const zmq::error_t&) {
                            // The peer is already gone; its disconnect follows.
                        }
                    } else {
                        text = it->second.text.finish();
                        peers.erase(it);
                        flush();
                        answer_drain();
                    }
                } else {
                    peers[peer].text.feed(data.data<char>(), data.size(), text);
                }
            }
            if (text.size() >= merge_limit) flush();
            if (--budget == 0) break;
            message.clear();
            if (message.recv(*stream, ZMQ_DONTWAIT)) continue;
            // Nothing waits: hold what there is for the rest of the interval
            // (a closing connection still flushes it at once, above).
            if (text.empty()) break;
            const auto hold = last_publish + coalesce_interval - std::chrono::steady_clock::now();
            if (hold <= std::chrono::steady_clock::duration::zero()) break;
            const auto hold_ms = std::chrono::ceil<std::chrono::milliseconds>(hold).count();
            zmq_pollitem_t item{stream->handle(), 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, static_cast<long>(hold_ms)) <= 0) break;
            if (!message.recv(*stream, ZMQ_DONTWAIT)) break;
        }
        flush();
        settled.store(!held(), std::memory_order_release);
        if (failure) std::rethrow_exception(failure);
        return true;
    };

    auto on_drain = [&]() -> bool {
        zmq::message_t request;
        if (drain_socket->recv(request, zmq::recv_flags::dontwait) &&
            request.size() == sizeof(std::uint64_t)) {
            std::uint64_t seq;
            std::memcpy(&seq, request.data(), sizeof seq);
            if (drain_waiting) {
                // R stopped waiting for the earlier request: a connection
                // that was open before it and is still open will not close.
                for (auto& peer : peers) {
                    if (peer.second.opened_after < *drain_waiting) peer.second.abandoned = true;
                }
            }
            drain_waiting = seq;
            last_drain_seen = seq;
            answer_drain();
            settled.store(!held(), std::memory_order_release);
        }
        return true;
    };

    std::vector<socket_ptr> sockets;
    sockets.push_back(std::move(stream_socket));
    sockets.push_back(std::move(drain));
    poll(*context, std::move(sockets), {on_stream, on_drain});
    close_now(pub);
}
