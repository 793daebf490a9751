#include "kernel/iopub_thread.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "kernel/channels.h"
#include "kernel/console.h"
#include "kernel/iopub_fanout.h"
#include "kernel/iopub_tcp.h"
#include "kernel/output_path.h"
#include "kernel/text_merger.h"
#include "protocol/jmessage.h"

using nlohmann::json;
using publication_order::Entry;

namespace {

using Clock = std::chrono::steady_clock;
using output::merge_limit;

constexpr int subscriber_queue_messages = 256;
constexpr auto backlog_retry = std::chrono::milliseconds(2);
// A front end subscribes some time after it connects, often after its first
// requests were answered on the shell port: what is published before the
// first subscription is held for it (a console would wait for that first
// "idle" for ever). A kernel that nobody subscribes to stops holding.
constexpr auto first_subscriber_wait = std::chrono::seconds(60);
// After the stop signal, what is queued still goes out for this long (the
// idle that follows a shutdown reply above all).
constexpr auto final_linger = std::chrono::milliseconds(500);
// While text keeps coming, the output thread takes the queue this often
// without being woken.
constexpr auto text_poll = std::chrono::milliseconds(2);
constexpr std::size_t read_chunk = 64 * 1024;
constexpr std::size_t read_per_round = 4u << 20;
// A fence waits this long for output to leave the kernel (R's own bound on
// its wait is longer).
constexpr auto fence_patience = std::chrono::milliseconds(4000);
constexpr int delivery_spins = 50;
// How long an input request waits after its text was received: a front end
// that forwards whichever of its sockets it reads first (the Notebook
// server) then reads the text first even on a busy machine, and a person
// never notices.
constexpr auto question_margin = std::chrono::milliseconds(10);

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The one thread that owns the iopub socket: it reads the capture pipes,
// takes the queue, orders both and publishes.
class OutputThread : public publication_order::Emitter {
public:
    OutputThread(OutputPath& path, socket_ptr iopub, const std::optional<SigningKey>& key)
        : path_(path),
          iopub_(std::move(iopub)),
          fanout_([this](const std::string& topic, const iopub::Outgoing& message) {
                      return send_to(topic, message);
                  },
                  truncation_note, Clock::now() + first_subscriber_wait,
                  [](const std::string& line) { output::write_log(line + "\n"); }) {
        fanout_.set_acked([](int key) { return iopub::tcp_bytes_acked(key); });
        fanout_.set_written([](int key) { return iopub::tcp_written(key); });
        if (key) {
            // JEP 65: each new subscription is welcomed, the subscriber
            // alone, with the topic it asked for and no parent.
            fanout_.set_welcome([key = *key,
                                 session = JMessage::uniq_id()](const std::string& prefix) {
                JMessage welcome(key);
                welcome.body = {{"header",
                                 {{"msg_id", JMessage::uniq_id()},
                                  {"username", "kernel"},
                                  {"session", session},
                                  {"date", utc_now()},
                                  {"msg_type", "iopub_welcome"},
                                  {"version", JMessage::protocol_version}}},
                                {"parent_header", json::object()},
                                {"metadata", json::object()},
                                {"content", {{"subscription", prefix}}}};
                return iopub::make_outgoing(welcome.to_multipart_t());
            });
        }
        stop_ = subscribe_to(path.context(), channels::stop_signal);
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(&path));
        const std::string monitor_endpoint = std::string(channels::iopub_monitor_prefix) + address;
        if (zmq_socket_monitor(iopub_->handle(), monitor_endpoint.c_str(), ZMQ_EVENT_DISCONNECTED) == 0) {
            monitor_ = std::make_unique<zmq::socket_t>(path.context(), zmq::socket_type::pair);
            monitor_->set(zmq::sockopt::linger, 0);
            monitor_->connect(monitor_endpoint);
        }
    }

    ~OutputThread() {
        if (iopub_) zmq_socket_monitor(iopub_->handle(), nullptr, 0);
        close_now(monitor_);
        close_now(stop_);
        close_now(iopub_);
    }

    void run() {
        while (true) {
            const bool paused = paused_now();
            std::vector<zmq_pollitem_t> items{{stop_->handle(), 0, ZMQ_POLLIN, 0},
                                              {iopub_->handle(), 0, ZMQ_POLLIN, 0}};
            if (monitor_) items.push_back({monitor_->handle(), 0, ZMQ_POLLIN, 0});
            const std::size_t monitor_item = monitor_ ? 2 : items.size();
            // While paused a wake-up is left where it is, not eaten: it is
            // taken with the queue once the subscriber behind has room
            // (round() looks at the queue after every retry of the backlog,
            // and the backlog is retried every few milliseconds).
            if (!paused) {
                items.push_back({nullptr, path_.wake_fd(), ZMQ_POLLIN, 0});
                for (int fd : path_.pipe_fds()) {
                    if (fd >= 0) items.push_back({nullptr, fd, ZMQ_POLLIN, 0});
                }
            }
            long timeout = poll_timeout();
            const bool busy = took_text_ || merger_.pending();
            took_text_ = false;
            if (busy) {
                // Text queued while the thread is busy with text wakes
                // nobody: it is taken within text_poll.
                const long poll_ms = static_cast<long>(text_poll.count());
                if (timeout < 0 || timeout > poll_ms) timeout = poll_ms;
            }
            if (busy == idle_) {
                // The lock only when that changes: while the thread is idle
                // every entry wakes it, and a cell without text costs nothing.
                idle_ = !busy;
                const bool waiting = path_.thread_sleeps(idle_);
                // what came while it was busy is taken before it sleeps
                if (idle_ && !paused && waiting) timeout = 0;
            }
            if (zmq_poll(items.data(), static_cast<int>(items.size()), timeout) < 0) {
                if (!poll_failure_is_retried("iopub thread")) break;
                continue;
            }
            if (items[0].revents & ZMQ_POLLIN) break;
            try {
                // Departures first: a new connection may reuse a descriptor.
                if (monitor_item < items.size() && (items[monitor_item].revents & ZMQ_POLLIN))
                    read_monitor();
                if (items[1].revents & ZMQ_POLLIN) read_subscriptions();
                round();
            } catch (const std::exception& e) {
                console::write_line(std::string("Encountered C++ exception: ") + e.what());
                console::write_line("Polling continues...");
            }
        }
        finish();
    }

    void text(int stream, bool captured, const char* data, std::size_t size) override {
        std::shared_ptr<const JMessage> parent =
            captured && last_execute_ ? last_execute_ : current_;
        if (!parent) return;  // before any request nothing can name a parent
        if (!captured) took_text_ = true;
        merger_.add(stream, captured, data, size, parent, Clock::now());
    }

    void entry(Entry&& entry) override {
        merger_.flush(Clock::now());
        switch (entry.kind) {
            case Entry::Kind::parent:
                current_ = entry.parent;
                if (entry.parent_is_execute) last_execute_ = entry.parent;
                break;
            case Entry::Kind::publication:
                send(std::move(entry.frames), false);
                break;
            case Entry::Kind::fence:
                // before a reply or an input request: the text is whole,
                // and passed once it has left the kernel (check_fence)
                merger_.finish_own(current_, Clock::now());
                if (!fence_waiting_) fence_since_ = Clock::now();
                fence_waiting_ = std::max(fence_waiting_, entry.fence);
                fence_received_ = fence_received_ || entry.fence_received;
                break;
            case Entry::Kind::text:
                break;
        }
    }

private:
    // A subscriber that is slow but reading holds R back rather than lose
    // its text (iopub_fanout.h).
    bool paused_now() const { return fanout_.pausing(); }

    long poll_timeout() const {
        long timeout = -1;
        auto limit = [&](Clock::duration d) {
            long ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
            if (ms < 0) ms = 0;
            if (timeout < 0 || ms < timeout) timeout = ms;
        };
        const auto now = Clock::now();
        if (const auto due = merger_.due()) limit(*due - now);
        if (const auto next = fanout_.next_pump(now)) limit(*next - now);
        if (trim_at_ != Clock::time_point()) limit(trim_at_ - now);
        // Delivery is looked at again soon while a fence waits, or while what
        // was sent has still to leave (text that keeps coming sets its own pace).
        if (fence_waiting_ || (settled_through_ != taken_through_ && !merger_.pending() && !took_text_))
            limit(std::chrono::milliseconds(1));
        return timeout;
    }

    void round() {
        // The backlog first: room it finds lets the queue be taken now.
        retry_backlog();
        if (!paused_now()) {
            drain_wake();
            read_pipes();
            take_queue();
            sequencer_.drain(*this);
        }
        merger_.flush_due(Clock::now());
        check_fence();
        note_settled();
        if (trim_at_ != Clock::time_point() && Clock::now() >= trim_at_ && fanout_.idle()) {
            malloc_trim(0);
            // ZeroMQ's I/O thread frees a departed front end's queue in its
            // own time (later on a busy machine), and R frees the cell's
            // garbage at its next collection: a few more tries, a second
            // apart, give those back too.
            trim_at_ = --trims_left_ > 0 ? Clock::now() + std::chrono::seconds(1) : Clock::time_point();
        }
    }

    // Everything taken from the queue so far is out, none of it held back
    // and no subscriber holding the thread back: a fence now needs no round
    // with this thread (OutputPath::fence).
    void note_settled() {
        if (settled_through_ == taken_through_ || paused_now() || sequencer_.waiting() ||
            merger_.pending() || merger_.holding_own() || !delivered_soon(false))
            return;
        settled_through_ = taken_through_;
        path_.settled(taken_through_);
    }

    // ZeroMQ's I/O thread writes what was sent within microseconds: it is
    // given a few turns before the thread falls back to its 1 ms poll.
    bool delivered_soon(bool received) {
        for (int turn = 0; turn < delivery_spins; ++turn) {
            if (fanout_.delivered(Clock::now(), received)) return true;
            std::this_thread::yield();
        }
        return fanout_.delivered(Clock::now(), received);
    }

    // A fence is passed once what came before it has left the kernel for
    // every subscriber that reads; one that cannot be within the bound is
    // passed all the same, and the log says so.
    void check_fence() {
        if (!fence_waiting_) return;
        const auto now = Clock::now();
        const bool delivered = delivered_soon(fence_received_);
        if (!delivered) received_at_.reset();
        if (delivered && fence_received_) {
            // An input request: the front end has the text; the question
            // follows a moment later, so that one that reads both sockets
            // as they come reads the text first.
            if (!received_at_) received_at_ = now;
            if (now - *received_at_ < question_margin) return;
        }
        if (!delivered && now - fence_since_ < fence_patience) return;
        received_at_.reset();
        if (!delivered)
            output::write_log("[corvane] output had not left the kernel for every reader after " +
                              std::to_string(fence_patience.count()) +
                              " ms; a reply or an input request goes ahead of it\n");
        path_.pass_fence(fence_waiting_);
        fence_waiting_ = 0;
        fence_received_ = false;
    }

    void drain_wake() { path_.drain_wake(); }

    void read_pipes() {
        char buffer[read_chunk];
        for (int stream : {publication_order::out, publication_order::err}) {
            std::size_t taken = 0;
            while (taken < read_per_round) {
                const ssize_t n = path_.read_pipe(stream, buffer, sizeof buffer);
                if (n <= 0) break;
                sequencer_.captured(stream, buffer, static_cast<std::size_t>(n));
                taken += static_cast<std::size_t>(n);
            }
        }
    }

    void take_queue() {
        OutputPath::Taken taken = path_.take();
        taken_through_ = taken.through;
        for (Entry& entry : taken.entries) sequencer_.queued(std::move(entry));
    }

    void send_text(int stream, std::string&& text, const std::shared_ptr<const JMessage>& parent) {
        const std::size_t text_bytes = text.size();
        zmq::multipart_t message = JMessage::reply(
            *parent, "stream",
            {{"name", stream == publication_order::err ? "stderr" : "stdout"}, {"text", std::move(text)}},
            json::object());
        fanout_.publish(iopub::make_outgoing(std::move(message), true, parent, text_bytes),
                        Clock::now());
        note_peak();
    }

    static iopub::OutgoingPtr truncation_note(const std::shared_ptr<const JMessage>& parent,
                                              std::uint64_t bytes) {
        zmq::multipart_t note = JMessage::reply(
            *parent, "stream",
            {{"name", "stderr"}, {"text", "[output truncated: " + megabytes(bytes) + "]\n"}},
            json::object());
        return iopub::make_outgoing(std::move(note));
    }

    void send(zmq::multipart_t&& frames, bool is_stream) {
        fanout_.publish(iopub::make_outgoing(std::move(frames), is_stream), Clock::now());
        note_peak();
    }

    void note_peak() {
        const std::size_t waiting = fanout_.waiting_bytes();
        if (waiting > backlog_peak_) backlog_peak_ = waiting;
    }

    // The message to one subscriber, behind its private topic: the whole
    // message or, when its queue is full, nothing. Only the first part can
    // find it full; the rest goes with it. Frames are shared, not copied.
    bool send_to(const std::string& topic, const iopub::Outgoing& message) {
        if (!iopub_->send(zmq::buffer(topic), zmq::send_flags::dontwait | zmq::send_flags::sndmore))
            return false;
        const std::size_t count = message.frames.size();
        for (std::size_t i = 0; i < count; ++i) {
            zmq::message_t part;
            part.copy(message.frames[i]);
            const auto flags = zmq::send_flags::dontwait |
                               (i + 1 < count ? zmq::send_flags::sndmore : zmq::send_flags::none);
            while (!iopub_->send(part, flags)) {
            }
        }
        return true;
    }

    void retry_backlog() {
        fanout_.pump(Clock::now());
        if (fanout_.idle() && backlog_peak_ >= (4u << 20)) {
            backlog_peak_ = 0;
            malloc_trim(0);
        }
    }

    // Each subscription is answered at once (ZeroMQ applies a topic set now
    // to the connection whose message was read last) with the connection's
    // private topic. The connection is known by its descriptor; a departure
    // that freed a descriptor is read before a subscription that may reuse it.
    void read_subscriptions() {
        zmq::message_t message;
        while (true) {
            if (monitor_) read_monitor();
            if (!iopub_->recv(message, zmq::recv_flags::dontwait)) break;
            if (message.size() == 0) continue;
            const unsigned char kind = message.data<unsigned char>()[0];
            if (kind > 1) continue;
            const char* fd = zmq_msg_gets(message.handle(), "__fd");
            // A connection that ended sends its unsubscriptions with no
            // descriptor: the monitor reports the departure itself.
            if (kind == 0 && !fd) continue;
            const int key = fd ? std::atoi(fd) : -1;
            const std::string prefix(message.data<char>() + 1, message.size() - 1);
            if (kind == 1) {
                const std::string topic = fanout_.subscribe(key, prefix, Clock::now());
                if (!topic.empty()) {
                    iopub_->set(zmq::sockopt::subscribe, topic);
                    fanout_.pump(Clock::now());
                }
            } else {
                const std::string topic = fanout_.unsubscribe(key, prefix);
                if (!topic.empty()) {
                    iopub_->set(zmq::sockopt::unsubscribe, topic);
                    trim_soon();
                }
            }
        }
    }

    // A front end left: what its queue held is freed by ZeroMQ's own thread
    // shortly; give it back to the system then.
    void read_monitor() {
        zmq::multipart_t event;
        while (event.recv(*monitor_, ZMQ_DONTWAIT)) {
            if (!event.empty() && event[0].size() >= 6) {
                std::uint16_t kind;
                std::uint32_t fd;
                std::memcpy(&kind, event[0].data(), sizeof kind);
                std::memcpy(&fd, event[0].data<char>() + 2, sizeof fd);
                if (kind == ZMQ_EVENT_DISCONNECTED) fanout_.left(static_cast<int>(fd));
            }
            event.clear();
            trim_soon();
        }
    }

    void trim_soon() {
        trim_at_ = Clock::now() + std::chrono::seconds(1);
        trims_left_ = 5;
    }

    void finish() {
        // Whatever R queued and the pipes hold still goes out, and the
        // backlog gets a last chance.
        try {
            read_pipes();
            take_queue();
            sequencer_.drain(*this);
            merger_.flush(Clock::now());
            const auto deadline = Clock::now() + final_linger;
            // Held messages that no subscriber came for are not waited for.
            auto waiting = [this] { return fanout_.subscribers() > 0 && !fanout_.idle(); };
            while (waiting() && Clock::now() < deadline) {
                fanout_.pump(Clock::now());
                if (waiting()) std::this_thread::sleep_for(backlog_retry);
            }
        } catch (const std::exception& e) {
            console::write_line(std::string("Encountered C++ exception: ") + e.what());
        }
        if (iopub_) {
            try {
                iopub_->set(zmq::sockopt::linger, static_cast<int>(final_linger.count()));
                iopub_->close();
            } catch (...) {
            }
            iopub_.reset();
        }
    }

    OutputPath& path_;
    socket_ptr iopub_;
    socket_ptr stop_;
    socket_ptr monitor_;
    publication_order::Sequencer sequencer_;
    iopub::Fanout fanout_;

    std::shared_ptr<const JMessage> current_;
    std::shared_ptr<const JMessage> last_execute_;

    output::TextMerger merger_{[this](int stream, std::string&& text,
                                      const std::shared_ptr<const JMessage>& parent) {
        send_text(stream, std::move(text), parent);
    }};
    bool took_text_ = false;  // queued text came in this round
    std::uint64_t taken_through_ = 0;  // entries ever queued, when last taken
    std::uint64_t settled_through_ = 0;  // as last told to the path
    std::uint64_t fence_waiting_ = 0;  // the last fence taken, not passed yet
    bool fence_received_ = false;      // one of those waiting asks for receipt
    std::optional<Clock::time_point> received_at_;  // when that receipt was seen
    Clock::time_point fence_since_;
    bool idle_ = true;        // what the path was last told

    std::size_t backlog_peak_ = 0;
    Clock::time_point trim_at_;
    int trims_left_ = 0;
};


}  // namespace

socket_ptr bind_iopub(zmq::context_t& context, const std::string& endpoint,
                      const socket_setup& setup) {
    return listen_on(context, endpoint, zmq::socket_type::xpub, false,
                     [setup](zmq::socket_t& socket) {
                         if (setup) setup(socket);
                         set_int_option(socket, ZMQ_SNDHWM, subscriber_queue_messages);
                         set_int_option(socket, ZMQ_XPUB_NODROP, 1);
                         // Each subscriber gets a private topic (iopub_fanout.h).
                         set_int_option(socket, ZMQ_XPUB_MANUAL, 1);
                     });
}

IopubChannel::IopubChannel(OutputPath& path, StopSignal& stop, socket_ptr iopub,
                           const std::string& name, std::optional<SigningKey> key)
    : stop_(stop) {
    path.thread_started();
    // A std::function must be copyable: the socket travels in a shared box.
    auto socket = std::make_shared<socket_ptr>(std::move(iopub));
    try {
        thread_ = JoiningThread(start_thread(name.c_str(), [&path, socket, key] {
            struct Ended {
                OutputPath& path;
                ~Ended() { path.thread_ended(); }
            } ended{path};
            OutputThread thread(path, std::move(*socket), key);
            thread.run();
        }));
    } catch (...) {
        path.thread_ended();
        throw;
    }
    stop_.expect_loop();
}

IopubChannel::IopubChannel(OutputPath& path, StopSignal& stop, const std::string& endpoint)
    : IopubChannel(path, stop, bind_iopub(path.context(), endpoint), "iopub thread on " + endpoint) {}

IopubChannel::~IopubChannel() { stop_.send(); }
