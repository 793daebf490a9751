/*
 * Echoes each ping on a REP socket from a thread of its own. The socket is bound on the calling
 * thread, kept in rep_ and then moved into the poll loop, which the destructor ends by sending the
 * stop signal.
 */
#include "kernel/heartbeat.h"

#include <utility>
#include <vector>
#include <zmq_addon.hpp>

socket_ptr bind_heartbeat(zmq::context_t& context, const std::string& endpoint,
                          const socket_setup& setup) {
    return listen_on(context, endpoint, zmq::socket_type::rep, false, setup);
}

Heartbeat::Heartbeat(zmq::context_t& context, StopSignal& stop, socket_ptr rep)
    : context_(context), stop_(stop), rep_(std::move(rep)) {
    thread_ = JoiningThread(start_thread("heartbeat thread", [this] { run(); }));
    stop_.expect_loop();
}

Heartbeat::Heartbeat(zmq::context_t& context, StopSignal& stop, const std::string& endpoint)
    : Heartbeat(context, stop, bind_heartbeat(context, endpoint)) {}

Heartbeat::~Heartbeat() { stop_.send(); }

void Heartbeat::run() {
    // Taken before rep_ is moved from, which leaves it null; the handler still needs the address.
    zmq::socket_t* socket = rep_.get();
    std::vector<socket_ptr> sockets;
    sockets.push_back(std::move(rep_));
    std::vector<handler_t> handlers{[socket] {
        zmq::multipart_t ping;
        if (ping.recv(*socket, ZMQ_DONTWAIT)) ping.send(*socket);
        return true;
    }};
    poll(context_, std::move(sockets), std::move(handlers));
}
