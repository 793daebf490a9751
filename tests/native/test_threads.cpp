#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <stdexcept>

#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq_addon.hpp>

#include "console_capture.h"
#include "free_port.h"
#include "kernel/console.h"
#include "kernel/heartbeat.h"
#include "kernel/iopub_thread.h"
#include "kernel/output_path.h"
#include "protocol/jmessage.h"
#include "kernel/socket_helpers.h"
#include "kernel/stop_signal.h"
#include "kernel/stream_ports.h"
#include "kernel/threads.h"
#include "protocol/hmac.h"

using namespace std::string_literals;

namespace {

// A TCP endpoint on a port that was free a moment ago. A plain socket, since
// closing a ZeroMQ socket frees its port only later, on ZeroMQ's own thread.
std::string free_tcp_endpoint() { return "tcp://127.0.0.1:" + std::to_string(free_port()); }

std::vector<std::string> texts_of(const zmq::multipart_t& frames) {
    std::vector<std::string> texts;
    for (const zmq::message_t& f : frames) texts.push_back(frame_text(f));
    return texts;
}

zmq::multipart_t frames_of(const std::vector<std::string>& texts) {
    zmq::multipart_t frames;
    for (const std::string& t : texts) frames.addmem(t.data(), t.size());
    return frames;
}

TEST(Heartbeat, EchoesEveryPingFrameForFrame) {
    zmq::context_t context;
    StopSignal stop(context);
    const std::string endpoint = free_tcp_endpoint();
    Heartbeat hb(context, stop, endpoint);

    zmq::socket_t client(context, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(endpoint);
    for (const std::vector<std::string>& ping :
         {std::vector<std::string>{"ping"}, {"first", "sec\0ond"s}, {""}}) {
        zmq::multipart_t out = frames_of(ping);
        ASSERT_TRUE(out.send(client));
        zmq::multipart_t back;
        ASSERT_TRUE(back.recv(client));
        EXPECT_EQ(texts_of(back), ping);
    }
}

// An iopub thread on a free port with its output path; stopped and joined
// when the test ends.
class IopubThread : public ::testing::Test {
protected:
    void SetUp() override { io = std::make_unique<IopubChannel>(path, stop, endpoint); }
    // The channel stops and joins before the output path goes.
    void TearDown() override { io.reset(); }

    // One message as published: each subscriber gets it behind a private
    // topic frame of its own, which front ends take for one more identity.
    static bool receive(zmq::socket_t& front_end, zmq::multipart_t& got) {
        if (!got.recv(front_end)) return false;
        const std::string topic = got.popstr();
        EXPECT_EQ(topic.rfind("cvk.", 0), 0u) << topic;
        return true;
    }

    // Connects a front end and waits until its subscription is in place.
    void subscribe(zmq::socket_t& front_end) {
        front_end.set(zmq::sockopt::linger, 0);
        front_end.set(zmq::sockopt::rcvtimeo, 20000);
        front_end.set(zmq::sockopt::subscribe, "");
        front_end.connect(endpoint);
        zmq::pollitem_t item{front_end.handle(), 0, ZMQ_POLLIN, 0};
        do {
            path.publish(frames_of({"probe"}));
        } while (zmq::poll(&item, 1, std::chrono::milliseconds(100)) == 0);
        path.publish(frames_of({"marker"}));
        zmq::multipart_t got;
        do {
            ASSERT_TRUE(receive(front_end, got));
        } while (texts_of(got) != std::vector<std::string>{"marker"});
    }

    zmq::context_t context;
    StopSignal stop{context};
    OutputPath path{context};
    const std::string endpoint = free_tcp_endpoint();
    std::unique_ptr<IopubChannel> io;
};

TEST_F(IopubThread, PublishesEveryMessageByteForByte) {
    zmq::socket_t front_end(context, zmq::socket_type::sub);
    subscribe(front_end);
    const std::string header = "{\"msg_type\":\"status\"}", content = "{\"execution_state\":\"busy\"}";
    const std::vector<std::string> status = {
        "id\0one"s, "two", "<IDS|MSG>", hmac_sha256(header + "{}{}" + content, "k"),
        header, "{}", "{}", content};
    path.publish(frames_of(status));
    zmq::multipart_t got;
    ASSERT_TRUE(receive(front_end, got));
    EXPECT_EQ(texts_of(got), status);
}

TEST_F(IopubThread, DescriptorTextWrittenBeforeAPublicationComesBeforeIt) {
    // Two descriptors stand in for 1 and 2; the test writes to them as
    // compiled code or a child would.
    int targets[2] = {::open("/dev/null", O_WRONLY), ::open("/dev/null", O_WRONLY)};
    path.capture(targets[0], targets[1]);
    zmq::socket_t front_end(context, zmq::socket_type::sub);
    subscribe(front_end);
    JMessage request("k");
    request.body = {{"header", {{"msg_id", "r1"}, {"msg_type", "execute_request"}, {"session", "s"},
                                {"username", "u"}, {"version", "5.2"}, {"date", "2026-01-01T00:00:00Z"}}},
                    {"parent_header", nlohmann::json::object()},
                    {"metadata", nlohmann::json::object()},
                    {"content", nlohmann::json::object()}};
    path.begin_request(std::make_shared<const JMessage>(request), true, frames_of({"busy"}));
    std::vector<std::string> written;
    for (int i = 0; i < 50; ++i) {
        const std::string text = "line " + std::to_string(i) + "\n";
        const int fd = targets[i % 2];
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (i % 5 == 4) {
            path.publish(frames_of({"pub " + std::to_string(i)}));
            written.push_back("pub " + std::to_string(i));
        }
    }
    path.publish(frames_of({"idle"}));
    // Every publication comes after all the lines written before it.
    int lines_seen = 0;
    std::vector<std::string> publications;
    zmq::multipart_t got;
    while (true) {
        ASSERT_TRUE(receive(front_end, got));
        if (got.size() == 1) {
            const std::string text = frame_text(got[0]);
            if (text == "busy") continue;
            if (text == "idle") break;
            const int number = std::stoi(text.substr(4));
            EXPECT_EQ(lines_seen, number + 1) << text;
            publications.push_back(text);
            continue;
        }
        JMessage message = JMessage::receive(got, "k");
        const std::string chunk = message.body["content"]["text"];
        for (char c : chunk) lines_seen += c == '\n';
    }
    EXPECT_EQ(publications, written);
    path.stop_capture();
    for (int fd : targets) ::close(fd);
}

TEST_F(IopubThread, HoldsWhatIsPublishedBeforeTheFirstSubscriptionForIt) {
    // A front end answered on the shell port before its iopub subscription
    // arrived: the busy, result and idle of that request must still reach it.
    for (const char* text : {"busy", "result", "idle"}) path.publish(frames_of({text}));
    zmq::socket_t front_end(context, zmq::socket_type::sub);
    front_end.set(zmq::sockopt::linger, 0);
    // a lost message shows as a failure, not a hang
    front_end.set(zmq::sockopt::rcvtimeo, 10000);
    front_end.set(zmq::sockopt::subscribe, "");
    front_end.connect(endpoint);
    std::vector<std::string> seen;
    zmq::multipart_t got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(receive(front_end, got));
        seen.push_back(frame_text(got[0]));
    }
    path.publish(frames_of({"after"}));
    ASSERT_TRUE(receive(front_end, got));
    seen.push_back(frame_text(got[0]));
    EXPECT_EQ(seen, (std::vector<std::string>{"busy", "result", "idle", "after"}));
}

TEST(BackgroundThreads, ATakenPortFailsTheStartAndStartsNoThread) {
    zmq::context_t context;
    socket_ptr holder = listen_on(context, "tcp://127.0.0.1:*", zmq::socket_type::rep, false);
    holder->set(zmq::sockopt::linger, 0);
    const std::string taken = "tcp://127.0.0.1:" + std::to_string(bound_port(*holder));

    StopSignal stop(context);
    EXPECT_THROW(Heartbeat(context, stop, taken), zmq::error_t);
    OutputPath path(context);
    EXPECT_THROW(IopubChannel(path, stop, taken), zmq::error_t);
    // Nothing started, so nothing waits for a subscription.
    EXPECT_TRUE(stop.await_loops(std::chrono::milliseconds(0)));
}

// A loop whose subscription had not reached the publisher missed the one
// stop signal, so its owner's join never returned; channels torn down right
// after they start are where that showed.
TEST(StopSignal, OneSignalEndsEveryLoopStartedJustBefore) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        zmq::context_t context;
        StopSignal stop(context);
        OutputPath path(context);
        {
            Heartbeat hb(context, stop, "inproc://hb-" + std::to_string(round));
            IopubChannel io(path, stop, "inproc://iopub-" + std::to_string(round));
            StreamPorts streams(context, stop, path);
        }  // each destructor sends (only the first does) and joins
        EXPECT_TRUE(stop.sent());
        EXPECT_TRUE(stop.await_loops(std::chrono::milliseconds(0)));
    }
}

// The library's threads leave SIGINT to R's thread (a front end's interrupt
// must reach R, not a thread that ignores it), carry a name the system
// shows, and a failure ends only the thread, said on the console.
TEST(LibraryThreads, BlockSigintAreNamedAndReportWhatEscapes) {
    ConsoleCapture console;
    bool blocked = false;
    std::string name;
    std::thread t = start_thread("history writer", [&] {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        blocked = sigismember(&mask, SIGINT) == 1;
        char buffer[32] = {0};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        throw std::runtime_error("gone wrong");
    });
    t.join();
    EXPECT_TRUE(blocked);
    EXPECT_EQ(name, "history writer");
    EXPECT_TRUE(console.has("history writer: gone wrong"));
    // R's thread keeps its own mask
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

// Writers ask whether descriptors are captured while R's thread gives them
// back (at shutdown): under ThreadSanitizer a plain read of the flag is a
// race.
TEST(OutputPathCapture, TheCaptureFlagIsReadSafelyWhileCaptureStops) {
    zmq::context_t context;
    OutputPath path(context);
    int targets[2] = {::open("/dev/null", O_WRONLY), ::open("/dev/null", O_WRONLY)};
    path.capture(targets[0], targets[1]);
    std::atomic<bool> going{true};
    std::atomic<int> asked{0};
    std::thread writer([&] {
        while (going) {
            asked += path.capturing() ? 1 : 0;
            std::this_thread::yield();
        }
    });
    while (asked == 0) std::this_thread::yield();
    path.stop_capture();
    EXPECT_FALSE(path.capturing());
    going = false;
    writer.join();
    for (int fd : targets) ::close(fd);
}

}  // namespace
