#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "kernel/publication_order.h"
#include "kernel/socket_helpers.h"
#include "protocol/hmac.h"

using namespace std::string_literals;

namespace {

// A verbose XPUB in place of an in-process publisher: reading its
// subscription messages tells the test that a subscriber is attached.
socket_ptr xpub_on(zmq::context_t& context, const std::string& endpoint) {
    auto socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::xpub);
    socket->set(zmq::sockopt::xpub_verbose, 1);
    socket->set(zmq::sockopt::sndhwm, 0);
    socket->set(zmq::sockopt::linger, 0);
    socket->bind(endpoint);
    return socket;
}

void await_subscriber(zmq::socket_t& xpub) {
    zmq::message_t subscription;
    ASSERT_TRUE(xpub.recv(subscription));
    ASSERT_EQ(frame_text(subscription), "\x01"s);
}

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

// Stops and joins a thread whose poll loop is subscribed to `sig`, also when
// an assertion leaves the test early.
struct StopOnExit {
    zmq::socket_t& sig;
    std::thread& thread;
    ~StopOnExit() {
        sig.send(zmq::message_t(), zmq::send_flags::none);
        thread.join();
    }
};

TEST(Heartbeat, EchoesEveryPingFrameForFrame) {
    zmq::context_t context;
    socket_ptr sig = xpub_on(context, "inproc://sig");
    const std::string endpoint = free_tcp_endpoint();
    std::thread hb = start_hb_thread(context, endpoint);
    await_subscriber(*sig);
    StopOnExit stop{*sig, hb};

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

// An iopub thread on a free port, with stand-ins for the three in-process
// publishers it forwards; stopped and joined when the test ends.
class IopubThread : public ::testing::Test {
protected:
    void SetUp() override {
        io = start_io_thread(context, endpoint);
        for (zmq::socket_t* channel : {pub.get(), outpub.get(), errpub.get(), sig.get()})
            await_subscriber(*channel);
    }
    void TearDown() override {
        if (!io.joinable()) return;
        sig->send(zmq::message_t(), zmq::send_flags::none);
        io.join();
    }

    zmq::context_t context;
    socket_ptr sig = xpub_on(context, "inproc://sig");
    socket_ptr pub = xpub_on(context, "inproc://pub");
    socket_ptr outpub = xpub_on(context, "inproc://outpub");
    socket_ptr errpub = xpub_on(context, "inproc://errpub");
    const std::string endpoint = free_tcp_endpoint();
    std::thread io;
};

TEST_F(IopubThread, ForwardsEveryChannelByteForByteAndOutputBeforeWhatFollowsIt) {
    zmq::socket_t front_end(context, zmq::socket_type::sub);
    front_end.set(zmq::sockopt::linger, 0);
    front_end.set(zmq::sockopt::subscribe, "");
    front_end.connect(endpoint);
    // A TCP subscription reaches the iopub socket at some later point: probe
    // until one arrives, then read up to a marker so no probe is left over.
    zmq::pollitem_t item{front_end.handle(), 0, ZMQ_POLLIN, 0};
    do {
        frames_of({"probe"}).send(*pub);
    } while (zmq::poll(&item, 1, std::chrono::milliseconds(100)) == 0);
    frames_of({"marker"}).send(*pub);
    zmq::multipart_t got;
    do {
        ASSERT_TRUE(got.recv(front_end));
    } while (texts_of(got) != std::vector<std::string>{"marker"});

    const std::string header = "{\"msg_type\":\"status\"}", content = "{\"execution_state\":\"busy\"}";
    const std::vector<std::string> status = {
        "id\0one"s, "two", "<IDS|MSG>", hmac_sha256(header + "{}{}" + content, "k"),
        header, "{}", "{}", content};
    frames_of(status).send(*pub);
    ASSERT_TRUE(got.recv(front_end));
    EXPECT_EQ(texts_of(got), status);

    // Output written before R's mark 1 leaves ahead of R's message that
    // follows the mark, even though that channel is served first in a
    // wake-up; every message goes behind its stamp, as the kernel sends them.
    using publication_order::Kind;
    auto stamped = [](Kind kind, std::uint64_t number, const std::string& text) {
        zmq::multipart_t message = frames_of({text});
        message.push(publication_order::make_stamp(kind, number));
        return message;
    };
    constexpr int writes = 200;
    for (int i = 0; i < writes; ++i) {
        stamped(Kind::output, 0, "out " + std::to_string(i)).send(*outpub);
        stamped(Kind::output, 0, "err " + std::to_string(i)).send(*errpub);
    }
    stamped(Kind::publication, 1, "idle").send(*pub);
    std::vector<std::string> out_seen, err_seen;
    while (true) {
        ASSERT_TRUE(got.recv(front_end));
        ASSERT_EQ(got.size(), 1u);
        const std::string text = frame_text(got[0]);
        if (text == "idle") break;
        (text.rfind("out ", 0) == 0 ? out_seen : err_seen).push_back(text);
    }
    ASSERT_EQ(out_seen.size(), static_cast<std::size_t>(writes));
    ASSERT_EQ(err_seen.size(), static_cast<std::size_t>(writes));
    for (int i = 0; i < writes; ++i) {
        EXPECT_EQ(out_seen[i], "out " + std::to_string(i));
        EXPECT_EQ(err_seen[i], "err " + std::to_string(i));
    }
}

TEST_F(IopubThread, HoldsWhatIsPublishedBeforeTheFirstSubscriptionForIt) {
    // A front end answered on the shell port before its iopub subscription
    // arrived: the busy, result and idle of that request must still reach it.
    for (const char* text : {"busy", "result", "idle"}) frames_of({text}).send(*pub);
    zmq::socket_t front_end(context, zmq::socket_type::sub);
    front_end.set(zmq::sockopt::linger, 0);
    // a lost message shows as a failure, not a hang
    front_end.set(zmq::sockopt::rcvtimeo, 10000);
    front_end.set(zmq::sockopt::subscribe, "");
    front_end.connect(endpoint);
    std::vector<std::string> seen;
    zmq::multipart_t got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(got.recv(front_end));
        seen.push_back(frame_text(got[0]));
    }
    frames_of({"after"}).send(*pub);
    ASSERT_TRUE(got.recv(front_end));
    seen.push_back(frame_text(got[0]));
    EXPECT_EQ(seen, (std::vector<std::string>{"busy", "result", "idle", "after"}));
}

TEST(BackgroundThreads, ATakenPortFailsTheStartAndStartsNoThread) {
    zmq::context_t context;
    socket_ptr holder = listen_on(context, "tcp://127.0.0.1:*", zmq::socket_type::rep, false);
    holder->set(zmq::sockopt::linger, 0);
    const std::string taken = "tcp://127.0.0.1:" + std::to_string(bound_port(*holder));

    EXPECT_THROW(start_hb_thread(context, taken), zmq::error_t);
    EXPECT_THROW(start_io_thread(context, taken), zmq::error_t);
}

}  // namespace
