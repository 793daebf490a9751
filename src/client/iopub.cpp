#include "client/iopub.h"

#include <memory>
#include <vector>
#include <zmq_addon.hpp>

#include "client/client_sockets.h"
#include "kernel/console.h"
#include "kernel/threads.h"
#include "protocol/jmessage.h"

namespace client {
namespace {

struct IOPubSockets {
    socket_ptr kernel_iopub;
    socket_ptr stop;
    socket_ptr publisher;

    ~IOPubSockets() {
        close_now(kernel_iopub);
        close_now(stop);
        close_now(publisher);
    }
};

// Everything the thread forwards must reach R: no high-water mark between
// the thread and the inbox.
socket_ptr bind_publisher(zmq::context_t& context) {
    return listen_on(context, "inproc://iopub", zmq::socket_type::pub, false, unbounded_send);
}

}  // namespace

bool forward_iopub(zmq::socket_t& kernel_iopub, zmq::socket_t& inbox, const std::string& key) {
    zmq::multipart_t frames;
    frames.recv(kernel_iopub);
    if (frames.size() >= 2 && frames[1].size() == 0) {
        console::write_line("IOPub connect/disconnect");
        return true;
    }
    // A message that does not verify throws here and is dropped; poll reports it.
    const std::string body = dump_compact(JMessage::receive(frames, key).body);
    inbox.send(zmq::buffer(body), zmq::send_flags::none);
    return true;
}

void IOPub::start_iopub(zmq::context_t& context, int port, const std::string& key) {
    port_ = port;
    auto sockets = std::make_shared<IOPubSockets>();
    sockets->kernel_iopub = connect_local(context, zmq::socket_type::sub, port);
    set_option(sockets->kernel_iopub->handle(), ZMQ_SUBSCRIBE, "", 0);
    // poll subscribes to the stop signal on its own thread, which may be too
    // late for a client destroyed at once; this subscriber, made now, is not.
    sockets->stop = subscribe_to(context, "inproc://sig");
    sockets->publisher = bind_publisher(context);
    zmq::context_t* ctx = &context;
    thread_ = start_thread("IOPub thread", [sockets, ctx, key]() {
        zmq::socket_t& kernel_iopub = *sockets->kernel_iopub;
        zmq::socket_t& publisher = *sockets->publisher;
        std::vector<socket_ptr> served;
        served.push_back(std::move(sockets->kernel_iopub));
        served.push_back(std::move(sockets->stop));
        std::vector<handler_t> handlers{
            [&]() { return forward_iopub(kernel_iopub, publisher, key); },
            []() { return false; },
        };
        poll(*ctx, std::move(served), std::move(handlers));
        close_now(sockets->publisher);
    });
}

void IOPub::join() noexcept { join_thread(thread_); }

}  // namespace client
