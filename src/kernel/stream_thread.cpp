// Forwarding what R writes to the two stream ports as "stream" messages.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include "kernel/publication_order.h"
#include "kernel/request_server.h"
#include "kernel/stream_protocol.h"
#include "kernel/threads.h"
#include "protocol/utf8.h"

using nlohmann::json;
using publication_order::Kind;

namespace {

// Sent to R's connection once the thread has heard its hello and told the
// iopub thread: R writes nothing before it, so no output can arrive ahead of
// the news that the connection exists.
constexpr char connection_ack = '\x06';

// Output that keeps coming is merged into messages of up to this many bytes,
// so bulk output costs few messages (front ends draw each one).
constexpr std::size_t merge_limit = 64 * 1024;

// Output that keeps coming (the next bytes within `coalesce_gap`) is held
// until the merge limit or until it is `coalesce_age` old, so that a long
// print costs a few large messages instead of one per write. The first output
// after a pause of `coalesce_age` goes out at once, and a mark sends what is
// held at once.
constexpr auto coalesce_gap = std::chrono::milliseconds(20);
constexpr auto coalesce_age = std::chrono::milliseconds(500);

struct Peer {
    stream_protocol::Reader reader;
    Utf8Stream stdout_text;
    Utf8Stream stderr_text;
    bool heard = false;
};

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
    // The high-water mark must be set before the bind: a subscriber that
    // connected earlier gets its pipe limits from the options at bind time.
    socket_ptr pub = listen_on(*context, is_stdout ? "inproc://outpub" : "inproc://errpub",
                               zmq::socket_type::pub, false, unbounded_send);
    zmq::socket_t* stream = stream_socket.get();
    const std::string expected_hello = stream_hello();

    std::map<std::string, Peer> peers;
    std::uint64_t epoch = 0;  // the last mark heard
    std::string pending;      // output of one name, not yet published
    bool pending_stderr = false;
    std::chrono::steady_clock::time_point last_publish;
    std::chrono::steady_clock::time_point pending_since;
    std::exception_ptr failure;

    auto notice = [&](Kind kind, std::uint64_t number) {
        zmq::multipart_t message;
        message.add(publication_order::make_stamp(kind, number));
        message.send(*pub);
    };
    auto flush = [&] {
        if (pending.empty()) return;
        try {
            std::shared_ptr<const JMessage> parent = stream_parent();
            // Nothing to name as the parent yet: the output is dropped, as a
            // reply to the empty request would fail.
            if (!parent) throw std::runtime_error("no request has been received yet: output dropped");
            zmq::multipart_t message = JMessage::reply(
                *parent, "stream",
                {{"name", pending_stderr ? "stderr" : "stdout"}, {"text", pending}},
                json::object());
            message.push(publication_order::make_stamp(Kind::output, epoch));
            message.send(*pub);
            last_publish = std::chrono::steady_clock::now();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        pending.clear();
    };
    Peer* current = nullptr;  // whose bytes the reader callbacks are handling
    auto on_text = [&](bool to_stderr, const char* data, std::size_t size) {
        if (!pending.empty() && pending_stderr != to_stderr) flush();
        if (pending.empty()) pending_since = std::chrono::steady_clock::now();
        pending_stderr = to_stderr;
        (to_stderr ? current->stderr_text : current->stdout_text).feed(data, size, pending);
        if (pending.size() >= merge_limit) flush();
    };
    auto on_mark = [&](std::uint64_t number) {
        flush();
        if (number > epoch) epoch = number;
        notice(Kind::mark, number);
    };
    auto close_peer = [&](const std::string& identity) {
        // A zero-length message to a peer closes its connection.
        try {
            if (stream->send(zmq::buffer(identity), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
                stream->send(zmq::message_t(), zmq::send_flags::dontwait);
        } catch (const zmq::error_t&) {
        }
    };

    auto take = [&](zmq::multipart_t& message) {
        if (message.size() < 2) return;
        const std::string identity = message[0].to_string();
        const zmq::message_t& data = message[1];
        auto it = peers.find(identity);
        if (data.size() == 0) {
            if (it == peers.end()) {
                peers.emplace(std::piecewise_construct, std::forward_as_tuple(identity),
                              std::forward_as_tuple(Peer{
                                  stream_protocol::Reader(expected_hello, !is_stdout,
                                                          on_text, on_mark),
                                  {}, {}, false}));
                return;
            }
            if (it->second.heard) {
                flush();
                for (Utf8Stream* rest : {&it->second.stdout_text, &it->second.stderr_text}) {
                    std::string tail = rest->finish();
                    if (tail.empty()) continue;
                    pending_stderr = rest == &it->second.stderr_text;
                    pending = std::move(tail);
                    flush();
                }
                notice(Kind::disconnected, 0);
            }
            peers.erase(it);
            return;
        }
        if (it == peers.end()) return;  // a connection already refused
        Peer& peer = it->second;
        current = &peer;
        const auto state = peer.reader.feed(data.data<char>(), data.size());
        if (state == stream_protocol::Reader::State::rejected) {
            // Not the kernel's own R: nothing of it is published, and it
            // holds up nothing.
            close_peer(identity);
            peers.erase(it);
            return;
        }
        if (state == stream_protocol::Reader::State::open && !peer.heard) {
            peer.heard = true;
            notice(Kind::connected, issued_marks_.load(std::memory_order_acquire));
            try {
                if (stream->send(zmq::buffer(identity), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
                    stream->send(zmq::const_buffer(&connection_ack, 1), zmq::send_flags::dontwait);
            } catch (const zmq::error_t&) {
                // The peer is already gone; its disconnect follows.
            }
        }
    };

    auto on_stream = [&]() -> bool {
        failure = nullptr;
        zmq::multipart_t message;
        // Bounded in time, so a flood of output cannot starve the stop
        // signal; R writes a line or even a number at a time, so counting
        // messages would cut bulk output into small pieces.
        const auto deadline = std::chrono::steady_clock::now() + coalesce_age;
        while (std::chrono::steady_clock::now() < deadline) {
            message.clear();
            if (!message.recv(*stream, ZMQ_DONTWAIT)) {
                // Nothing waits: hold what there is in case more follows.
                if (pending.empty()) break;
                const auto now = std::chrono::steady_clock::now();
                if (now - last_publish >= coalesce_age) break;  // after a pause
                const auto hold = std::min<std::chrono::steady_clock::duration>(
                    coalesce_gap, pending_since + coalesce_age - now);
                if (hold <= std::chrono::steady_clock::duration::zero()) break;
                const auto hold_ms = std::chrono::ceil<std::chrono::milliseconds>(hold).count();
                zmq_pollitem_t item{stream->handle(), 0, ZMQ_POLLIN, 0};
                if (zmq_poll(&item, 1, static_cast<long>(hold_ms)) <= 0) break;
                continue;
            }
            take(message);
            if (!pending.empty() && std::chrono::steady_clock::now() - pending_since >= coalesce_age)
                flush();
        }
        flush();
        if (failure) std::rethrow_exception(failure);
        return true;
    };

    std::vector<socket_ptr> sockets;
    sockets.push_back(std::move(stream_socket));
    poll(*context, std::move(sockets), {on_stream});
    close_now(pub);
}
