// Creating, binding and serving ZeroMQ sockets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <chrono>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "protocol/frame_text.h"

using socket_ptr = std::unique_ptr<zmq::socket_t>;

// A handler serves one readable socket: true keeps the loop going.
using handler_t = std::function<bool()>;

// Options that must be set before a bind or connect to apply to it (high-water
// marks, for example); run on the new socket first.
using socket_setup = std::function<void(zmq::socket_t&)>;

// Linger 1000 ms, optional router handover, bind. Returns the socket.
zmq::socket_t* init_socket(zmq::socket_t* socket, const std::string& endpoint,
                           bool handover);

// A new socket of `type` bound on `endpoint`. On a bind failure the socket is
// closed before the error propagates, so it cannot keep the context alive.
socket_ptr listen_on(zmq::context_t& context, const std::string& endpoint,
                     zmq::socket_type type, bool handover,
                     const socket_setup& setup = {});

// Runs `bind` (a listen_on, say); a ZeroMQ failure becomes one that names
// the kernel's channel and its address: "cannot bind the iopub channel on
// tcp://127.0.0.1:5555: Address already in use".
socket_ptr bind_channel(const std::string& channel, const std::string& endpoint,
                        const std::function<socket_ptr()>& bind);

// A SUB socket subscribed to everything and connected to `endpoint`.
socket_ptr subscribe_to(zmq::context_t& context, const std::string& endpoint,
                        const socket_setup& setup = {});

// Linger 0, close, release: a socket the library closes never waits for its
// peers, so nothing queued on it can hold up its context's end. Never
// throws: a socket whose context is terminating refuses the option (and
// lingers nothing anyway) and is closed all the same.
void close_now(socket_ptr& socket) noexcept;

// Channels between threads never drop a message: set as a socket_setup,
// before the bind or connect (see listen_on and subscribe_to).
void unbounded_send(zmq::socket_t& socket);
void unbounded_receive(zmq::socket_t& socket);

// Sets an integer option; throws zmq::error_t on failure.
void set_int_option(zmq::socket_t& socket, int option, int value);

// The TCP port a socket is bound to (from its last endpoint).
int bound_port(zmq::socket_t& socket);

// Sets one option on a raw socket handle; throws zmq::error_t on failure.
void set_option(void* socket, int option, const void* value, std::size_t length);

// Sending, receiving and waiting on R's thread, where signals R handles
// (SIGINT from a front end, SIGPROF under Rprof) interrupt ZeroMQ's calls:
// a call that failed with EINTR did nothing and is made again.
void send_all(zmq::socket_t& socket, zmq::multipart_t& message);
zmq::multipart_t recv_all(zmq::socket_t& socket);
int poll_items(std::vector<zmq::pollitem_t>& items, std::chrono::milliseconds timeout);

// A deadline a poll loop keeps besides its sockets: `due_in` gives the
// milliseconds until `expire` is to run (-1: nothing is due) and is asked
// before every wait; `expire` returning false ends the loop.
struct poll_timer {
    std::function<long()> due_in;
    std::function<bool()> expire;
};

// Serves sockets[i] with handlers[i] until a handler returns false or any
// message arrives on "inproc://sig". Takes over the sockets and closes them
// (linger 0) before returning. A handler's std::exception is reported on the
// console and serving goes on. `on_stop`, when given, runs once serving has
// ended and may take sockets out of the vector to close them itself (with a
// linger, say).
void poll(zmq::context_t& context, std::vector<socket_ptr> sockets,
          std::vector<handler_t> handlers,
          const std::function<void(std::vector<socket_ptr>&)>& on_stop = {},
          const poll_timer& timer = {});
