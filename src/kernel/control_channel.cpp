#include "kernel/control_channel.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <zmq_addon.hpp>

#include "kernel/console.h"
#include "kernel/output_path.h"
#include "kernel/debug_state.h"
#include "kernel/threads.h"
#include "kernel/usage.h"
#include "protocol/jmessage.h"

using nlohmann::json;

namespace {

// What a front end may still read after the last reply: the same time the
// iopub thread gives its last messages.
constexpr int final_linger_ms = 500;

// A kernel without subshells logs these and sends no reply (the messaging
// documentation's rule): a front end then runs everything on the one shell.
bool is_subshell_request(const std::string& type) {
    return type == "create_subshell_request" || type == "delete_subshell_request" ||
           type == "list_subshell_request";
}

bool restart_asked(const JMessage& request) {
    const json& restart = member_or_null(request.content(), "restart");
    return restart.is_boolean() && restart.get<bool>();
}

class ControlServer {
public:
    ControlServer(zmq::socket_t& router, zmq::socket_t& to_r,
                  SigningKey key, ControlActions actions)
        : router_(router), to_r_(to_r), key_(std::move(key)),
          actions_(std::move(actions)) {}

    bool from_front_end() {
        zmq::multipart_t frames;
        if (!frames.recv(router_, ZMQ_DONTWAIT)) return true;
        zmq::multipart_t copy = frames.clone();
        JMessage request;
        try {
            request = JMessage::receive(copy, key_);
        } catch (const std::exception& e) {
            // A frame that is no signed message never reaches R, which serves
            // control before shell: a flood of them would hold up the cells.
            note_dropped(e.what());
            return true;
        }
        const std::string type = request.msg_type();
        if (type == "usage_request") {
            answer(request, "usage_reply", usage_.read());
        } else if (actions_.interrupt && type == "interrupt_request") {
            // Signalled before the reply: a front end that has the reply
            // may send its next request, which the interrupt must not hit.
            actions_.interrupt();
            answer(request, "interrupt_reply", {{"status", "ok"}});
        } else if (actions_.interrupt && type == "shutdown_request") {
            serve_shutdown(request, frames);
        } else if (is_subshell_request(type)) {
            output::write_log("[corvane] " + type +
                              " not answered: this kernel has no subshells, all requests run "
                              "on its one shell\n");
        } else if (auto at_once = debug_state::answer_at_once(request)) {
            answer(request, at_once->msg_type, at_once->content);
        } else {
            if (debug_state::forwarding(request) && actions_.interrupt) actions_.interrupt();
            to_r(frames);
        }
        return true;
    }

    bool from_r() {
        forward_from_r();
        return true;
    }

    long due_in() const {
        if (!deadline_) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        return std::max<long>(0, static_cast<long>(left.count()));
    }

    bool expire() {
        deadline_.reset();
        if (actions_.outlived_shutdown) actions_.outlived_shutdown();
        return true;
    }

    // After the stop signal: what R sent just before it still reaches the
    // front end (its shutdown reply, when R answers shutdowns itself).
    void drain_from_r() {
        while (forward_from_r()) {
        }
    }

    void finished() {
        if (shutdown_seen_ && actions_.after_shutdown) actions_.after_shutdown();
    }

private:
    // One message from R to its front end, unless it repeats an answer
    // this thread gave; false when nothing was waiting.
    bool forward_from_r() {
        zmq::multipart_t frames;
        if (!frames.recv(to_r_, ZMQ_DONTWAIT)) return false;
        if (frames.size() < 2) return true;  // not from send_to_control_thread
        const std::string type = frames.popstr();
        const std::string parent_id = frames.popstr();
        debug_state::from_r(type);
        if (!answered_.count(parent_id)) frames.send(router_, ZMQ_DONTWAIT);
        return true;
    }

    void to_r(zmq::multipart_t& frames) { frames.send(to_r_); }

    // The reply is sent at once, whatever R is doing; R still sees the first
    // shutdown request, so that it ends its loop as it would on one it
    // answered, and its own reply to it is dropped. R publishes that
    // request's busy and idle as it takes it, so the thread publishes none
    // for it: a front end sees one pair per request. A second shutdown gets
    // its reply, with its statuses, and changes nothing.
    void serve_shutdown(const JMessage& request, zmq::multipart_t& frames) {
        const json content = {{"status", "ok"}, {"restart", restart_asked(request)}};
        if (shutdown_seen_) {
            answer(request, "shutdown_reply", content);
            return;
        }
        shutdown_seen_ = true;
        // Armed first: whatever follows, the process ends in time.
        deadline_ = std::chrono::steady_clock::now() + actions_.grace;
        answered_.insert(msg_id_of(request.header()));
        actions_.interrupt();
        answer(request, "shutdown_reply", content, false);
        to_r(frames);
    }

    // The kernel's log hears of the first dropped frame and of every tenfold
    // more, not of each one.
    void note_dropped(const char* why) {
        ++dropped_;
        if (dropped_ != next_drop_note_) return;
        next_drop_note_ *= 10;
        output::write_log("[corvane] dropped " + std::to_string(dropped_) +
                          (dropped_ == 1 ? " message" : " messages") +
                          " on control that could not be verified (" + why + ")\n");
    }

    void answer(const JMessage& request, const std::string& type, const json& content,
                bool with_statuses = true) {
        if (with_statuses) publish(request, "busy");
        zmq::multipart_t reply = JMessage::reply(request, type, content, json::object());
        reply.send(router_);
        if (with_statuses) publish(request, "idle");
    }

    void publish(const JMessage& request, const char* state) {
        zmq::multipart_t status =
            JMessage::reply(request, "status", {{"execution_state", state}}, json::object());
        if (actions_.publish) actions_.publish(std::move(status));
    }

    zmq::socket_t& router_;
    zmq::socket_t& to_r_;
    SigningKey key_;
    ControlActions actions_;
    UsageReader usage_;
    std::set<std::string> answered_;
    bool shutdown_seen_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::uint64_t dropped_ = 0;
    std::uint64_t next_drop_note_ = 1;
};

}  // namespace

void send_to_control_thread(zmq::socket_t& r_end, JMessage reply) {
    const std::string type = reply.msg_type();
    const std::string parent_id = msg_id_of(reply.parent());
    zmq::multipart_t frames = reply.to_multipart_t();
    frames.pushstr(parent_id);
    frames.pushstr(type);
    send_all(r_end, frames);
}

void connect_r_end(zmq::socket_t& r_end) {
    unbounded_send(r_end);
    unbounded_receive(r_end);
    r_end.connect(channels::control_pair);
}

ControlChannel::ControlChannel(zmq::context_t& context, StopSignal& stop, socket_ptr router,
                               SigningKey key, ControlActions actions)
    : context_(context), stop_(stop), router_(std::move(router)), key_(std::move(key)),
      actions_(std::move(actions)) {
    to_r_ = listen_on(context, channels::control_pair, zmq::socket_type::pair, false,
                      [](zmq::socket_t& s) {
                          unbounded_send(s);
                          unbounded_receive(s);
                      });
    thread_ = JoiningThread(start_thread("control thread", [this] { run(); }));
    stop_.expect_loop();
}

ControlChannel::~ControlChannel() { stop_.send(); }

void ControlChannel::run() {
    ControlServer control(*router_, *to_r_, key_, std::move(actions_));
    std::vector<socket_ptr> served;
    served.push_back(std::move(router_));
    served.push_back(std::move(to_r_));
    std::vector<handler_t> handlers{[&] { return control.from_front_end(); },
                                    [&] { return control.from_r(); }};
    poll_timer timer{[&] { return control.due_in(); }, [&] { return control.expire(); }};
    poll(context_, std::move(served), std::move(handlers),
         [&](std::vector<socket_ptr>& left) {
             if (left[0] && left[1]) control.drain_from_r();
             if (left[0]) {
                 left[0]->set(zmq::sockopt::linger, final_linger_ms);
                 left[0]->close();
                 left[0].reset();
             }
         },
         timer);
    control.finished();
}

