#include "kernel/output_path.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>

#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>

#include "kernel/channels.h"
#include "kernel/iopub_tcp.h"
#include "kernel/console.h"
#include "kernel/iopub_fanout.h"
#include "kernel/socket_helpers.h"
#include "kernel/threads.h"
#include "protocol/jmessage.h"
#include "protocol/utf8.h"

using nlohmann::json;
using publication_order::Entry;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of one stream message. A front end pays for each message it reads
// (jupyter_client about a quarter of a millisecond): below 128 KiB a long
// print is read slower than it is made.
constexpr std::size_t merge_limit = 128 * 1024;
// Output that keeps coming (the next bytes within `text_gap`) is held up to
// `text_hold`, so that a long print costs a few large messages (front ends
// draw each one); output followed by a pause goes out after the gap, and
// the first after a pause at once.
constexpr auto text_hold = std::chrono::milliseconds(200);
constexpr auto text_gap = std::chrono::milliseconds(20);
constexpr int subscriber_queue_messages = 256;
constexpr std::size_t queue_limit = 8u << 20;          // bytes R may queue ahead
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
// A fence waits this long for output to leave the kernel (R's own bound on
// its wait is longer).
constexpr auto fence_patience = std::chrono::milliseconds(4000);
constexpr int delivery_spins = 50;
// How often a writer that waits for room looks at R's interrupt flag.
constexpr auto interrupt_check = std::chrono::milliseconds(50);
constexpr std::size_t read_per_round = 4u << 20;

std::atomic<OutputPath*> active_path{nullptr};
std::atomic<int> log_fd{-1};
// Set in a forked child, which has no output thread.
volatile bool forked_child = false;

void note_fork() { forked_child = true; }

void write_whole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

std::size_t size_of(const zmq::multipart_t& frames) {
    std::size_t size = 0;
    for (const auto& frame : frames) size += frame.size();
    return size;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

namespace output {

void write_log(const std::string& text) {
    const int fd = log_fd.load();
    write_whole(fd >= 0 ? fd : 2, text.data(), text.size());
}

bool logging_aside() { return log_fd.load() >= 0; }

bool write_active(int stream, const char* data, std::size_t size) {
    if (forked_child) {
        write_whole(stream == publication_order::err ? 2 : 1, data, size);
        return true;
    }
    OutputPath* path = active_path.load();
    if (!path) return false;
    path->write(stream, data, size);
    return true;
}

}  // namespace output

// The one thread that owns the iopub socket: it reads the capture pipes,
// takes the queue, orders both and publishes.
class OutputThread : public publication_order::Emitter {
public:
    OutputThread(OutputPath& path, socket_ptr iopub)
        : path_(path),
          iopub_(std::move(iopub)),
          fanout_([this](const std::string& topic, const iopub::Outgoing& message) {
                      return send_to(topic, message);
                  },
                  truncation_note, Clock::now() + first_subscriber_wait,
                  [](const std::string& line) { output::write_log(line + "\n"); }) {
        fanout_.set_acked([](int key) { return iopub::tcp_bytes_acked(key); });
        fanout_.set_written([](int key) { return iopub::tcp_written(key); });
        if (path.signing_key_) {
            // JEP 65: each new subscription is welcomed, the subscriber
            // alone, with the topic it asked for and no parent.
            fanout_.set_welcome([key = *path.signing_key_,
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
        stop_ = subscribe_to(path.context_, channels::stop_signal);
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(&path));
        const std::string monitor_endpoint = std::string(channels::iopub_monitor_prefix) + address;
        if (zmq_socket_monitor(iopub_->handle(), monitor_endpoint.c_str(), ZMQ_EVENT_DISCONNECTED) == 0) {
            monitor_ = std::make_unique<zmq::socket_t>(path.context_, zmq::socket_type::pair);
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
                items.push_back({nullptr, path_.wake_fd_, ZMQ_POLLIN, 0});
                for (int fd : pipes()) {
                    if (fd >= 0) items.push_back({nullptr, fd, ZMQ_POLLIN, 0});
                }
            }
            long timeout = poll_timeout();
            const bool busy = took_text_ || !pending_.empty();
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
                std::lock_guard<std::mutex> lock(path_.mutex_);
                path_.thread_idle_ = idle_;
                // what came while it was busy is taken before it sleeps
                if (idle_ && !paused && !path_.queue_.empty()) timeout = 0;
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
        if (!pending_.empty() && (pending_stream_ != stream || pending_parent_ != parent))
            flush_text();
        if (!captured) took_text_ = true;
        // A long write goes out as messages of the usual size too: the front
        // end reads the first while the rest is still being made.
        do {
            const std::size_t room = pending_.size() < merge_limit ? merge_limit - pending_.size() : 1;
            const std::size_t take = std::min(size, room);
            add_text(stream, captured, data, take, parent);
            data += take;
            size -= take;
        } while (size > 0);
    }

    void add_text(int stream, bool captured, const char* data, std::size_t size,
                  const std::shared_ptr<const JMessage>& parent) {
        const bool was_empty = pending_.empty();
        utf8_[captured ? 1 : 0][stream].feed(data, size, pending_);
        if (pending_.empty()) return;
        last_text_arrived_ = Clock::now();
        if (was_empty) {
            pending_since_ = last_text_arrived_;
            if (pending_since_ - last_text_sent_ >= text_hold) flush_soon_ = true;
        }
        pending_stream_ = stream;
        pending_parent_ = parent;
        if (pending_.size() >= merge_limit) flush_text();
    }

    void entry(Entry&& entry) override {
        flush_text();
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
                finish_partial_text();
                if (!fence_waiting_) fence_since_ = Clock::now();
                fence_waiting_ = std::max(fence_waiting_, entry.fence);
                fence_received_ = fence_received_ || entry.fence_received;
                break;
            case Entry::Kind::text:
                break;
        }
    }

private:
    // A reply or an input request is due: a character R left unfinished
    // can no longer complete, and goes out (as U+FFFD) with the request that
    // wrote it, not at the start of the next one's text. Captured text is
    // left alone: children may write on across requests.
    void finish_partial_text() {
        if (!current_) return;
        for (int stream : {publication_order::out, publication_order::err}) {
            if (!utf8_[0][stream].holding()) continue;
            pending_ = utf8_[0][stream].finish();
            pending_stream_ = stream;
            pending_parent_ = current_;
            flush_text();
        }
    }

    std::vector<int> pipes() {
        std::lock_guard<std::mutex> lock(path_.mutex_);
        return {path_.pipe_fd_[0], path_.pipe_fd_[1]};
    }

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
        if (!pending_.empty()) {
            limit(flush_soon_ ? Clock::duration::zero()
                              : std::min(pending_since_ + text_hold, last_text_arrived_ + text_gap) -
                                    Clock::now());
        }
        const auto now = Clock::now();
        if (const auto next = fanout_.next_pump(now)) limit(*next - now);
        if (trim_at_ != Clock::time_point()) limit(trim_at_ - now);
        if (fence_waiting_ || settled_through_ != taken_through_) limit(std::chrono::milliseconds(1));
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
        if (!pending_.empty() && (flush_soon_ || Clock::now() - pending_since_ >= text_hold ||
                                  Clock::now() - last_text_arrived_ >= text_gap))
            flush_text();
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
            !pending_.empty() || utf8_[0][publication_order::out].holding() ||
            utf8_[0][publication_order::err].holding() || !delivered_soon(false))
            return;
        settled_through_ = taken_through_;
        std::lock_guard<std::mutex> lock(path_.mutex_);
        path_.entries_settled_ = taken_through_;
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
        const bool delivered = delivered_soon(fence_received_);
        if (!delivered && Clock::now() - fence_since_ < fence_patience) return;
        if (!delivered)
            output::write_log("[corvane] output had not left the kernel for every reader after " +
                              std::to_string(fence_patience.count()) +
                              " ms; a reply or an input request goes ahead of it\n");
        std::lock_guard<std::mutex> lock(path_.mutex_);
        if (fence_waiting_ > path_.fences_passed_) path_.fences_passed_ = fence_waiting_;
        fence_waiting_ = 0;
        fence_received_ = false;
        path_.fenced_.notify_all();
    }

    void drain_wake() {
        std::uint64_t count;
        while (::read(path_.wake_fd_, &count, sizeof count) > 0) {
        }
    }

    void read_pipes() {
        char buffer[read_chunk];
        for (int stream : {publication_order::out, publication_order::err}) {
            std::size_t taken = 0;
            while (taken < read_per_round) {
                ssize_t n;
                {
                    // Read and counted at once: a writer's position is exact.
                    std::lock_guard<std::mutex> lock(path_.mutex_);
                    const int fd = path_.pipe_fd_[stream];
                    if (fd < 0) break;
                    n = ::read(fd, buffer, sizeof buffer);
                    if (n > 0) path_.consumed_[stream] += static_cast<std::uint64_t>(n);
                    if (n == 0) {
                        // Every writer is gone (the descriptors were given
                        // back and no child holds them): nothing more comes.
                        ::close(fd);
                        path_.pipe_fd_[stream] = -1;
                    }
                }
                if (n <= 0) break;
                sequencer_.captured(stream, buffer, static_cast<std::size_t>(n));
                taken += static_cast<std::size_t>(n);
            }
        }
    }

    void take_queue() {
        std::vector<Entry> taken;
        {
            std::lock_guard<std::mutex> lock(path_.mutex_);
            taken.swap(path_.queue_);
            taken_through_ = path_.entries_queued_;
            path_.queued_bytes_ = 0;
            path_.signalled_ = false;
        }
        path_.space_.notify_all();
        for (Entry& entry : taken) sequencer_.queued(std::move(entry));
    }

    void flush_text() {
        if (pending_.empty()) return;
        std::string text;
        text.swap(pending_);
        flush_soon_ = false;
        last_text_sent_ = Clock::now();
        const bool to_stderr = pending_stream_ == publication_order::err;
        const std::size_t text_bytes = text.size();
        zmq::multipart_t message =
            JMessage::reply(*pending_parent_, "stream",
                            {{"name", to_stderr ? "stderr" : "stdout"}, {"text", std::move(text)}},
                            json::object());
        fanout_.publish(iopub::make_outgoing(std::move(message), true, pending_parent_, text_bytes),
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
            flush_text();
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

    std::string pending_;
    int pending_stream_ = publication_order::out;
    std::shared_ptr<const JMessage> pending_parent_;
    Clock::time_point pending_since_;
    Clock::time_point last_text_sent_;
    Clock::time_point last_text_arrived_;
    bool flush_soon_ = false;
    bool took_text_ = false;  // queued text came in this round
    std::uint64_t taken_through_ = 0;  // path_.entries_queued_ when last taken
    std::uint64_t settled_through_ = 0;  // path_.entries_settled_ as last set
    std::uint64_t fence_waiting_ = 0;  // the last fence taken, not passed yet
    bool fence_received_ = false;      // one of those waiting asks for receipt
    Clock::time_point fence_since_;
    bool idle_ = true;        // what path_.thread_idle_ says
    Utf8Stream utf8_[2][2];  // [captured][stream]

    std::size_t backlog_peak_ = 0;
    Clock::time_point trim_at_;
    int trims_left_ = 0;
};

OutputPath::OutputPath(zmq::context_t& context)
    : context_(context), r_thread_(std::this_thread::get_id()) {
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, note_fork); });
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    active_path.store(this);
}

OutputPath::~OutputPath() {
    OutputPath* self = this;
    active_path.compare_exchange_strong(self, nullptr);
    stop_capture();
    for (int& fd : pipe_fd_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (pipe_epoll_ >= 0) ::close(pipe_epoll_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

socket_ptr OutputPath::bind_iopub(zmq::context_t& context, const std::string& endpoint,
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

std::thread OutputPath::start(socket_ptr iopub, const std::string& name,
                              std::optional<std::string> key) {
    signing_key_ = std::move(key);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
    }
    // A std::function must be copyable: the socket travels in a shared box.
    auto socket = std::make_shared<socket_ptr>(std::move(iopub));
    return start_thread(name.c_str(), [this, socket] {
        struct Ended {
            OutputPath& path;
            ~Ended() {
                {
                    std::lock_guard<std::mutex> lock(path.mutex_);
                    path.running_ = false;
                }
                path.fenced_.notify_all();
                path.space_.notify_all();
            }
        } ended{*this};
        OutputThread thread(*this, std::move(*socket));
        thread.run();
    });
}

void OutputPath::capture(int out_fd, int err_fd) {
    if (capturing() || forked_child) return;
    const int targets[2] = {out_fd, err_fd};
    int saved[2] = {-1, -1};
    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    auto undo = [&] {
        for (int i = 0; i < 2; ++i) {
            if (saved[i] >= 0) ::close(saved[i]);
            for (int fd : pipes[i])
                if (fd >= 0) ::close(fd);
        }
    };
    for (int i = 0; i < 2; ++i) {
        saved[i] = ::fcntl(targets[i], F_DUPFD_CLOEXEC, 3);
        if (saved[i] < 0 || ::pipe2(pipes[i], O_CLOEXEC) != 0) {
            const int error = errno;
            undo();
            throw std::system_error(error, std::generic_category(), "capturing output");
        }
        ::fcntl(pipes[i][0], F_SETFL, O_NONBLOCK);
        // Room for bursts from children while the thread is busy.
        ::fcntl(pipes[i][1], F_SETPIPE_SZ, 1 << 20);
    }
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; watch >= 0 && i < 2; ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = pipes[i][0];
        ::epoll_ctl(watch, EPOLL_CTL_ADD, pipes[i][0], &event);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(mutex_);
    pipe_epoll_ = watch;
    for (int i = 0; i < 2; ++i) {
        // The new descriptor is inherited by children: that is the point.
        while (::dup2(pipes[i][1], targets[i]) < 0 && errno == EINTR) {
        }
        ::close(pipes[i][1]);
        pipe_fd_[i] = pipes[i][0];
        saved_fd_[i] = saved[i];
        capture_fd_[i] = targets[i];
    }
    capturing_.store(true, std::memory_order_release);
    log_fd.store(saved_fd_[1]);
    // Line by line, as on a terminal: printf output then keeps its place
    // among what the same code writes to the unbuffered stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // The thread polls the pipes from its next round on.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void OutputPath::stop_capture() noexcept {
    if (!capturing() || forked_child) return;
    std::fflush(stdout);
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 2; ++i) {
        while (::dup2(saved_fd_[i], capture_fd_[i]) < 0 && errno == EINTR) {
        }
    }
    log_fd.store(-1);
    for (int i = 0; i < 2; ++i) {
        ::close(saved_fd_[i]);
        saved_fd_[i] = -1;
        capture_fd_[i] = -1;
    }
    capturing_.store(false, std::memory_order_release);
}

publication_order::Position OutputPath::position_locked() {
    publication_order::Position position;
    position.bytes[0] = consumed_[0];
    position.bytes[1] = consumed_[1];
    if (pipe_fd_[0] < 0 && pipe_fd_[1] < 0) return position;
    // Mostly both pipes are empty, and then what the output thread read is
    // all they received. The epoll set says so in one call that costs about
    // as much as no call at all (a write to a pipe puts it on the ready list
    // before the write returns, so nothing written before now is missed).
    epoll_event ready[2];
    const int count = pipe_epoll_ >= 0 ? ::epoll_wait(pipe_epoll_, ready, 2, 0) : -1;
    if (count == 0) return position;
    for (int i = 0; i < 2; ++i) {
        if (pipe_fd_[i] < 0) continue;
        if (count > 0) {
            bool listed = false;
            for (int k = 0; k < count; ++k) listed = listed || ready[k].data.fd == pipe_fd_[i];
            if (!listed) continue;
        }
        // A failed wait (a signal) asks every pipe.
        int waiting = 0;
        if (::ioctl(pipe_fd_[i], FIONREAD, &waiting) != 0) waiting = 0;
        position.bytes[i] += static_cast<std::uint64_t>(waiting);
    }
    return position;
}

bool OutputPath::nothing_unread_locked() {
    const publication_order::Position position = position_locked();
    return position.bytes[0] == consumed_[0] && position.bytes[1] == consumed_[1];
}

bool OutputPath::capturing() { return capturing_.load(std::memory_order_acquire); }

void OutputPath::enqueue(Entry&& entry, std::size_t bytes, bool may_wait) {
    if (forked_child) return;
    // What compiled code on this thread printed through stdio is in the pipe
    // before the position is taken.
    if (capturing()) std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex_);
    entry.position = position_locked();
    queue_.push_back(std::move(entry));
    ++entries_queued_;
    queued_bytes_ += bytes;
    queued_locked(lock, false, may_wait);
}

void OutputPath::queued_locked(std::unique_lock<std::mutex>& lock, bool is_text, bool may_wait) {
    if (!signalled_ && (!is_text || thread_idle_ || queued_bytes_ >= merge_limit)) {
        signalled_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    if (!may_wait) return;
    // The output thread takes no more while a reading front end is far
    // behind: R waits for it, woken when the thread takes the queue. An
    // interrupt (the front end's SIGINT or interrupt_request) ends the wait
    // on R's thread: the write returns and R ends the cell.
    const bool on_r_thread = std::this_thread::get_id() == r_thread_;
    while (running_ && queued_bytes_ > queue_limit) {
        if (on_r_thread && R_interrupts_pending) return;
        space_.wait_for(lock, interrupt_check);
    }
}

void OutputPath::write(int stream, const char* data, std::size_t size) {
    if (size == 0) return;
    if (forked_child) {
        output::write_active(stream, data, size);
        return;
    }
    const int to = stream == publication_order::err ? publication_order::err : publication_order::out;
    if (capturing()) std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex_);
    const publication_order::Position position = position_locked();
    // Text that follows text of the same stream, with nothing captured in
    // between, joins it: most writes are small and come in runs.
    if (!queue_.empty()) {
        Entry& last = queue_.back();
        if (last.kind == Entry::Kind::text && last.stream == to && last.position == position &&
            last.text.size() < merge_limit) {
            last.text.append(data, size);
            queued_bytes_ += size;
            queued_locked(lock, true);
            return;
        }
    }
    Entry entry;
    entry.kind = Entry::Kind::text;
    entry.stream = to;
    entry.position = position;
    entry.text.assign(data, size);
    queue_.push_back(std::move(entry));
    ++entries_queued_;
    queued_bytes_ += size;
    queued_locked(lock, true);
}

void OutputPath::publish(zmq::multipart_t&& frames) {
    Entry entry;
    entry.kind = Entry::Kind::publication;
    const std::size_t bytes = size_of(frames);
    entry.frames = std::move(frames);
    enqueue(std::move(entry), bytes);
}

void OutputPath::publish_now(zmq::multipart_t&& frames) {
    Entry entry;
    entry.kind = Entry::Kind::publication;
    const std::size_t bytes = size_of(frames);
    entry.frames = std::move(frames);
    enqueue(std::move(entry), bytes, false);
}

void OutputPath::begin_request(std::shared_ptr<const JMessage> request, bool is_execute,
                               zmq::multipart_t&& busy) {
    Entry parent;
    parent.kind = Entry::Kind::parent;
    parent.parent = std::move(request);
    parent.parent_is_execute = is_execute;
    enqueue(std::move(parent), 0);
    publish(std::move(busy));
}

bool OutputPath::fence(std::chrono::milliseconds bound, bool received) {
    if (forked_child) return true;
    if (capturing()) std::fflush(stdout);
    std::uint64_t number;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return true;
        // Mostly the thread has sent all there was by the time R replies:
        // then a round with it would cost two wake-ups and tell nothing.
        if (!received && queue_.empty() && entries_settled_ == entries_queued_ &&
            nothing_unread_locked())
            return true;
        number = ++fences_issued_;
    }
    Entry entry;
    entry.kind = Entry::Kind::fence;
    entry.fence = number;
    entry.fence_received = received;
    enqueue(std::move(entry), 0);
    std::unique_lock<std::mutex> lock(mutex_);
    return fenced_.wait_for(lock, bound, [&] { return fences_passed_ >= number || !running_; });
}
