// The control thread: what it answers itself, what it hands to R, and the
// kernel's start when a port is taken. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <zmq_addon.hpp>

#include "embedded_r.h"
#include "free_port.h"
#include "kernel/control_channel.h"
#include "kernel/routines.h"
#include "kernel/socket_helpers.h"
#include "kernel/usage.h"
#include "protocol/jmessage.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string key = "control-key";

zmq::multipart_t request(const std::string& type, const std::string& id,
                         const json& content = json::object()) {
    JMessage message(key);
    message.body = {{"header", {{"msg_id", id}, {"msg_type", type}, {"session", "s"},
                                {"username", "u"}, {"version", "5.2"},
                                {"date", "2026-01-01T00:00:00Z"}}},
                    {"parent_header", json::object()},
                    {"metadata", json::object()},
                    {"content", content}};
    return message.to_multipart_t();
}

// Waits for a message with a generous bound, so a lost one fails the test
// instead of hanging it.
bool receive(zmq::socket_t& socket, zmq::multipart_t& into) {
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, 30s) == 0) return false;
    into.clear();
    return into.recv(socket);
}

JMessage read(zmq::socket_t& socket) {
    zmq::multipart_t frames;
    EXPECT_TRUE(receive(socket, frames));
    if (frames.empty()) return JMessage();
    return JMessage::receive(frames, key);
}

std::string type_of(const JMessage& m) { return m.body["header"]["msg_type"].get<std::string>(); }
std::string parent_id(const JMessage& m) {
    return m.body["parent_header"]["msg_id"].get<std::string>();
}

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// A control thread on a free port with a front end (DEALER), R's end of the
// pair, and a pair in the output path's place; the stop signal ends
// it when the test does.
class ControlThread : public ::testing::Test {
protected:
    void start(bool owns_process) {
        ControlActions actions;
        if (owns_process) {
            actions.interrupt = [this] { ++interrupts; };
            actions.after_shutdown = [this] { ended = true; };
            actions.outlived_shutdown = [this] { outlived = true; };
            actions.grace = 200ms;
        }
        socket_ptr router =
            listen_on(context, endpoint, zmq::socket_type::router, true, unbounded_send);
        // Stands in for the output path: statuses cross to the test on a
        // pair whose sending end only the control thread uses from now on.
        status_sender.bind("inproc://control-test-statuses");
        statuses.connect("inproc://control-test-statuses");
        actions.publish = [this](zmq::multipart_t&& status) { status.send(status_sender); };
        channel = std::make_unique<ControlChannel>(context, stop, std::move(router), key,
                                                   std::move(actions));
        connect_r_end(r_end);
        front_end.connect(endpoint);
    }

    // The channel stops and joins before the sockets its thread uses go.
    void TearDown() override { channel.reset(); }

    zmq::context_t context;
    StopSignal stop{context};
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(free_port());
    zmq::socket_t front_end{context, zmq::socket_type::dealer};
    zmq::socket_t r_end{context, zmq::socket_type::pair};
    zmq::socket_t status_sender{context, zmq::socket_type::pair};
    zmq::socket_t statuses{context, zmq::socket_type::pair};
    std::atomic<int> interrupts{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> outlived{false};
    std::unique_ptr<ControlChannel> channel;  // last: its thread uses the above

    void SetUp() override {
        for (zmq::socket_t* s : {&front_end, &r_end, &statuses, &status_sender})
            s->set(zmq::sockopt::linger, 0);
    }

    // The next status the thread published.
    JMessage status() {
        zmq::multipart_t frames;
        EXPECT_TRUE(receive(statuses, frames));
        return JMessage::receive(frames, key);
    }
};

TEST_F(ControlThread, AnswersUsageItselfSignedAndBetweenBusyAndIdle) {
    start(false);
    request("usage_request", "u1").send(front_end);
    JMessage reply = read(front_end);  // a bad signature would throw here
    EXPECT_EQ(type_of(reply), "usage_reply");
    EXPECT_EQ(parent_id(reply), "u1");
    const json& content = reply.body["content"];
    for (const char* field : {"hostname", "pid", "cpu_count", "kernel_cpu", "kernel_memory",
                              "host_cpu_percent", "host_virtual_memory"})
        EXPECT_TRUE(content.contains(field)) << field;
    EXPECT_EQ(content["pid"].get<long>(), static_cast<long>(::getpid()));
    EXPECT_GT(content["kernel_memory"].get<double>(), 0);
    EXPECT_GT(content["host_virtual_memory"]["total"].get<double>(), 0);

    JMessage busy = status(), idle = status();
    EXPECT_EQ(busy.body["content"]["execution_state"], "busy");
    EXPECT_EQ(idle.body["content"]["execution_state"], "idle");
    EXPECT_EQ(parent_id(busy), "u1");
    EXPECT_EQ(parent_id(idle), "u1");
}

TEST_F(ControlThread, HandsEverythingElseToRAndRsRepliesToTheFrontEnd) {
    // Without a process of its own, interrupts and shutdowns are R's too.
    // What cannot be verified is dropped on the way: a flood of it would
    // hold up R, which serves control first.
    start(false);
    zmq::multipart_t forged = request("kernel_info_request", "bad");
    forged[1] = zmq::message_t(std::string("0000"));
    for (auto [type, id] : std::vector<std::pair<std::string, std::string>>{
             {"kernel_info_request", "k1"}, {"interrupt_request", "i1"}, {"shutdown_request", "s1"}}) {
        request(type, id).send(front_end);
        JMessage at_r = read(r_end);
        EXPECT_EQ(type_of(at_r), type);
        send_to_control_thread(
            r_end, JMessage::answer(at_r, "answer_to_" + id, {{"status", "ok"}}, json::object()));
        JMessage back = read(front_end);
        EXPECT_EQ(type_of(back), "answer_to_" + id);
        EXPECT_EQ(parent_id(back), id);
    }
    forged.send(front_end);
    zmq::multipart_t junk;
    junk.addstr("junk");
    junk.send(front_end);
    request("kernel_info_request", "k2").send(front_end);
    EXPECT_EQ(read(r_end).header()["msg_id"], "k2");
    EXPECT_EQ(interrupts, 0);
}

TEST_F(ControlThread, InterruptsAndShutdownsAreAnsweredAtOnceAndRIsToldOnce) {
    start(true);
    request("interrupt_request", "i1").send(front_end);
    EXPECT_EQ(type_of(read(front_end)), "interrupt_reply");
    EXPECT_TRUE(eventually([&] { return interrupts == 1; }));

    request("shutdown_request", "s1", {{"restart", true}}).send(front_end);
    JMessage reply = read(front_end);
    EXPECT_EQ(type_of(reply), "shutdown_reply");
    EXPECT_EQ(reply.body["content"], (json{{"restart", true}, {"status", "ok"}}));
    // R learns of it once, and is interrupted from whatever it computes.
    JMessage at_r = read(r_end);
    EXPECT_EQ(type_of(at_r), "shutdown_request");
    EXPECT_TRUE(eventually([&] { return interrupts == 2; }));

    // A second shutdown is answered and goes no further; R's own reply to
    // the first is not sent twice; what R sends afterwards still goes out.
    request("shutdown_request", "s2").send(front_end);
    EXPECT_EQ(parent_id(read(front_end)), "s2");
    // The first shutdown's statuses are R's, which takes it: the thread's
    // own come for the interrupt and the second shutdown only, in order.
    std::vector<std::string> published;
    for (int i = 0; i < 4; ++i) {
        JMessage s = status();
        published.push_back(parent_id(s) + " " +
                            s.body["content"]["execution_state"].get<std::string>());
    }
    EXPECT_EQ(published, (std::vector<std::string>{"i1 busy", "i1 idle", "s2 busy", "s2 idle"}));
    send_to_control_thread(
        r_end, JMessage::answer(at_r, "shutdown_reply", {{"status", "ok"}}, json::object()));
    request("kernel_info_request", "k1").send(front_end);
    JMessage next_at_r = read(r_end);
    EXPECT_EQ(type_of(next_at_r), "kernel_info_request");
    send_to_control_thread(r_end, JMessage::answer(next_at_r, "kernel_info_reply",
                                                   {{"status", "ok"}}, json::object()));
    EXPECT_EQ(parent_id(read(front_end)), "k1");

    // R did not end within the grace: the process is ended all the same.
    EXPECT_TRUE(eventually([&] { return outlived.load(); }));
    channel.reset();
    EXPECT_TRUE(ended);
}

// The kernel's start: every channel is bound before boot returns, and one
// that cannot be is named with its address.
class TakenPort : public ::testing::TestWithParam<const char*> {};

TEST_P(TakenPort, FailsTheStartNamingTheChannelAndAddress) {
    const std::string channel = GetParam();
    std::map<std::string, int> ports{{"shell", free_port()}, {"control", free_port()},
                                     {"stdin", free_port()}, {"heartbeat", free_port()},
                                     {"iopub", free_port()}};
    zmq::context_t other;
    zmq::socket_t holder(other, zmq::socket_type::rep);
    holder.set(zmq::sockopt::linger, 0);
    const std::string address = "tcp://127.0.0.1:" + std::to_string(ports[channel]);
    holder.bind(address);
    const std::string path = ::testing::TempDir() + "taken-" + channel + ".json";
    std::ofstream(path) << json{{"control_port", ports["control"]}, {"hb_port", ports["heartbeat"]},
                                {"iopub_port", ports["iopub"]}, {"shell_port", ports["shell"]},
                                {"stdin_port", ports["stdin"]}, {"ip", "127.0.0.1"},
                                {"key", key}, {"signature_scheme", "hmac-sha256"},
                                {"transport", "tcp"}}
                               .dump();
    std::string message;
    SEXP handle = R_NilValue;
    try {
        handle = init_kernel(path);
        R_PreserveObject(handle);
        boot_kernel(handle);
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message.rfind("cannot bind the " + channel + " channel on " + address + ": ", 0), 0u)
        << message;
    if (handle != R_NilValue) {
        R_ReleaseObject(handle);
        R_gc();
        R_RunPendingFinalizers();
    }
}

INSTANTIATE_TEST_SUITE_P(EachChannel, TakenPort,
                         ::testing::Values("shell", "control", "stdin", "heartbeat", "iopub"));

TEST(Usage, HostMemoryTakesTheSystemsFieldsAndCpuTicksTheirShares) {
    const json memory = usage::virtual_memory(
        "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n"
        "Buffers:          50 kB\nCached:          300 kB\nSReclaimable:     50 kB\n"
        "Shmem:            10 kB\nActive:          200 kB\nInactive:        300 kB\n"
        "Slab:             70 kB\n");
    EXPECT_EQ(memory["total"], 1024000u);
    EXPECT_EQ(memory["available"], 614400u);
    EXPECT_EQ(memory["free"], 102400u);
    EXPECT_EQ(memory["cached"], 358400u);
    EXPECT_EQ(memory["used"], 1024u * (1000 - 100 - 50 - 350));
    EXPECT_DOUBLE_EQ(memory["percent"].get<double>(), 40.0);
    EXPECT_EQ(memory["shared"], 10240u);
    std::uint64_t busy = 0, total = 0;
    ASSERT_TRUE(usage::host_ticks("cpu  10 0 20 60 10 0 0 0 5 0\ncpu0 1 2\n", busy, total));
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(busy, 30u);
    EXPECT_FALSE(usage::host_ticks("intr 1 2\n", busy, total));
}

}  // namespace
