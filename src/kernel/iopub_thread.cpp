#include "kernel/iopub_thread.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>
#include <zmq_addon.hpp>

#include "kernel/publication_order.h"
#include "kernel/socket_helpers.h"
#include "kernel/threads.h"

namespace {

using Frames = std::vector<zmq::message_t>;

// A message taken from an in-process channel, its stamp frame removed.
struct Publication {
    Frames frames;
    std::optional<std::uint64_t> number;
};

bool receive(zmq::socket_t& from, Publication& into) {
    into.frames.clear();
    if (!zmq::recv_multipart(from, std::back_inserter(into.frames), zmq::recv_flags::dontwait))
        return false;
    into.number.reset();
    if (!into.frames.empty()) {
        into.number = publication_order::read_stamp(into.frames.front());
        if (into.number) into.frames.erase(into.frames.begin());
    }
    return true;
}

// Index of the delimiter frame; frames.size() when there is none.
std::size_t delimiter_of(const Frames& frames) {
    std::size_t delimiter = 0;
    while (delimiter < frames.size() && frames[delimiter].to_string_view() != "<IDS|MSG>")
        ++delimiter;
    return delimiter;
}

// "busy" and "execute_input" open a request: R publishes them before it
// writes any of that request's output (what it wrote for the request before
// went out ahead of that request's "idle"), so output waiting now comes after
// them.
bool opens_request(const Frames& frames) {
    const std::size_t delimiter = delimiter_of(frames);
    if (delimiter + 5 >= frames.size()) return false;
    const std::string_view header = frames[delimiter + 2].to_string_view();
    const std::string_view content = frames[delimiter + 5].to_string_view();
    if (header.find("\"msg_type\":\"execute_input\"") != std::string_view::npos) return true;
    return header.find("\"msg_type\":\"status\"") != std::string_view::npos &&
           content == "{\"execution_state\":\"busy\"}";
}

// The parent header frame, as signed: every message of one request carries
// the same bytes there.
std::string_view parent_of(const Frames& frames) {
    const std::size_t delimiter = delimiter_of(frames);
    if (delimiter + 3 >= frames.size()) return {};
    return frames[delimiter + 3].to_string_view();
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

    void send(Frames&& frames) {
        if (holding()) {
            held_.push_back(std::move(frames));
            return;
        }
        zmq::send_multipart(iopub_, frames);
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
        return false;
    }

    void release() {
        for (auto& frames : held_) zmq::send_multipart(iopub_, frames);
        held_.clear();
    }

    zmq::socket_t& iopub_;
    std::chrono::steady_clock::time_point holding_until_;
    bool subscribed_ = false;
    std::deque<Frames> held_;
};

// One stream thread's channel, with room to look at its next message before
// deciding whether it goes out ahead of a message of R's.
class StreamChannel {
public:
    explicit StreamChannel(zmq::socket_t& socket) : socket_(socket) {}

    // Sends what was looked at, then one more waiting message.
    void forward_one(Publisher& to) {
        send_looked_at(to);
        if (peek()) send_looked_at(to);
    }

    // Sends the waiting output that was published before `message`. Without
    // stamps, output of the same request is taken to be earlier unless the
    // message opens that request.
    void forward_before(const Publication& message, Publisher& to) {
        while (peek() && published_before(*next_, message)) send_looked_at(to);
    }

    void send_looked_at(Publisher& to) {
        if (!next_) return;
        to.send(std::move(next_->frames));
        next_.reset();
    }

private:
    bool peek() {
        if (next_) return true;
        Publication message;
        if (!receive(socket_, message)) return false;
        next_ = std::move(message);
        return true;
    }

    static bool published_before(const Publication& output, const Publication& message) {
        if (output.number && message.number) return *output.number < *message.number;
        return !opens_request(message.frames) && parent_of(output.frames) == parent_of(message.frames);
    }

    zmq::socket_t& socket_;
    std::optional<Publication> next_;
};

void serve_iopub(zmq::context_t& context, const std::string& endpoint) {
    // An XPUB socket: a PUB socket to every front end, which also tells this
    // thread when a subscription arrives.
    socket_ptr iopub = listen_on(context, endpoint, zmq::socket_type::xpub, false, unbounded_send);
    socket_ptr pub = subscribe_to(context, "inproc://pub", unbounded_receive);
    socket_ptr out = subscribe_to(context, "inproc://outpub", unbounded_receive);
    socket_ptr err = subscribe_to(context, "inproc://errpub", unbounded_receive);
    Publisher to(*iopub);
    zmq::socket_t& from_pub = *pub;
    StreamChannel from_out(*out);
    StreamChannel from_err(*err);

    std::vector<handler_t> handlers{
        // R publishes a message of its own only after the stream threads
        // have passed on everything it wrote before, so the output with
        // smaller numbers that waits now goes out ahead of it.
        // Everything R has published is taken now, before the stream
        // handlers below run in this round.
        [&] {
            Publication message;
            while (receive(from_pub, message)) {
                from_out.forward_before(message, to);
                from_err.forward_before(message, to);
                to.send(std::move(message.frames));
            }
            // R's queue is empty: output that was looked at goes out now, as
            // no wake-up may come for it.
            from_out.send_looked_at(to);
            from_err.send_looked_at(to);
            return true;
        },
        [&] {
            from_out.forward_one(to);
            return true;
        },
        [&] {
            from_err.forward_one(to);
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
    poll(context, std::move(sockets), std::move(handlers));
}

}  // namespace

std::thread start_io_thread(zmq::context_t& context, const std::string& endpoint) {
    zmq::context_t* ctx = &context;
    // The name leads the console line of a failure such as a taken port.
    const std::string name = "iopub thread on " + endpoint;
    return start_thread(name.c_str(), [ctx, endpoint] { serve_iopub(*ctx, endpoint); });
}
