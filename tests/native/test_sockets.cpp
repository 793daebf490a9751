#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zmq_addon.hpp>

#include "console_capture.h"
#include "kernel/console.h"
#include "kernel/socket_helpers.h"

namespace {

// Destroys the context on another thread: a socket left open would make the
// destruction wait forever, which shows here as a failure instead of a hang.
bool context_terminates(std::unique_ptr<zmq::context_t> context) {
    // A context's destructor blocks until its sockets are closed, so the caller must close its own
    // first; otherwise they would look like the leak being tested for.
    auto done = std::async(std::launch::async, [c = std::move(context)]() mutable { c.reset(); });
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
    new std::future<void>(std::move(done));  // leaked: its destructor would block
    return false;
}

void send_text(zmq::socket_t& socket, const std::string& text) {
    socket.send(zmq::buffer(text), zmq::send_flags::none);
}

std::string recv_text(zmq::socket_t& socket) {
    zmq::message_t frame;
    if (!socket.recv(frame)) throw std::runtime_error("no frame");
    return frame_text(frame);
}

// An XPUB standing in for the "inproc://sig" publisher: it hears each poll
// loop's subscription, so a test knows when every loop will see the stop.
socket_ptr stop_publisher(zmq::context_t& context) {
    socket_ptr sig = std::make_unique<zmq::socket_t>(context, zmq::socket_type::xpub);
    // Without verbose mode an XPUB passes on only the first of several identical subscriptions,
    // and a test with three loops would wait forever for the second.
    set_int_option(*sig, ZMQ_XPUB_VERBOSE, 1);
    set_int_option(*sig, ZMQ_LINGER, 0);
    sig->bind("inproc://sig");
    return sig;
}

TEST(SocketHelpers, BoundPortIsTheOneTheSystemChose) {
    zmq::context_t context;
    socket_ptr rep = listen_on(context, "tcp://127.0.0.1:*", zmq::socket_type::rep, false);
    const std::string endpoint = rep->get(zmq::sockopt::last_endpoint);
    const int port = bound_port(*rep);
    EXPECT_GT(port, 0);
    EXPECT_EQ(endpoint, "tcp://127.0.0.1:" + std::to_string(port));
    // With a linger of 1000 ms, terminating the context can wait up to a second for unsent
    // messages; the tests set 0 to avoid that wait.
    EXPECT_EQ(rep->get(zmq::sockopt::linger), 1000);

    socket_ptr req = std::make_unique<zmq::socket_t>(context, zmq::socket_type::req);
    req->set(zmq::sockopt::linger, 0);
    req->connect("tcp://127.0.0.1:" + std::to_string(port));
    send_text(*req, "hello");
    EXPECT_EQ(recv_text(*rep), "hello");

    socket_ptr inproc = listen_on(context, "inproc://no-port", zmq::socket_type::pull, false);
    EXPECT_THROW(bound_port(*inproc), std::invalid_argument);
    // Pointers, because a braced list copies its elements and a unique_ptr cannot be copied.
    for (socket_ptr* s : {&rep, &req, &inproc}) {
        (*s)->set(zmq::sockopt::linger, 0);
        (*s)->close();
    }
}

TEST(SocketHelpers, HandoverIsSetOnlyWhenAsked) {
    zmq::context_t context;
    // The option cannot be read back; a taken identity shows it instead: with
    // handover the newcomer gets the traffic, without it the first peer keeps it.
    for (bool handover : {true, false}) {
        socket_ptr router = listen_on(context, "tcp://127.0.0.1:*", zmq::socket_type::router, handover);
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(bound_port(*router));
        std::vector<socket_ptr> dealers;
        zmq::multipart_t in;
        for (const char* hello : {"first", "second"}) {
            dealers.push_back(std::make_unique<zmq::socket_t>(context, zmq::socket_type::dealer));
            dealers.back()->set(zmq::sockopt::routing_id, "same");
            dealers.back()->set(zmq::sockopt::linger, 0);
            dealers.back()->connect(endpoint);
            send_text(*dealers.back(), hello);
            // The second connection is refused without handover: its hello never arrives.
            if (dealers.size() == 1 || handover) {
                // Waiting for the hello fixes the order: the first dealer owns the identity before
                // the second connects, and with handover the second has taken it over before the
                // answer is sent. Frame 0 is the identity added by the router, so the text is in
                // frame 1.
                ASSERT_TRUE(in.recv(*router));
                EXPECT_EQ(in[1].to_string(), hello);
            }
        }
        zmq::multipart_t out;
        // The router uses the first frame to choose the peer and strips it, so the dealer receives
        // only "answer".
        out.addstr("same");
        out.addstr("answer");
        out.send(*router);
        zmq::socket_t& expected = *dealers[handover ? 1 : 0];
        EXPECT_EQ(recv_text(expected), "answer") << "handover " << handover;
        router->set(zmq::sockopt::linger, 0);
    }
}

TEST(SocketHelpers, ListenOnATakenPortThrowsAndLeavesNothingOpen) {
    auto context = std::make_unique<zmq::context_t>();
    socket_ptr holder = listen_on(*context, "tcp://127.0.0.1:*", zmq::socket_type::pub, false);
    const std::string taken = "tcp://127.0.0.1:" + std::to_string(bound_port(*holder));
    try {
        // The new socket already exists when its bind fails, so it must be closed while the
        // exception leaves listen_on.
        listen_on(*context, taken, zmq::socket_type::pub, false);
        ADD_FAILURE() << "bound a taken port";
    } catch (const zmq::error_t& e) {
        EXPECT_EQ(e.num(), EADDRINUSE);
    }
    holder->set(zmq::sockopt::linger, 0);
    // Once the holder is gone, only a socket left behind by the failed call could keep the context
    // from terminating.
    holder.reset();
    EXPECT_TRUE(context_terminates(std::move(context)));
}

TEST(Poll, HandlerReturningFalseEndsTheLoopAndClosesEverySocket) {
    auto context = std::make_unique<zmq::context_t>();
    socket_ptr push = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::push);
    push->set(zmq::sockopt::linger, 0);
    std::vector<socket_ptr> sockets;
    sockets.push_back(listen_on(*context, "inproc://work", zmq::socket_type::pull, false));
    sockets.push_back(listen_on(*context, "inproc://idle", zmq::socket_type::pull, false));
    push->connect("inproc://work");
    send_text(*push, "one");
    send_text(*push, "two");

    // Moving the vector moves the owners, not the sockets, so this pointer stays valid inside poll
    // until the socket is closed there.
    zmq::socket_t* work = sockets[0].get();
    std::vector<std::string> served;
    poll(*context, std::move(sockets),
         {[&] {
              zmq::message_t frame;
              (void)work->recv(frame);
              served.push_back(frame_text(frame));
              return false;
          },
          [] { return true; }});
    // "two" was already queued, so its absence shows that the loop ended right after the handler
    // returned false.
    EXPECT_EQ(served, std::vector<std::string>{"one"});

    // An open socket would keep the context from terminating.
    push.reset();
    EXPECT_TRUE(context_terminates(std::move(context)));
}

TEST(Poll, OneStopMessageEndsEveryWaitingLoopOnce) {
    zmq::context_t context;
    socket_ptr sig = stop_publisher(context);
    constexpr int loops = 3;
    std::atomic<int> handled{0}, ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < loops; ++i) {
        std::vector<socket_ptr> sockets;
        sockets.push_back(listen_on(context, "inproc://loop" + std::to_string(i),
                                    zmq::socket_type::pull, false));
        // Each thread takes its sockets with it: a ZeroMQ socket must not be used by two threads
        // at once, and starting the thread provides the memory fence that such a handover needs.
        threads.emplace_back([&context, &handled, &ended, s = std::move(sockets)]() mutable {
            poll(context, std::move(s), {[&] { return ++handled, true; }});
            ++ended;
        });
    }
    // Each loop's subscription to everything arrives as the byte 01 with no prefix after it. A
    // publisher drops messages for subscribers it has not heard of, so a stop sent before all
    // three arrive could leave a loop waiting and its join hanging.
    for (int i = 0; i < loops; ++i) EXPECT_EQ(recv_text(*sig), std::string(1, '\x01'));
    sig->send(zmq::message_t(), zmq::send_flags::none);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ended, loops);
    EXPECT_EQ(handled, 0);
}

TEST(Poll, FailingHandlerIsReportedAndServingGoesOn) {
    ConsoleCapture capture;
    zmq::context_t context;
    socket_ptr push_a = std::make_unique<zmq::socket_t>(context, zmq::socket_type::push);
    socket_ptr push_b = std::make_unique<zmq::socket_t>(context, zmq::socket_type::push);
    std::vector<socket_ptr> sockets;
    sockets.push_back(listen_on(context, "inproc://a", zmq::socket_type::pull, false));
    sockets.push_back(listen_on(context, "inproc://b", zmq::socket_type::pull, false));
    // No message is sent here, so the empty handler is not called and adds no report.
    sockets.push_back(listen_on(context, "inproc://c", zmq::socket_type::pull, false));
    push_a->connect("inproc://a");
    push_b->connect("inproc://b");
    // In the first pass "boom" throws and "b" is skipped; in the second "fine" is served and then
    // "stop" ends the loop. That makes one report of two lines.
    send_text(*push_a, "boom");
    send_text(*push_a, "fine");
    send_text(*push_b, "stop");

    zmq::socket_t* a = sockets[0].get();
    zmq::socket_t* b = sockets[1].get();
    std::vector<std::string> served;
    poll(context, std::move(sockets),
         {[&] {
              // The message is taken before the throw; left in the queue, it would make this
              // handler fail on every pass.
              std::string text = recv_text(*a);
              if (text == "boom") throw std::runtime_error("bad input");
              served.push_back(text);
              return true;
          },
          [&] {
              // Reached only once "a" is drained: a failure skips the rest of
              // its pass, and "a" comes first in every pass.
              served.push_back(recv_text(*b));
              return false;
          },
          handler_t()});
    EXPECT_EQ(served, (std::vector<std::string>{"fine", "stop"}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "Encountered C++ exception: bad input", "Polling continues..."}));
    push_a->set(zmq::sockopt::linger, 0);
    push_b->set(zmq::sockopt::linger, 0);
}

TEST(Poll, MissingHandlerCountsAsAFailingOne) {
    ConsoleCapture capture;
    zmq::context_t context;
    socket_ptr sig = stop_publisher(context);
    socket_ptr push = std::make_unique<zmq::socket_t>(context, zmq::socket_type::push);
    push->set(zmq::sockopt::linger, 0);
    std::vector<socket_ptr> sockets;
    sockets.push_back(listen_on(context, "inproc://unhandled", zmq::socket_type::pull, false));
    push->connect("inproc://unhandled");
    send_text(*push, "x");
    // Only one handler for two sockets, and an empty one at that.
    std::thread loop([&context, s = std::move(sockets)]() mutable {
        poll(context, std::move(s), {handler_t()});
    });
    EXPECT_EQ(recv_text(*sig), std::string(1, '\x01'));
    // The unread message keeps the socket readable: wait for the report to
    // repeat, then stop.
    while (capture.lines().size() < 4) std::this_thread::yield();
    // Four lines are two reports of two lines each, so the loop has carried on after at least one
    // failure.
    sig->send(zmq::message_t(), zmq::send_flags::none);
    loop.join();
    const std::vector<std::string> lines = capture.lines();
    // Calling an empty std::function throws std::bad_function_call, and the report ends with its
    // what() text.
    EXPECT_EQ(lines[0], "Encountered C++ exception: bad_function_call");
    EXPECT_EQ(lines[1], "Polling continues...");
}

TEST(Poll, PubSocketHandlerIsNeverCalled) {
    zmq::context_t context;
    socket_ptr push = std::make_unique<zmq::socket_t>(context, zmq::socket_type::push);
    push->set(zmq::sockopt::linger, 0);
    std::vector<socket_ptr> sockets;
    sockets.push_back(listen_on(context, "inproc://publisher", zmq::socket_type::pub, false));
    sockets.push_back(listen_on(context, "inproc://last", zmq::socket_type::pull, false));
    socket_ptr sub = subscribe_to(context, "inproc://publisher");
    sub->set(zmq::sockopt::linger, 0);
    push->connect("inproc://last");
    send_text(*push, "end");
    bool pub_called = false;
    // The comma expression in the first handler sets the flag and then returns false. No stop
    // publisher is bound here, so "end" on the last socket is what ends the loop.
    poll(context, std::move(sockets), {[&] { return pub_called = true, false; }, [] { return false; }});
    EXPECT_FALSE(pub_called);
}

TEST(Poll, ContextShutdownEndsTheLoopInsteadOfSpinning) {
    zmq::context_t context;
    socket_ptr sig = stop_publisher(context);
    std::vector<socket_ptr> sockets;
    sockets.push_back(listen_on(context, "inproc://shutdown", zmq::socket_type::pull, false));
    std::thread loop([&context, s = std::move(sockets)]() mutable {
        poll(context, std::move(s), {[] { return true; }});
    });
    EXPECT_EQ(recv_text(*sig), std::string(1, '\x01'));
    sig->close();
    // shutdown makes the loop's ZeroMQ calls fail with ETERM without waiting for sockets to close.
    // Were that treated like a failing handler, the loop would repeat forever and join would never
    // return.
    context.shutdown();
    loop.join();
}

TEST(Poll, ForeignExceptionLeavesPollButClosesTheSockets) {
    auto context = std::make_unique<zmq::context_t>();
    socket_ptr push = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::push);
    push->set(zmq::sockopt::linger, 0);
    std::vector<socket_ptr> sockets;
    sockets.push_back(listen_on(*context, "inproc://foreign", zmq::socket_type::pull, false));
    push->connect("inproc://foreign");
    send_text(*push, "x");
    // An int is not a std::exception, so it is not reported and absorbed as a handler's
    // runtime_error is. poll owns the sockets by then and must close them as the exception passes
    // through.
    EXPECT_THROW(poll(*context, std::move(sockets), {[]() -> bool { throw 42; }}), int);
    push.reset();
    EXPECT_TRUE(context_terminates(std::move(context)));
}

TEST(SocketHelpers, SubscriberReceivesEverything) {
    zmq::context_t context;
    // An XPUB lets the test read the subscription before sending; a message sent earlier would be
    // dropped.
    socket_ptr pub = listen_on(context, "inproc://everything", zmq::socket_type::xpub, false);
    socket_ptr sub = subscribe_to(context, "inproc://everything");
    EXPECT_EQ(recv_text(*pub), std::string(1, '\x01'));  // the empty prefix
    zmq::multipart_t sent;
    sent.addstr("");
    // The length is given because the text contains a zero byte, where a C string would end after
    // "a".
    sent.addmem("a\0b", 3);
    sent.send(*pub);
    zmq::multipart_t got;
    ASSERT_TRUE(got.recv(*sub));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(frame_text(got[0]), "");
    EXPECT_EQ(frame_text(got[1]), std::string("a\0b", 3));
    pub->set(zmq::sockopt::linger, 0);
    sub->set(zmq::sockopt::linger, 0);
}

}  // namespace
