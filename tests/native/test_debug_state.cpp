// The debugger's state on the control thread: what it answers at once from
// what R registered, what it leaves to R so that no answer overtakes an
// earlier request's effect, pauses that interrupt a computing cell, and the
// cell names front ends compute. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <zmq_addon.hpp>

#include "free_port.h"
#include "kernel/cell_hash.h"
#include "kernel/control_channel.h"
#include "kernel/debug_state.h"
#include "kernel/socket_helpers.h"
#include "protocol/jmessage.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string key = "debug-key";

JMessage message(const std::string& type, const std::string& id, const json& content) {
    JMessage m(key);
    m.body = {{"header", {{"msg_id", id}, {"msg_type", type}, {"session", "s"},
                          {"username", "u"}, {"version", "5.2"},
                          {"date", "2026-01-01T00:00:00Z"}}},
              {"parent_header", json::object()},
              {"metadata", json::object()},
              {"content", content}};
    return m;
}

zmq::multipart_t debug_request(const std::string& id, const std::string& command) {
    return message("debug_request", id,
                   {{"type", "request"}, {"seq", 7}, {"command", command}})
        .to_multipart_t();
}

bool receive(zmq::socket_t& socket, zmq::multipart_t& into, std::chrono::milliseconds bound = 30s) {
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, bound) == 0) return false;
    into.clear();
    return into.recv(socket);
}

JMessage read(zmq::socket_t& socket) {
    zmq::multipart_t frames;
    EXPECT_TRUE(receive(socket, frames));
    if (frames.empty()) return JMessage();
    return JMessage::receive(frames, key);
}

std::string msg_id(const JMessage& m) { return m.body["header"]["msg_id"].get<std::string>(); }

class DebugControl : public ::testing::Test {
protected:
    void SetUp() override {
        debug_state::reset();
        for (zmq::socket_t* s : {&front_end, &r_end}) s->set(zmq::sockopt::linger, 0);
        ControlActions actions;
        actions.interrupt = [this] { ++interrupts; };
        socket_ptr router =
            listen_on(context, endpoint, zmq::socket_type::router, true, unbounded_send);
        channel = std::make_unique<ControlChannel>(context, stop, std::move(router), key,
                                                   std::move(actions));
        connect_r_end(r_end);
        front_end.connect(endpoint);
    }

    void TearDown() override {
        channel.reset();
        debug_state::reset();
    }

    // R's reply to a request it was handed.
    void r_answers(const JMessage& request) {
        send_to_control_thread(r_end, JMessage::answer(request, "debug_reply",
                                                       {{"type", "response"}, {"success", true}},
                                                       json::object()));
    }

    zmq::context_t context;
    StopSignal stop{context};
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(free_port());
    zmq::socket_t front_end{context, zmq::socket_type::dealer};
    zmq::socket_t r_end{context, zmq::socket_type::pair};
    std::atomic<int> interrupts{0};
    std::unique_ptr<ControlChannel> channel;
};

TEST_F(DebugControl, DebugInfoAndKernelInfoAreAnsweredFromWhatRRegistered) {
    debug_state::set_debug_info({{"isStarted", true}, {"stoppedThreads", json::array({1})}});
    debug_state::set_kernel_info({{"status", "ok"}, {"debugger", true}});
    debug_request("d1", "debugInfo").send(front_end);
    JMessage reply = read(front_end);
    EXPECT_EQ(reply.msg_type(), "debug_reply");
    EXPECT_EQ(reply.body["parent_header"]["msg_id"], "d1");
    const json& content = reply.body["content"];
    EXPECT_EQ(content["command"], "debugInfo");
    EXPECT_EQ(content["request_seq"], 7);
    EXPECT_TRUE(content["success"].get<bool>());
    EXPECT_EQ(content["body"]["stoppedThreads"], json::array({1}));
    message("kernel_info_request", "k1", json::object()).to_multipart_t().send(front_end);
    reply = read(front_end);
    EXPECT_EQ(reply.msg_type(), "kernel_info_reply");
    EXPECT_TRUE(reply.body["content"]["debugger"].get<bool>());
    // R saw neither
    zmq::multipart_t nothing;
    EXPECT_FALSE(receive(r_end, nothing, 100ms));
}

TEST_F(DebugControl, ADebugInfoAfterAnUnansweredRequestWaitsForR) {
    debug_state::set_debug_info({{"isStarted", true}});
    debug_request("b1", "setBreakpoints").send(front_end);
    JMessage handed = read(r_end);
    EXPECT_EQ(msg_id(handed), "b1");
    debug_request("d1", "debugInfo").send(front_end);
    // behind the breakpoints R has not answered yet: R answers it too
    JMessage second = read(r_end);
    EXPECT_EQ(msg_id(second), "d1");
    r_answers(handed);
    r_answers(second);
    EXPECT_EQ(read(front_end).body["parent_header"]["msg_id"], "b1");
    EXPECT_EQ(read(front_end).body["parent_header"]["msg_id"], "d1");
    // all answered: the thread answers again
    debug_request("d2", "debugInfo").send(front_end);
    JMessage at_once = read(front_end);
    EXPECT_EQ(at_once.body["parent_header"]["msg_id"], "d2");
    EXPECT_EQ(at_once.body["content"]["body"]["isStarted"], true);
}

TEST_F(DebugControl, APauseInterruptsOnlyACellThatComputes) {
    debug_request("p1", "pause").send(front_end);
    EXPECT_EQ(msg_id(read(r_end)), "p1");
    EXPECT_EQ(interrupts.load(), 0);
    EXPECT_FALSE(debug_state::take_pause());
    debug_state::set_computing(true);
    debug_request("p2", "pause").send(front_end);
    EXPECT_EQ(msg_id(read(r_end)), "p2");   // R answers it once stopped
    EXPECT_EQ(interrupts.load(), 1);
    EXPECT_TRUE(debug_state::take_pause());
    EXPECT_FALSE(debug_state::take_pause());
}

TEST(CellHash, NamesCellsAsJupyterLabDoes) {
    // murmur2(code, 3339675911) of murmurhash-js, which JupyterLab uses
    struct Case {
        const char* code;
        std::uint32_t hash;
    } cases[] = {
        {"", 3990065800u},
        {"a", 2167009006u},
        {"ab", 2805137849u},
        {"abc", 3350977461u},
        {"f <- function(a) {\n  x <- a\n  y <- x + 1\n  y * 2\n}\n", 932594606u},
        // low bytes of UTF-16 code units, a surrogate pair for the emoji
        {"x <- \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"\n", 3496560725u},
    };
    for (const Case& c : cases) EXPECT_EQ(cell_hash(c.code, 3339675911u), c.hash) << c.code;
}

}  // namespace
