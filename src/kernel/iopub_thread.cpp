#include "kernel/iopub_thread.h"

#include <iterator>
#include <string_view>
#include <vector>
#include <zmq_addon.hpp>

#include "kernel/socket_helpers.h"
#include "kernel/threads.h"

namespace {

// Publications are never dropped between threads, nor at the iopub port while
// a slow front end catches up.
void unbounded_receive(zmq::socket_t& socket) { set_int_option(socket, ZMQ_RCVHWM, 0); }
void unbounded_send(zmq::socket_t& socket) { set_int_option(socket, ZMQ_SNDHWM, 0); }

// Forwards one waiting message from `from` to `to`; false when none waits.
bool forward_one(zmq::socket_t& from, zmq::socket_t& to) {
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(from, std::back_inserter(frames), zmq::recv_flags::dontwait))
        return false;
    zmq::send_multipart(to, frames);
    return true;
}

// "busy" and "execute_input" open a request: R publishes them before it
// writes any of that request's output (what it wrote for the request before
// went out ahead of that request's "idle"), so output waiting now comes after
// them.
bool opens_request(const std::vector<zmq::message_t>& frames) {
    std::size_t delimiter = 0;
    while (delimiter < frames.size() && frames[delimiter].to_string_view() != "<IDS|MSG>")
        ++delimiter;
    if (delimiter + 5 >= frames.size()) return false;
    const std::string_view header = frames[delimiter + 2].to_string_view();
    const std::string_view content = frames[delimiter + 5].to_string_view();
    if (header.find("\"msg_type\":\"execute_input\"") != std::string_view::npos) return true;
    return header.find("\"msg_type\":\"status\"") != std::string_view::npos &&
           content == "{\"execution_state\":\"busy\"}";
}

void serve_iopub(zmq::context_t& context, const std::string& endpoint) {
    socket_ptr iopub = listen_on(context, endpoint, zmq::socket_type::pub, false, unbounded_send);
    socket_ptr pub = subscribe_to(context, "inproc://pub", unbounded_receive);
    socket_ptr out = subscribe_to(context, "inproc://outpub", unbounded_receive);
    socket_ptr err = subscribe_to(context, "inproc://errpub", unbounded_receive);
    zmq::socket_t& to = *iopub;
    zmq::socket_t& from_pub = *pub;
    zmq::socket_t& from_out = *out;
    zmq::socket_t& from_err = *err;

    std::vector<handler_t> handlers{
        // R publishes "idle" only after the stream threads have passed on
        // everything it wrote, so whatever output waits now belongs before
        // this message.
        // Everything R has published is taken now, before the stream
        // handlers below run in this round: a request's output must not pass
        // the "execute_input" published just after its "busy".
        [&] {
            std::vector<zmq::message_t> frames;
            while (zmq::recv_multipart(from_pub, std::back_inserter(frames),
                                       zmq::recv_flags::dontwait)) {
                if (!opens_request(frames)) {
                    while (forward_one(from_out, to)) {
                    }
                    while (forward_one(from_err, to)) {
                    }
                }
                zmq::send_multipart(to, frames);
                frames.clear();
            }
            return true;
        },
        [&] {
            forward_one(from_out, to);
            return true;
        },
        [&] {
            forward_one(from_err, to);
            return true;
        },
        // A PUB socket never has input; it stands in the set to be closed.
        [] { return false; },
    };
    std::vector<socket_ptr> sockets;
    sockets.push_back(std::move(pub));
    sockets.push_back(std::move(out));
    sockets.push_back(std::move(err));
    sockets.push_back(std::move(iopub));
    poll(context, std::move(sockets), std::move(handlers));
}

}  // namespace

std::thread start_io_thread(zmq::context_t& context, const std::string& endpoint) {
    zmq::context_t* ctx = &context;
    // The name leads the console line of a failure such as a taken port.
    const std::string name = "iopub thread on " + endpoint;
    return start_thread(name.c_str(), [ctx, endpoint] { serve_iopub(*ctx, endpoint); });
}
