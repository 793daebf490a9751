#include "kernel/socket_helpers.h"
#include "kernel/threads.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>

#include "kernel/channels.h"
#include "kernel/console.h"

namespace {

constexpr int bound_linger_ms = 1000;

// Closes whatever is still open when poll is left by an exception (one that
// is not a std::exception), so no socket keeps the context from terminating.
struct CloseOnExit {
    socket_ptr* stop;
    std::vector<socket_ptr>* sockets;

    ~CloseOnExit() {
        close_now(*stop);
        for (socket_ptr& s : *sockets) close_now(s);
    }
};

}  // namespace

void close_now(socket_ptr& socket) noexcept {
    if (!socket) return;
    int linger = 0;
    (void)zmq_setsockopt(socket->handle(), ZMQ_LINGER, &linger, sizeof linger);
    socket->close();
    socket.reset();
}

void unbounded_send(zmq::socket_t& socket) { set_int_option(socket, ZMQ_SNDHWM, 0); }

void unbounded_receive(zmq::socket_t& socket) { set_int_option(socket, ZMQ_RCVHWM, 0); }

void set_option(void* socket, int option, const void* value, std::size_t length) {
    if (zmq_setsockopt(socket, option, value, length) != 0) throw zmq::error_t();
}

void set_int_option(zmq::socket_t& socket, int option, int value) {
    set_option(socket.handle(), option, &value, sizeof value);
}

zmq::socket_t* init_socket(zmq::socket_t* socket, const std::string& endpoint,
                           bool handover) {
    int linger = bound_linger_ms;
    set_option(socket->handle(), ZMQ_LINGER, &linger, sizeof linger);
    if (handover) {
        int on = 1;
        set_option(socket->handle(), ZMQ_ROUTER_HANDOVER, &on, sizeof on);
    }
    socket->bind(endpoint);
    return socket;
}

socket_ptr listen_on(zmq::context_t& context, const std::string& endpoint,
                     zmq::socket_type type, bool handover, const socket_setup& setup) {
    auto socket = std::make_unique<zmq::socket_t>(context, type);
    try {
        if (setup) setup(*socket);
        init_socket(socket.get(), endpoint, handover);
    } catch (...) {
        // Linger 1000 is already set: without this the failed socket would
        // hold up the context's destruction.
        close_now(socket);
        throw;
    }
    return socket;
}

socket_ptr bind_channel(const std::string& channel, const std::string& endpoint,
                        const std::function<socket_ptr()>& bind) {
    try {
        return bind();
    } catch (const zmq::error_t& e) {
        throw std::runtime_error("cannot bind the " + channel + " channel on " + endpoint + ": " +
                                 e.what());
    }
}

socket_ptr subscribe_to(zmq::context_t& context, const std::string& endpoint,
                        const socket_setup& setup) {
    auto socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub);
    try {
        if (setup) setup(*socket);
        set_option(socket->handle(), ZMQ_SUBSCRIBE, "", 0);
        socket->connect(endpoint);
    } catch (...) {
        close_now(socket);
        throw;
    }
    return socket;
}

int bound_port(zmq::socket_t& socket) {
    // Room for any IPv6 endpoint ("tcp://[fe80::...%eth0]:65535" is longer
    // than 32 bytes, which ZeroMQ refuses to truncate).
    char buffer[256] = {0};
    std::size_t size = sizeof buffer;
    if (zmq_getsockopt(socket.handle(), ZMQ_LAST_ENDPOINT, buffer, &size) != 0)
        throw zmq::error_t();
    std::string endpoint(buffer, size > 0 ? size - 1 : 0);
    // The port follows the last ':' ("tcp://0.0.0.0:5555", "tcp://[::1]:5555").
    std::size_t colon = endpoint.rfind(':');
    std::string port = colon == std::string::npos ? std::string() : endpoint.substr(colon + 1);
    return std::stoi(port);
}

void send_all(zmq::socket_t& socket, zmq::multipart_t& message) {
    const std::size_t count = message.size();
    for (std::size_t i = 0; i < count; ++i) {
        zmq::message_t frame = message.pop();
        const auto flags = i + 1 < count ? zmq::send_flags::sndmore : zmq::send_flags::none;
        while (true) {
            try {
                socket.send(frame, flags);
                break;
            } catch (const zmq::error_t& e) {
                if (e.num() != EINTR) throw;
            }
        }
    }
}

zmq::multipart_t recv_all(zmq::socket_t& socket) {
    zmq::multipart_t message;
    bool more = true;
    while (more) {
        zmq::message_t frame;
        try {
            if (!socket.recv(frame)) continue;
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
            continue;
        }
        more = frame.more();
        message.add(std::move(frame));
    }
    return message;
}

int poll_items(std::vector<zmq::pollitem_t>& items, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        try {
            return zmq::poll(items.data(), items.size(), timeout);
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
        timeout = std::max(std::chrono::milliseconds(0),
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now()));
    }
}

void poll(zmq::context_t& context, std::vector<socket_ptr> sockets,
          std::vector<handler_t> handlers,
          const std::function<void(std::vector<socket_ptr>&)>& on_stop,
          const poll_timer& timer) {
    // The sockets are ours from here on, even if the loop cannot start.
    socket_ptr stop;
    CloseOnExit guard{&stop, &sockets};
    for (const socket_ptr& s : sockets)
        if (!s) throw std::invalid_argument("poll: null socket");
    stop = subscribe_to(context, channels::stop_signal);

    const std::size_t count = sockets.size();
    std::vector<zmq_pollitem_t> items(count + 1);
    items[0] = {stop->handle(), 0, ZMQ_POLLIN, 0};
    for (std::size_t i = 0; i < count; ++i) items[i + 1] = {sockets[i]->handle(), 0, ZMQ_POLLIN, 0};

    bool serving = true;
    while (serving) {
        const long timeout = timer.due_in ? timer.due_in() : -1;
        const int ready = zmq_poll(items.data(), static_cast<int>(items.size()), timeout);
        if (ready < 0) {
            if (!poll_failure_is_retried("a background loop")) break;
            continue;
        }
        if (ready == 0) {
            if (timer.expire && timeout >= 0) {
                try {
                    if (!timer.expire()) break;
                } catch (const std::exception& e) {
                    console::write_line(std::string("Encountered C++ exception: ") + e.what());
                    console::write_line("Polling continues...");
                }
            }
            continue;
        }
        if (items[0].revents & ZMQ_POLLIN) break;
        for (std::size_t i = 0; i < count; ++i) {
            if (!(items[i + 1].revents & ZMQ_POLLIN)) continue;
            try {
                if (i >= handlers.size()) throw std::bad_function_call();
                if (!handlers[i]()) {
                    serving = false;
                    break;
                }
            } catch (const std::exception& e) {
                console::write_line(std::string("Encountered C++ exception: ") + e.what());
                console::write_line("Polling continues...");
                break;
            }
        }
    }

    items.clear();
    close_now(stop);
    if (on_stop) {
        try {
            on_stop(sockets);
        } catch (const std::exception& e) {
            console::write_line(std::string("Encountered C++ exception: ") + e.what());
        }
    }
    for (socket_ptr& s : sockets) close_now(s);
}
