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
#include "kernel/request_server.h"
#include "kernel/routines.h"
#include "free_port.h"
#include "kernel/threads.h"
#include "protocol/jmessage.h"

namespace {

using nlohmann::json;

// A plain TCP client of a stream port, as R's socketConnection is.
int connect_stream(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    char ack = 0;
    EXPECT_EQ(::read(fd, &ack, 1), 1);  // the stream thread knows this connection now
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

    // Until the subscription has reached the kernel, publications are lost:
    // cycle kernel_info requests until one busy status gets through.
    bool subscribed = false;
    for (int attempt = 0; attempt < 200 && !subscribed; ++attempt) {
        request("kernel_info_request", "info" + std::to_string(attempt)).send(dealer);
        sock_recv(handle, "shell");
        post_handle(handle, reply_list("kernel_info_reply"), "shell");
        read(dealer, key);
        subscribed = sub.get(zmq::sockopt::events) & ZMQ_POLLIN;
        if (!subscribed) {
            zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
            subscribed = zmq::poll(&item, 1, std::chrono::milliseconds(20)) > 0;
        }
    }
    ASSERT_TRUE(subscribed);

    request("execute_request", "run").send(dealer);
    SEXP record = PROTECT(sock_recv(handle, "shell"));
    Rf_defineVar(Rf_install("record"), record, R_GlobalEnv);
    UNPROTECT(1);
    EXPECT_TRUE(Rf_asLogical(embedded_r::eval(
        "identical(record$message_type, 'execute_request') && record$header$msg_id == 'run' && "
        "is.integer(record$stream_out_port) && record$stream_out_port != record$stream_err_port")));
    int out_port = Rf_asInteger(embedded_r::eval("record$stream_out_port"));

    // A character split across two writes, then the connection closes.
    int fd = connect_stream(out_port);
    ASSERT_EQ(::write(fd, "caf\xC3", 4), 4);
    ASSERT_EQ(::write(fd, "\xA9\n", 2), 2);
    ::close(fd);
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

TEST_F(KernelCycle, AConnectionRLostHoldsUpOnlyOneReply) {
    // An interrupt can make R lose an output connection it opened: the fd
    // stays open and never closes. The reply it was written for waits for
    // the drain bound once; later replies must not wait for it again.
    start();
    zmq::socket_t dealer(client_context, zmq::socket_type::dealer);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(shell));
    request("kernel_info_request", "first").send(dealer);
    SEXP record = PROTECT(sock_recv(handle, "shell"));
    Rf_defineVar(Rf_install("record"), record, R_GlobalEnv);
    UNPROTECT(1);
    int lost = connect_stream(Rf_asInteger(embedded_r::eval("record$stream_out_port")));
    post_handle(handle, reply_list("kernel_info_reply"), "shell");
    EXPECT_EQ(read(dealer, key).body["parent_header"]["msg_id"], "first");

    request("kernel_info_request", "second").send(dealer);
    sock_recv(handle, "shell");
    auto started = std::chrono::steady_clock::now();
    post_handle(handle, reply_list("kernel_info_reply"), "shell");
    // Far below the drain bound: the lost connection no longer counts.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(read(dealer, key).body["parent_header"]["msg_id"], "second");
    ::close(lost);
    dealer.close();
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
        RequestServer server(context, "k", reserved);
        for (int port : {server.out_port(), server.err_port()}) {
            EXPECT_EQ(std::count(reserved.begin(), reserved.end(), port), 0) << port;
        }
        reserved = {server.out_port(), server.err_port()};
    }
}

}  // namespace
