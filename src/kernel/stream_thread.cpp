// The two stream ports: what a client that proves itself with the hello
// writes becomes stream text on the output path (see output_path.h). The
// kernel's own R no longer writes here; its sinks point at the library's
// connections.
#include <chrono>
#include <map>
#include <string>

#include "kernel/channels.h"
#include "kernel/output_path.h"
#include "kernel/request_server.h"
#include "kernel/stream_protocol.h"
#include "kernel/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connection that has not said the whole hello by then is dropped: it
// holds a descriptor and memory, and proves nothing.
constexpr auto greeting_timeout = std::chrono::seconds(5);

// Sent once the hello was right, before any output is taken: the client
// may wait for it to know that it was heard.
constexpr char connection_ack = '\x06';

struct Peer {
    stream_protocol::Reader reader;
    Clock::time_point since;
    bool proven = false;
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
    socket_ptr stop = subscribe_to(*context, channels::stop_signal);
    zmq::socket_t* stream = stream_socket.get();
    const std::string expected_hello = stream_hello();
    const int name = is_stdout ? publication_order::out : publication_order::err;
    OutputPath& path = *output_;
    std::map<std::string, Peer> peers;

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
                peers.emplace(identity,
                              Peer{stream_protocol::Reader(
                                       expected_hello,
                                       [&path, name](const char* text, std::size_t size) {
                                           path.write(name, text, size);
                                       },
                                       [this, name](std::uint64_t number) { mark_reached(name, number); }),
                                   Clock::now()});
            } else {
                if (it->second.proven) {
                    {
                        std::lock_guard<std::mutex> lock(marks_mutex_);
                        --proven_peers_[name];
                    }
                    marks_changed_.notify_all();
                }
                peers.erase(it);
            }
            return;
        }
        if (it == peers.end()) return;  // a connection already refused
        Peer& peer = it->second;
        const auto state = peer.reader.feed(data.data<char>(), data.size());
        if (state == stream_protocol::Reader::State::rejected) {
            close_peer(identity);
            peers.erase(it);
            return;
        }
        if (state == stream_protocol::Reader::State::open && !peer.proven) {
            peer.proven = true;
            {
                std::lock_guard<std::mutex> lock(marks_mutex_);
                ++proven_peers_[name];
                // Marks issued before the connection can never arrive on it.
                if (reached_marks_[name] < issued_marks_) reached_marks_[name] = issued_marks_;
            }
            try {
                if (stream->send(zmq::buffer(identity), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
                    stream->send(zmq::const_buffer(&connection_ack, 1), zmq::send_flags::dontwait);
            } catch (const zmq::error_t&) {
            }
        }
    };
    auto sweep = [&] {
        const auto now = Clock::now();
        for (auto it = peers.begin(); it != peers.end();) {
            if (it->second.reader.state() == stream_protocol::Reader::State::greeting &&
                now - it->second.since >= greeting_timeout) {
                close_peer(it->first);
                it = peers.erase(it);
            } else {
                ++it;
            }
        }
    };

    while (true) {
        zmq_pollitem_t items[] = {{stop->handle(), 0, ZMQ_POLLIN, 0},
                                  {stream->handle(), 0, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, 2, 1000) < 0) {
            if (zmq_errno() == EINTR) continue;
            break;
        }
        if (items[0].revents & ZMQ_POLLIN) break;
        if (items[1].revents & ZMQ_POLLIN) {
            zmq::multipart_t message;
            // A bounded batch, so a flood cannot starve the stop signal.
            for (int i = 0; i < 256 && message.recv(*stream, ZMQ_DONTWAIT); ++i) {
                take(message);
                message.clear();
            }
        }
        sweep();
    }
    close_now(stop);
    close_now(stream_socket);
}
