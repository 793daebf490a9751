/*
 * Ends a context's background loops with one published message. await_loops counts the
 * subscription notices it reads from the publisher until they match the loops announced through
 * expect_loop; send goes through that wait first and publishes once.
 */
#include "kernel/stop_signal.h"

#include <cerrno>
#include <vector>

#include "kernel/channels.h"
#include "kernel/console.h"

StopSignal::StopSignal(zmq::context_t& context)
    : publisher_(listen_on(context, channels::stop_signal, zmq::socket_type::xpub, false,
                           [](zmq::socket_t& socket) {
                               // Every subscription is reported, not only
                               // the first for a topic: all loops take "".
                               socket.set(zmq::sockopt::xpub_verbose, 1);
                               unbounded_receive(socket);
                           })) {}

StopSignal::~StopSignal() { close_now(publisher_); }

bool StopSignal::await_loops(std::chrono::milliseconds bound) {
    if (!publisher_) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (subscribed_ < expected_) {
        // Rounds down to whole milliseconds, so 0.4 ms left counts as 0 and ends the wait. It also
        // keeps a negative timeout, which ZeroMQ takes as no limit, away from poll_items.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        std::vector<zmq::pollitem_t> items{{publisher_->handle(), 0, ZMQ_POLLIN, 0}};
        if (poll_items(items, left) == 0) continue;
        zmq::message_t notice;
        try {
            if (!publisher_->recv(notice, zmq::recv_flags::dontwait)) continue;
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            throw;
        }
        // A subscription starts with 1, an unsubscription with 0.
        if (notice.size() > 0 && notice.data<unsigned char>()[0] == 1) ++subscribed_;
    }
    return true;
}

void StopSignal::send() noexcept {
    if (sent_ || !publisher_) return;
    // Set before the wait, so a first call that fails is not tried again.
    sent_ = true;
    try {
        // A timeout is only reported: the loops that did subscribe still get the message.
        if (!await_loops())
            console::write_line("a background loop never subscribed to the stop signal");
        publisher_->send(zmq::message_t(), zmq::send_flags::dontwait);
    } catch (...) {
        // The context is going away: there is no loop left to stop.
    }
}
