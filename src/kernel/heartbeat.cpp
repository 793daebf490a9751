#include "kernel/heartbeat.h"

#include <vector>
#include <zmq_addon.hpp>

#include "kernel/socket_helpers.h"
#include "kernel/threads.h"

namespace {

void serve_heartbeat(zmq::context_t& context, const std::string& endpoint) {
    socket_ptr rep = listen_on(context, endpoint, zmq::socket_type::rep, false);
    zmq::socket_t* socket = rep.get();
    std::vector<socket_ptr> sockets;
    sockets.push_back(std::move(rep));
    std::vector<handler_t> handlers{[socket] {
        zmq::multipart_t ping;
        if (ping.recv(*socket, ZMQ_DONTWAIT)) ping.send(*socket);
        return true;
    }};
    poll(context, std::move(sockets), std::move(handlers));
}

}  // namespace

std::thread start_hb_thread(zmq::context_t& context, const std::string& endpoint) {
    zmq::context_t* ctx = &context;
    // The name leads the console line of a failure such as a taken port.
    const std::string name = "heartbeat thread on " + endpoint;
    return start_thread(name.c_str(), [ctx, endpoint] { serve_heartbeat(*ctx, endpoint); });
}
