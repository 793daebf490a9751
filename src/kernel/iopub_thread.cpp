#include "kernel/iopub_thread.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>
#include <zmq_addon.hpp>

#include "kernel/control_channel.h"
#include "kernel/publication_order.h"
#include "kernel/socket_helpers.h"
#include "kernel/threads.h"

namespace {

using Frames = std::vector<zmq::message_t>;
using publication_order::Kind;

// A front end that stops reading must not grow the kernel without bound: at
// most this many messages wait for each subscriber, and later ones are
// dropped for it (as a PUB socket's high-water mark does). With stream
// messages of at most 64 KiB this bounds a stalled subscriber to tens of
// megabytes of output.
constexpr int subscriber_queue_limit = 1000;

// Messages published before the first front end subscribes are held for it,
// up to this many bytes; beyond that further output is dropped (statuses,
// results and replies' companions are still kept).
constexpr std::size_t held_bytes_limit = 64u << 20;

// After the stop signal, what is queued for front ends still goes out for
// this long (the idle that follows a shutdown reply above all).
constexpr int final_linger_ms = 500;

// A message taken from an in-process channel, its stamp frame removed.
struct Item {
    publication_order::Stamp stamp{Kind::publication, 0};
    Frames frames;
};

bool receive(zmq::socket_t& from, Item& into) {
    into.frames.clear();
    if (!zmq::recv_multipart(from, std::back_inserter(into.frames), zmq::recv_flags::dontwait))
        return false;
    into.stamp = {Kind::publication, 0};
    if (!into.frames.empty()) {
        if (auto stamp = publication_order::read_stamp(into.frames.front())) {
            into.stamp = *stamp;
            into.frames.erase(into.frames.begin());
        }
    }
    return true;
}

std::size_t size_of(const Frames& frames) {
    std::size_t size = 0;
    for (const auto& frame : frames) size += frame.size();
    return size;
}

// A front end subscribes some time after it connects, often after its first
// requests have been answered on the shell port: whatever is published before
// the first subscription arrives is held for it instead of being dropped by
// the publisher (a console would wait for that first "idle" for ever). A
// kernel that nobody subscribes to stops holding after a while.
constexpr auto first_subscriber_wait = std::chrono::seconds(60);

class Publisher {
public:
    explicit Publisher(zmq::socket_t& iopub)
        : iopub_(iopub), holding_until_(std::chrono::steady_clock::now() + first_subscriber_wait) {}

    void send(Frames&& frames, bool is_output) {
        if (holding()) {
            const std::size_t size = size_of(frames);
            if (is_output && held_bytes_ + size > held_bytes_limit) return;
            held_bytes_ += size;
            held_.push_back(std::move(frames));
            return;
        }
        zmq::send_multipart(iopub_, frames, zmq::send_flags::dontwait);
    }

    // Reads the iopub socket's subscription messages; the first subscription
    // releases what was held, in order.
    void read_subscriptions() {
        zmq::message_t message;
        while (iopub_.recv(message, zmq::recv_flags::dontwait)) {
            if (message.size() > 0 && message.data<unsigned char>()[0] == 1) subscribed_ = true;
        }
        if (subscribed_) release();
    }

private:
    bool holding() {
        if (subscribed_) return false;
        if (std::chrono::steady_clock::now() < holding_until_) return true;
        // Nobody came: publish as a plain publisher would, to no one.
        subscribed_ = true;
        held_.clear();
        held_bytes_ = 0;
        return false;
    }

    void release() {
        for (auto& frames : held_) zmq::send_multipart(iopub_, frames, zmq::send_flags::dontwait);
        held_.clear();
        held_bytes_ = 0;
    }

    zmq::socket_t& iopub_;
    std::chrono::steady_clock::time_point holding_until_;
    bool subscribed_ = false;
    std::deque<Frames> held_;
    std::size_t held_bytes_ = 0;
};

// One stream thread's channel: its output, marks and connection news, in the
// order the thread sent them.
struct StreamChannel {
    explicit StreamChannel(zmq::socket_t& s) : socket(s) {}

    void read_all() {
        Item item;
        while (receive(socket, item)) items.push_back(std::move(item));
    }

    // Has everything written before mark `barrier` on this stream arrived?
    bool through(std::uint64_t barrier) const { return connections <= 0 || reached >= barrier; }

    zmq::socket_t& socket;
    std::deque<Item> items;
    int connections = 0;
    std::uint64_t reached = 0;
};

// Sends R's publications and the streams' output in the order R made them
// (see publication_order.h).
class OrderedForwarder {
public:
    OrderedForwarder(Publisher& to, zmq::socket_t& published, zmq::socket_t& fence_answers,
                     StreamChannel& out, StreamChannel& err)
        : to_(to), published_socket_(published), fence_answers_(fence_answers), channels_{&out, &err} {}

    void pump() {
        for (bool progress = true; progress;) {
            progress = false;
            // R's publications first, whichever channel woke the thread: one
            // that R made before writing some output is surely waiting by
            // the time that output arrives, and must hold it back.
            take_published();
            for (StreamChannel* channel : channels_) {
                channel->read_all();
                progress |= forward_stream(*channel);
            }
            if (!published_.empty() && ready(published_.front().stamp.number)) {
                send_published(published_.front());
                published_.pop_front();
                progress = true;
            }
        }
    }

private:
    void take_published() {
        Item item;
        while (receive(published_socket_, item)) published_.push_back(std::move(item));
    }

    bool ready(std::uint64_t barrier) const {
        for (const StreamChannel* channel : channels_)
            if (!channel->through(barrier)) return false;
        return true;
    }

    // Everything at the head of the channel that is not held back by R's
    // waiting publication: output written after it stays.
    bool forward_stream(StreamChannel& channel) {
        bool progress = false;
        while (!channel.items.empty()) {
            Item& item = channel.items.front();
            switch (item.stamp.kind) {
                case Kind::mark:
                    if (item.stamp.number > channel.reached) channel.reached = item.stamp.number;
                    break;
                case Kind::connected:
                    ++channel.connections;
                    // Marks issued before the connection can never arrive on it.
                    if (item.stamp.number > channel.reached) channel.reached = item.stamp.number;
                    break;
                case Kind::disconnected:
                    --channel.connections;
                    break;
                default:
                    if (!published_.empty() && item.stamp.number >= published_.front().stamp.number)
                        return progress;
                    to_.send(std::move(item.frames), true);
                    break;
            }
            channel.items.pop_front();
            progress = true;
        }
        return progress;
    }

    void send_published(Item& item) {
        if (item.stamp.kind != Kind::fence) {
            to_.send(std::move(item.frames), false);
            return;
        }
        // The fence's own number goes back to R, which waits for it.
        if (item.frames.empty()) return;
        fence_answers_.send(item.frames.front(), zmq::send_flags::dontwait);
    }

    Publisher& to_;
    zmq::socket_t& published_socket_;
    zmq::socket_t& fence_answers_;
    StreamChannel* channels_[2];
    std::deque<Item> published_;
};

void limit_subscriber_queues(zmq::socket_t& socket) {
    set_int_option(socket, ZMQ_SNDHWM, subscriber_queue_limit);
}

void serve_iopub(zmq::context_t& context, socket_ptr iopub) {
    socket_ptr pub = subscribe_to(context, "inproc://pub", unbounded_receive);
    // The control thread's statuses, which it publishes while R computes.
    pub->connect(control_publisher_endpoint);
    socket_ptr out = subscribe_to(context, "inproc://outpub", unbounded_receive);
    socket_ptr err = subscribe_to(context, "inproc://errpub", unbounded_receive);
    socket_ptr fence = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pair);
    fence->connect("inproc://fence");
    Publisher to(*iopub);
    StreamChannel from_out(*out);
    StreamChannel from_err(*err);
    OrderedForwarder forwarder(to, *pub, *fence, from_out, from_err);

    std::vector<handler_t> handlers{
        [&] {
            forwarder.pump();
            return true;
        },
        [&] {
            forwarder.pump();
            return true;
        },
        [&] {
            forwarder.pump();
            return true;
        },
        [&] {
            to.read_subscriptions();
            return true;
        },
    };
    std::vector<socket_ptr> sockets;
    sockets.push_back(std::move(pub));
    sockets.push_back(std::move(out));
    sockets.push_back(std::move(err));
    sockets.push_back(std::move(iopub));
    poll(context, std::move(sockets), std::move(handlers), [](std::vector<socket_ptr>& served) {
        socket_ptr& front_ends = served[3];
        if (!front_ends) return;
        front_ends->set(zmq::sockopt::linger, final_linger_ms);
        front_ends->close();
        front_ends.reset();
    });
    close_now(fence);
}

}  // namespace

socket_ptr bind_iopub(zmq::context_t& context, const std::string& endpoint,
                      const socket_setup& setup) {
    // An XPUB socket: a PUB socket to every front end, which also tells the
    // thread when a subscription arrives.
    return listen_on(context, endpoint, zmq::socket_type::xpub, false, [setup](zmq::socket_t& s) {
        if (setup) setup(s);
        limit_subscriber_queues(s);
    });
}

std::thread start_io_thread(zmq::context_t& context, socket_ptr iopub) {
    zmq::context_t* ctx = &context;
    auto owned = std::make_shared<socket_ptr>(std::move(iopub));
    return start_thread("iopub thread", [ctx, owned] { serve_iopub(*ctx, std::move(*owned)); });
}

std::thread start_io_thread(zmq::context_t& context, const std::string& endpoint) {
    return start_io_thread(context, bind_iopub(context, endpoint));
}
