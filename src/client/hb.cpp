/*
 * Runs the client's heartbeat on its own thread and tells R's thread when the kernel first
 * answers. start_hb creates both sockets and hands them to the thread, whose loop pings, waits for
 * an answer and sets the shared flag. A message on the stop subscriber ends whichever wait the
 * loop is in, so it has to be sent before join.
 */
#include "client/hb.h"

#include <memory>
#include <string>
#include <zmq_addon.hpp>

#include "client/client_sockets.h"
#include "kernel/console.h"
#include "kernel/threads.h"

namespace client {
namespace {

constexpr long beat_interval_ms = 60000;
constexpr long answer_window_ms = 1000;

struct HeartbeatSockets {
    socket_ptr stop;
    socket_ptr req;

    ~HeartbeatSockets() {
        close_now(stop);
        close_now(req);
    }
};

// Waits up to `timeout_ms` (-1: no limit) for input on the first `count`
// items; true when the stop subscriber (item 0) has some.
bool stopped(zmq::pollitem_t* items, int count, long timeout_ms) {
    zmq::poll(items, count, std::chrono::milliseconds(timeout_ms));
    return items[0].revents & ZMQ_POLLIN;
}

void heartbeat_loop(zmq::socket_t& stop, zmq::socket_t& req, SeenFlag& seen) {
    // The stop subscriber must stay at index 0, the one stopped() reads.
    zmq::pollitem_t items[2] = {{stop.handle(), 0, ZMQ_POLLIN, 0},
                                {req.handle(), 0, ZMQ_POLLIN, 0}};
    beat(req);
    // The first answer may never come (no kernel): the stop signal must still
    // end the wait, or destroying the client would hang at the join.
    do {
        if (stopped(items, 2, -1)) return;
    } while (!(items[1].revents & ZMQ_POLLIN));
    zmq::multipart_t answer;
    answer.recv(req);
    seen.set();

    while (true) {
        // With a count of 1 the REQ socket is not polled, so this is a pause that only the stop
        // signal cuts short. An answer after 200 ms puts the next ping about 60.2 s after the
        // last.
        if (stopped(items, 1, beat_interval_ms)) return;
        beat(req);
        if (stopped(items, 2, answer_window_ms)) return;
        if (items[1].revents & ZMQ_POLLIN) {
            answer.clear();
            answer.recv(req);
            console::write_line("HB: " + frame_text(answer.front()));
        }
    }
}

}  // namespace

void SeenFlag::set() {
    {
        // Without the lock, the change could fall between a waiter's check and its sleep, and the
        // wake-up would be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = true;
    }
    changed_.notify_all();
}

bool SeenFlag::wait_for(std::chrono::milliseconds timeout) const {
    if (value_) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return value_.load(); });
}

void beat(zmq::socket_t& socket) { socket.send(zmq::str_buffer("ping"), zmq::send_flags::none); }

void HB::start_hb(zmq::context_t& context, int port) {
    port_ = port;
    auto sockets = std::make_shared<HeartbeatSockets>();
    sockets->req = connect_local(context, zmq::socket_type::req, port);
    sockets->stop = subscribe_to(context, "inproc://sig");
    // The thread keeps a plain pointer into this HB, which must therefore outlive it.
    SeenFlag* seen = &seen_;
    thread_ = start_thread("HB thread", [sockets, seen]() {
        try {
            heartbeat_loop(*sockets->stop, *sockets->req, *seen);
        } catch (const std::exception& e) {
            console::write_line(std::string("exception in HB thread: ") + e.what());
        }
        close_now(sockets->stop);
        close_now(sockets->req);
    });
}

void HB::join() noexcept { join_thread(thread_); }

}  // namespace client
