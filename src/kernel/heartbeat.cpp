#include "kernel/heartbeat.h"

#include <memory>
#include <vector>
#include <zmq_addon.hpp>

#include "kernel/threads.h"

namespace {

void serve_heartbeat(zmq::context_t& context, socket_ptr rep) {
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

socket_ptr bind_heartbeat(zmq::context_t& context, const std::string& endpoint,
                          const socket_setup& setup) {
    return listen_on(context, endpoint, zmq::socket_type::rep, false, setup);
}

std::thread start_hb_thread(zmq::context_t& context, socket_ptr rep) {
    zmq::context_t* ctx = &context;
    // std::function needs a copyable body: the socket travels in a shared box.
    auto owned = std::make_shared<socket_ptr>(std::move(rep));
    return start_thread("heartbeat thread", [ctx, owned] { serve_heartbeat(*ctx, std::move(*owned)); });
}

std::thread start_hb_thread(zmq::context_t& context, const std::string& endpoint) {
    return start_hb_thread(context, bind_heartbeat(context, endpoint));
}
