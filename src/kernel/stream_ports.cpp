#include "kernel/stream_ports.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>

#include "kernel/channels.h"
#include "kernel/output_path.h"
#include "kernel/publication_order.h"
#include "kernel/stream_protocol.h"

// A port's index is the stream number its text carries on the output path.
static_assert(publication_order::out == 0 && publication_order::err == 1,
              "stream ports are indexed by stream number");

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

// A STREAM socket on a loopback port the system chooses, never one of
// `reserved`: front ends pick the kernel's ports by binding port 0 and
// releasing it, so the system readily hands those same ports out again, and
// the kernel's later bind of its shell or heartbeat port would then fail.
// R connects from this machine; nothing else may write into the notebook's
// output, so the ports listen on loopback only.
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

StreamPorts::StreamPorts(zmq::context_t& context, StopSignal& stop, OutputPath& path,
                         const std::vector<int>& reserved_ports)
    : context_(context), stop_(stop), path_(path), secret_(random_secret()) {
    try {
        for (int stream = 0; stream < 2; ++stream)
            listeners_[stream] = stream_listener(context, reserved_ports, ports_[stream]);
        for (int stream = 0; stream < 2; ++stream) {
            threads_[stream] = JoiningThread(start_thread(
                stream == 0 ? "stdout stream thread" : "stderr stream thread",
                [this, stream] { run(stream); }));
            stop_.expect_loop();
        }
    } catch (...) {
        // A thread that started must end before its members go.
        if (threads_[0].joinable()) stop_.send();
        for (int stream = 0; stream < 2; ++stream)
            if (!threads_[stream].joinable()) close_now(listeners_[stream]);
        throw;
    }
}

StreamPorts::~StreamPorts() { stop_.send(); }

std::string StreamPorts::hello() const { return stream_protocol::hello(secret_); }

std::string StreamPorts::next_mark() {
    std::lock_guard<std::mutex> lock(marks_mutex_);
    return stream_protocol::mark(++issued_marks_);
}

void StreamPorts::mark_reached(int stream, std::uint64_t number) {
    {
        std::lock_guard<std::mutex> lock(marks_mutex_);
        // A number the library never issued is no proof of anything.
        if (number > issued_marks_ || number <= reached_marks_[stream]) return;
        reached_marks_[stream] = number;
    }
    marks_changed_.notify_all();
}

void StreamPorts::peer_proven(int stream) {
    std::lock_guard<std::mutex> lock(marks_mutex_);
    ++proven_peers_[stream];
    // Marks issued before the connection can never arrive on it.
    if (reached_marks_[stream] < issued_marks_) reached_marks_[stream] = issued_marks_;
}

void StreamPorts::peer_left(int stream) {
    {
        std::lock_guard<std::mutex> lock(marks_mutex_);
        --proven_peers_[stream];
    }
    marks_changed_.notify_all();
}

void StreamPorts::wait_for_marks(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(marks_mutex_);
    marks_changed_.wait_for(lock, bound, [&] {
        for (int stream = 0; stream < 2; ++stream)
            if (proven_peers_[stream] > 0 && reached_marks_[stream] < issued_marks_) return false;
        return true;
    });
}

void StreamPorts::run(int name) {
    // The listener is this thread's from here, also if subscribing fails.
    socket_ptr stream_socket = std::move(listeners_[name]);
    socket_ptr stop = subscribe_to(context_, channels::stop_signal);
    zmq::socket_t* stream = stream_socket.get();
    const std::string expected_hello = hello();
    OutputPath& path = path_;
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
                if (it->second.proven) peer_left(name);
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
            peer_proven(name);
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
