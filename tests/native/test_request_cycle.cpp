// A whole kernel in this process: boot, one request with live output, reply,
// idle, shutdown and finalization. Also run under ThreadSanitizer.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "embedded_r.h"
#include "stream_client.h"
#include "kernel/request_server.h"
#include "kernel/stream_ports.h"
#include "kernel/routines.h"
#include "free_port.h"
#include "kernel/threads.h"
#include "protocol/jmessage.h"

namespace {

using nlohmann::json;

// A plain TCP client of a stream port, as R's socketConnection is.
// R's connection: the kernel's hello first, then its acknowledgement.
int connect_stream(SEXP handle, int port) {
    int fd = connect_plain(port);
    write_all(fd, raw_text(stream_hello(handle)));
    char ack = 0;
    EXPECT_EQ(::read(fd, &ack, 1), 1);  // the stream thread has heard this connection
    return fd;
}

class KernelCycle : public ::testing::Test {
protected:
    const std::string key = "cycle-key";
    int shell = free_port(), control = free_port(), stdin_port = free_port(),
        iopub = free_port(), hb = free_port();
    zmq::context_t client_context;
    SEXP handle = R_NilValue;

    std::string write_connection_file() {
        std::string path = ::testing::TempDir() + "cycle-connection.json";
        std::ofstream(path) << json{{"control_port", control}, {"hb_port", hb},
                                    {"iopub_port", iopub}, {"shell_port", shell},
                                    {"stdin_port", stdin_port}, {"ip", "127.0.0.1"},
                                    {"key", key}, {"signature_scheme", "hmac-sha256"},
                                    {"transport", "tcp"}}
                                   .dump();
        return path;
    }

    void start() {
        handle = init_kernel(write_connection_file());
        R_PreserveObject(handle);
        boot_kernel(handle);
    }

    // Drops the last reference and runs the kernel finalizer.
    void collect() {
        R_ReleaseObject(handle);
        handle = R_NilValue;
        R_gc();
        R_RunPendingFinalizers();
    }

    zmq::multipart_t request(const std::string& type, const std::string& id) {
        JMessage message(key);
        message.body = {{"header", {{"msg_id", id}, {"msg_type", type}, {"session", "s"},
                                    {"username", "u"}, {"version", "5.2"},
                                    {"date", "2026-01-01T00:00:00Z"}}},
                        {"parent_header", json::object()},
                        {"metadata", json::object()},
                        {"content", {{"code", "x"}}}};
        return message.to_multipart_t();
    }

    static JMessage read(zmq::socket_t& socket, const std::string& key) {
        zmq::multipart_t frames(socket);
        return JMessage::receive(frames, key);
    }

    // Until the subscription has reached the kernel, publications are lost:
    // cycle kernel_info requests until one busy status gets through.
    bool subscribed(zmq::socket_t& dealer, zmq::socket_t& sub) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            request("kernel_info_request", "info" + std::to_string(attempt)).send(dealer);
            sock_recv(handle, "shell");
            post_handle(handle, reply_list("kernel_info_reply"), "shell");
            read(dealer, key);
            if (sub.get(zmq::sockopt::events) & ZMQ_POLLIN) return true;
            zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) > 0) return true;
        }
        return false;
    }

    SEXP reply_list(const char* type) {
        return embedded_r::eval(std::string("list(msg_type = '") + type +
                                "', content = list(status = 'ok'))");
    }
};

TEST_F(KernelCycle, RequestOutputReplyIdleAndShutdown) {
    start();
    zmq::socket_t dealer(client_context, zmq::socket_type::dealer);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(shell));
    zmq::socket_t sub(client_context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect("tcp://127.0.0.1:" + std::to_string(iopub));

    ASSERT_TRUE(subscribed(dealer, sub));

    request("execute_request", "run").send(dealer);
    SEXP record = PROTECT(sock_recv(handle, "shell"));
    Rf_defineVar(Rf_install("record"), record, R_GlobalEnv);
    UNPROTECT(1);
    EXPECT_TRUE(Rf_asLogical(embedded_r::eval(
        "identical(record$message_type, 'execute_request') && record$header$msg_id == 'run' && "
        "is.integer(record$stream_out_port) && record$stream_out_port != record$stream_err_port")));
    int out_port = Rf_asInteger(embedded_r::eval("record$stream_out_port"));

    // A character split across two writes; a mark before the reply.
    int fd = connect_stream(handle, out_port);
    ASSERT_EQ(::write(fd, "caf\xC3", 4), 4);
    ASSERT_EQ(::write(fd, "\xA9\n", 2), 2);
    write_all(fd, raw_text(stream_mark(handle)));
    post_handle(handle, reply_list("execute_reply"), "shell");

    JMessage reply = read(dealer, key);
    EXPECT_EQ(reply.body["header"]["msg_type"], "execute_reply");
    EXPECT_EQ(reply.body["parent_header"]["msg_id"], "run");
    EXPECT_EQ(reply.body["metadata"], json::object());

    std::vector<std::string> seen;
    std::string text;
    while (true) {
        JMessage published = read(sub, key);
        // The warm-up's publications may still be arriving.
        if (published.body["parent_header"]["msg_id"] != "run") continue;
        std::string type = published.body["header"]["msg_type"];
        if (type == "stream") {
            text += published.body["content"]["text"].get<std::string>();
        } else {
            type += ":" + published.body["content"]["execution_state"].get<std::string>();
        }
        if (seen.empty() || seen.back() != type) seen.push_back(type);
        if (type == "status:idle") break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"status:busy", "stream", "status:idle"}));
    EXPECT_EQ(text, "caf\xC3\xA9\n");

    request("shutdown_request", "bye").send(dealer);
    sock_recv(handle, "shell");
    post_handle(handle, reply_list("shutdown_reply"), "shell");
    EXPECT_EQ(read(dealer, key).body["header"]["msg_type"], "shutdown_reply");
    // The idle after the reply reaches a front end that is still there.
    std::vector<std::string> last;
    while (true) {
        JMessage published = read(sub, key);
        if (published.body["parent_header"]["msg_id"] != "bye") continue;
        last.push_back(published.body["content"].value("execution_state", ""));
        if (last.back() == "idle") break;
    }
    EXPECT_EQ(last, (std::vector<std::string>{"busy", "idle"}));
    ::close(fd);
    dealer.close();
    sub.close();

    collect();
    // Every kernel socket is closed: the ports can be bound again.
    for (int port : {shell, control, stdin_port, iopub, hb}) {
        zmq::socket_t probe(client_context, zmq::socket_type::router);
        EXPECT_NO_THROW(probe.bind("tcp://127.0.0.1:" + std::to_string(port))) << port;
        probe.set(zmq::sockopt::linger, 0);
    }
}

// A cell that serves a comm message in its midst, and keeps a request that
// came meanwhile for later: each publication and reply names the request it
// belongs to, and one made current again gets no second "busy".
TEST_F(KernelCycle, RequestsHeldAsideBecomeCurrentAgain) {
    start();
    zmq::socket_t dealer(client_context, zmq::socket_type::dealer);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(shell));
    zmq::socket_t sub(client_context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect("tcp://127.0.0.1:" + std::to_string(iopub));
    ASSERT_TRUE(subscribed(dealer, sub));
    SEXP note = PROTECT(embedded_r::eval("list(name = 'stdout', text = 'x')"));
    auto say = [&] { publish(handle, "stream", note, R_NilValue); };

    request("execute_request", "cell").send(dealer);
    sock_recv(handle, "shell");
    say();
    comm_r_request("hold");
    request("comm_msg", "msg").send(dealer);
    sock_recv(handle, "shell");
    say();
    post_handle(handle, reply_list("comm_msg"), "shell");
    request("execute_request", "next").send(dealer);
    sock_recv(handle, "shell");
    comm_r_request("defer");
    comm_r_request("restore");
    say();
    post_handle(handle, reply_list("execute_reply"), "shell");
    EXPECT_EQ(read(dealer, key).body["parent_header"]["msg_id"], "cell");
    ASSERT_TRUE(Rf_asLogical(comm_r_request("resume")));
    EXPECT_FALSE(Rf_asLogical(comm_r_request("resume")));
    say();
    post_handle(handle, reply_list("execute_reply"), "shell");
    EXPECT_EQ(read(dealer, key).body["parent_header"]["msg_id"], "next");
    EXPECT_THROW(comm_r_request("restore"), std::runtime_error);
    UNPROTECT(1);

    std::vector<std::string> seen;
    while (seen.empty() || seen.back() != "next idle") {
        JMessage published = read(sub, key);
        const std::string parent = published.body["parent_header"].value("msg_id", "");
        if (parent.rfind("info", 0) == 0) continue;
        if (published.body["header"]["msg_type"] == "iopub_welcome") continue;
        const json& content = published.body["content"];
        seen.push_back(parent + " " + content.value("execution_state", content.value("text", "")));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"cell busy", "cell x", "msg busy", "msg x",
                                              "msg idle", "next busy", "cell x", "cell idle",
                                              "next x", "next idle"}));
    dealer.close();
    sub.close();
    collect();
}

// A debug request served while a cell waits (stopped in R's browser): its
// reply and statuses name it, and then the cell is current again, with no
// second busy, so that the cell's output and reply name the cell.
TEST_F(KernelCycle, ARequestServedWhileACellIsHeldLeavesTheCellCurrent) {
    start();
    zmq::socket_t dealer(client_context, zmq::socket_type::dealer);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(shell));
    zmq::socket_t control_dealer(client_context, zmq::socket_type::dealer);
    control_dealer.connect("tcp://127.0.0.1:" + std::to_string(control));
    zmq::socket_t sub(client_context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect("tcp://127.0.0.1:" + std::to_string(iopub));
    ASSERT_TRUE(subscribed(dealer, sub));

    request("execute_request", "cell").send(dealer);
    sock_recv(handle, "shell");
    request_nesting(handle, true);
    request("debug_request", "dbg").send(control_dealer);
    sock_recv(handle, "control");
    post_handle(handle, reply_list("debug_reply"), "control");
    EXPECT_EQ(read(control_dealer, key).body["parent_header"]["msg_id"], "dbg");
    request_nesting(handle, false);
    publish(handle, "display_data", embedded_r::eval("list(data = list(), metadata = list())"),
            R_NilValue);
    post_handle(handle, reply_list("execute_reply"), "shell");
    EXPECT_EQ(read(dealer, key).body["parent_header"]["msg_id"], "cell");
    EXPECT_THROW(request_nesting(handle, false), std::exception);   // nothing held

    std::vector<std::string> seen;
    while (true) {
        JMessage published = read(sub, key);
        const std::string parent = published.body["parent_header"].value("msg_id", "");
        if (parent != "cell" && parent != "dbg") continue;
        std::string type = published.body["header"]["msg_type"];
        if (type == "status") type = published.body["content"]["execution_state"];
        seen.push_back(parent + ":" + type);
        if (seen.back() == "cell:idle") break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"cell:busy", "dbg:busy", "dbg:idle",
                                              "cell:display_data", "cell:idle"}));
    dealer.close();
    control_dealer.close();
    sub.close();
    collect();
}

extern "C" void ignore_profiling_tick(int) {}

TEST_F(KernelCycle, SignalsOnRsThreadLoseNoReply) {
    // Rprof's SIGPROF (or a front end's SIGINT) interrupts ZeroMQ calls on
    // R's thread with EINTR; no request or reply may be lost to that.
    start();
    struct sigaction action {}, previous {};
    action.sa_handler = ignore_profiling_tick;  // no SA_RESTART, as R's own
    sigemptyset(&action.sa_mask);
    sigaction(SIGPROF, &action, &previous);
    itimerval tick{{0, 200}, {0, 200}}, stopped{};

    constexpr int requests = 300;
    int answered = 0;
    // The client runs with signals blocked, as the library's own threads do.
    std::thread client = start_thread("test client", [&] {
        zmq::socket_t dealer(client_context, zmq::socket_type::dealer);
        dealer.connect("tcp://127.0.0.1:" + std::to_string(shell));
        for (int i = 0; i < requests; ++i) request("kernel_info_request", std::to_string(i)).send(dealer);
        for (int i = 0; i < requests; ++i) {
            if (read(dealer, key).body["parent_header"]["msg_id"] == std::to_string(i)) ++answered;
        }
        dealer.set(zmq::sockopt::linger, 0);
    });
    setitimer(ITIMER_PROF, &tick, nullptr);
    int served = 0;
    try {
        for (; served < requests; ++served) {
            sock_recv(handle, "shell");
            post_handle(handle, reply_list("kernel_info_reply"), "shell");
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "request " << served << ": " << e.what();
    }
    setitimer(ITIMER_PROF, &stopped, nullptr);
    sigaction(SIGPROF, &previous, nullptr);
    if (served == requests) join_thread(client);
    else client.detach();
    EXPECT_EQ(answered, requests);
    collect();
}

TEST_F(KernelCycle, ConnectionsThatAreNotRsAreNeitherHeardNorWaitedFor) {
    // Another local process may connect to the stream ports: one that never
    // speaks, one that writes without the hello, and a copy of R's own
    // descriptor that a child holds open. None may publish or delay a reply.
    start();
    zmq::socket_t dealer(client_context, zmq::socket_type::dealer);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(shell));
    zmq::socket_t sub(client_context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect("tcp://127.0.0.1:" + std::to_string(iopub));
    request("execute_request", "first").send(dealer);
    SEXP record = PROTECT(sock_recv(handle, "shell"));
    Rf_defineVar(Rf_install("record"), record, R_GlobalEnv);
    UNPROTECT(1);
    const int out_port = Rf_asInteger(embedded_r::eval("record$stream_out_port"));
    int ours = connect_stream(handle, out_port);
    int silent = connect_plain(out_port);
    int stranger = connect_plain(out_port);
    write_all(stranger, "injected by another process\n");
    int inherited = ::dup(ours);
    write_all(ours, "mine\n");
    write_all(ours, raw_text(stream_mark(handle)));
    post_handle(handle, reply_list("execute_reply"), "shell");
    EXPECT_EQ(read(dealer, key).body["parent_header"]["msg_id"], "first");

    std::string text;
    while (true) {
        JMessage published = read(sub, key);
        if (published.body["parent_header"]["msg_id"] != "first") continue;
        if (published.body["header"]["msg_type"] == "stream")
            text += published.body["content"]["text"].get<std::string>();
        if (published.body["content"].value("execution_state", "") == "idle") break;
    }
    EXPECT_EQ(text, "mine\n");
    // The stranger was cut off.
    char byte;
    EXPECT_EQ(::read(stranger, &byte, 1), 0);
    for (int fd : {ours, silent, stranger, inherited}) ::close(fd);
    dealer.close();
    sub.close();
    collect();
}

TEST_F(KernelCycle, NewRoutinesFailClearlyAndSendNothing) {
    start();
    // Before any request there is no parent to publish for or to ask.
    EXPECT_THROW(publish(handle, "display_data", R_NilValue, R_NilValue), std::runtime_error);
    EXPECT_THROW(input_request(handle, "? ", false), std::runtime_error);

    zmq::socket_t dealer(client_context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::routing_id, "front-end");
    dealer.connect("tcp://127.0.0.1:" + std::to_string(shell));
    zmq::socket_t stdin_dealer(client_context, zmq::socket_type::dealer);
    stdin_dealer.set(zmq::sockopt::routing_id, "front-end");
    // An execute request that does not allow input.
    request("execute_request", "no-input").send(dealer);
    sock_recv(handle, "shell");
    try {
        input_request(handle, "? ", false);
        ADD_FAILURE() << "input without allow_stdin";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("allow_stdin"), std::string::npos) << e.what();
    }
    // Content and metadata must be named lists.
    EXPECT_THROW(publish(handle, "display_data", embedded_r::eval("list(1, 2)"), R_NilValue),
                 std::invalid_argument);
    EXPECT_THROW(publish(handle, "", R_NilValue, R_NilValue), std::invalid_argument);
    // Nothing of the failures went out: after busy, the next publication is
    // the one that succeeded.
    zmq::socket_t sub(client_context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect("tcp://127.0.0.1:" + std::to_string(iopub));
    publish(handle, "display_data", embedded_r::eval("list(data = list(`text/plain` = 'sentinel'))"),
            R_NilValue);
    std::vector<std::string> seen;
    while (seen.empty() || seen.back() != "display_data") {
        JMessage m = read(sub, key);
        if (m.body["parent_header"]["msg_id"] == "no-input") seen.push_back(m.body["header"]["msg_type"]);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"status", "display_data"}));
    sub.close();
    post_handle(handle, reply_list("execute_reply"), "shell");
    read(dealer, key);

    // One that allows input, from a front end with no stdin connection.
    JMessage asking(key);
    asking.body = {{"header", {{"msg_id", "ask"}, {"msg_type", "execute_request"}, {"session", "s"},
                               {"username", "u"}, {"version", "5.2"}, {"date", "2026-01-01T00:00:00Z"}}},
                   {"parent_header", json::object()},
                   {"metadata", json::object()},
                   {"content", {{"code", "readline()"}, {"allow_stdin", true}}}};
    asking.to_multipart_t().send(dealer);
    sock_recv(handle, "shell");
    try {
        input_request(handle, "? ", false);
        ADD_FAILURE() << "input with no stdin peer";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("stdin"), std::string::npos) << e.what();
    }
    // Once the front end's stdin socket is there, the request reaches it and
    // the answer comes back.
    stdin_dealer.connect("tcp://127.0.0.1:" + std::to_string(stdin_port));
    std::thread answering = start_thread("front end", [&] {
        JMessage question = read(stdin_dealer, key);
        EXPECT_EQ(question.body["header"]["msg_type"], "input_request");
        EXPECT_EQ(question.body["content"]["prompt"], "Name? ");
        EXPECT_EQ(question.body["parent_header"]["msg_id"], "ask");
        JMessage answer(key);
        answer.body = {{"header", {{"msg_id", "a"}, {"msg_type", "input_reply"}, {"session", "s"},
                                   {"username", "u"}, {"version", "5.2"}, {"date", "2026-01-01T00:00:00Z"}}},
                       {"parent_header", question.body["header"]},
                       {"metadata", json::object()},
                       {"content", {{"value", "Ada"}}}};
        answer.to_multipart_t().send(stdin_dealer);
    });
    // The socket may not have connected yet: a refused attempt sends nothing.
    std::string value;
    for (int attempt = 0; attempt < 500 && value.empty(); ++attempt) {
        try {
            value = input_request(handle, "Name? ", false);
        } catch (const std::runtime_error&) {
            zmq::pollitem_t none{nullptr, 0, 0, 0};
            zmq::poll(&none, 0, std::chrono::milliseconds(10));
        }
    }
    join_thread(answering);
    EXPECT_EQ(value, "Ada");
    post_handle(handle, reply_list("execute_reply"), "shell");
    read(dealer, key);
    stdin_dealer.set(zmq::sockopt::linger, 0);
    dealer.close();
    stdin_dealer.close();
    collect();
}

TEST_F(KernelCycle, AKernelThatWasNeverBootedIsCollectedCleanly) {
    handle = init_kernel(write_connection_file());
    R_PreserveObject(handle);
    EXPECT_THROW(sock_recv(handle, "shell"), std::runtime_error);
    collect();
    zmq::socket_t probe(client_context, zmq::socket_type::router);
    EXPECT_NO_THROW(probe.bind("tcp://127.0.0.1:" + std::to_string(stdin_port)));
    probe.set(zmq::sockopt::linger, 0);
}

TEST_F(KernelCycle, PublishingBeforeTheFirstRequestFailsAndBootTwiceIsRefused) {
    start();
    EXPECT_THROW(execute_result(handle, Rcpp::List::create()), std::exception);
    EXPECT_THROW(rebroadcast_input(handle, "1", 1), std::exception);
    EXPECT_THROW(post_handle(handle, Rcpp::List::create(), "shell"), std::exception);
    EXPECT_THROW(boot_kernel(handle), std::runtime_error);
    collect();
}

}  // namespace

namespace {

TEST(StreamPorts, NeverTakeTheKernelsOwnPorts) {
    // Front ends choose the kernel's ports by binding port 0 and releasing
    // it; the system readily hands such ports out again. Reserve the ports a
    // previous server just released and check a new server avoids them.
    std::vector<int> reserved;
    for (int round = 0; round < 20; ++round) {
        zmq::context_t context;  // in-process endpoints are per context
        StopSignal stop(context);
        OutputPath output(context);
        StreamPorts streams(context, stop, output, reserved);
        for (int port : {streams.out_port(), streams.err_port()}) {
            EXPECT_EQ(std::count(reserved.begin(), reserved.end(), port), 0) << port;
        }
        reserved = {streams.out_port(), streams.err_port()};
    }
}

}  // namespace
