// The test client against a fake kernel made of plain sockets in the test, so
// that every frame the client sends can be inspected and every frame it reads
// can be forged.
#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "client/jupyter_test_client.h"
#include "embedded_r.h"
#include "console_capture.h"
#include "kernel/console.h"
#include "kernel/handles.h"
#include "kernel/routines.h"
#include "kernel/socket_helpers.h"
#include "protocol/hmac.h"
#include "protocol/jmessage.h"
#include "r_error_probe.h"

namespace {

using nlohmann::json;

const std::string key = client::default_key;
const std::string bom = "\xEF\xBB\xBF";

// A kernel's five sockets on ports the system chose. Receives time out, so a
// client that sends nothing fails the test instead of hanging it.
struct FakeKernel {
    zmq::context_t context;
    socket_ptr shell, control, stdin_router, hb, iopub;

    FakeKernel() {
        shell = bind(zmq::socket_type::router);
        control = bind(zmq::socket_type::router);
        stdin_router = bind(zmq::socket_type::router);
        hb = bind(zmq::socket_type::rep);
        // XPUB: the client's subscription arrives as a message, so a test can
        // wait for it instead of guessing when the client has joined.
        iopub = bind(zmq::socket_type::xpub);
        set_int_option(*iopub, ZMQ_XPUB_VERBOSE, 1);
    }

    socket_ptr bind(zmq::socket_type type) {
        socket_ptr s = listen_on(context, "tcp://127.0.0.1:*", type, false);
        set_int_option(*s, ZMQ_RCVTIMEO, 10000);
        return s;
    }

    Rcpp::RObject start_client() {
        return run_client(bound_port(*hb), bound_port(*iopub), bound_port(*shell),
                          bound_port(*control), bound_port(*stdin_router));
    }

    zmq::multipart_t receive(zmq::socket_t& socket) {
        zmq::multipart_t frames;
        if (!frames.recv(socket)) ADD_FAILURE() << "nothing received";
        return frames;
    }

    void answer_ping() {
        zmq::multipart_t ping = receive(*hb);
        ASSERT_EQ(ping.size(), 1u);
        EXPECT_EQ(ping.peekstr(0), "ping");
        zmq::multipart_t pong;
        pong.addstr("ping");
        pong.send(*hb);
    }

    void await_subscriber() {
        zmq::multipart_t subscription = receive(*iopub);
        ASSERT_EQ(subscription.size(), 1u);
        EXPECT_EQ(subscription.peekstr(0), std::string(1, '\x01'));
    }

    // The request that arrives on the shell ROUTER, read as the kernel reads it.
    JMessage receive_request() {
        zmq::multipart_t frames = receive(*shell);
        return JMessage::receive(frames, key);
    }
};

json request_message(const std::string& code) {
    return {
        {"header",
         {{"msg_id", "m-" + code},
          {"msg_type", "execute_request"},
          {"session", "s1"},
          {"username", "tester"},
          {"date", "2026-01-01T00:00:00Z"},
          {"version", "5.2"}}},
        {"parent_header", json::object()},
        {"metadata", json::object()},
        {"content",
         {{"code", code}, {"silent", false}, {"store_history", true}, {"allow_stdin", false}}},
    };
}

void destroy(Rcpp::RObject& handle) {
    handle = R_NilValue;
    embedded_r::eval("invisible(gc())");
}

client::JupyterTestClient& object(SEXP handle) {
    return *handles::live<client::JupyterTestClient>(handle, "test client");
}

// iopub_recv does not wait; the iopub thread forwards asynchronously.
std::vector<json> collect_iopub(SEXP handle, std::size_t count) {
    std::vector<json> messages;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (messages.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::string text = iopub_recv(handle);
        if (!text.empty()) messages.push_back(json::parse(text));
    }
    return messages;
}

const std::vector<std::string> shutdown_lines = {
    "deleting test client",
    "Awaiting hb and iopub threads...",
    "Heartbeat thread shutdown successfully",
    "IOPub thread shutdown successfully",
    "_inproc_sig deleted",
    "Corvane Test Client successfully destroyed.",
    "attempting to clear the external pointer",
    "external pointer for test client cleared",
};

TEST(TestClient, RunsAnExecuteRoundTripAgainstAKernel) {
    ConsoleCapture capture;
    FakeKernel kernel;
    Rcpp::RObject handle = kernel.start_client();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"initializing corvane test client",
                                                         "Waiting for client to start..."}));

    kernel.answer_ping();
    wait_for_hb(handle);
    wait_for_hb(handle);  // answered long ago: returns at once

    // The request, with a byte-order mark in front, exactly as R built it.
    const json request = request_message("1+1");
    client_exec_request(handle, bom + request.dump(2));
    zmq::multipart_t frames = kernel.receive(*kernel.shell);
    ASSERT_EQ(frames.size(), 8u);  // the ROUTER's routing id, then the client's seven
    EXPECT_EQ(frames.peekstr(1), client::Shell::identity);
    EXPECT_EQ(frames.peekstr(2), "<IDS|MSG>");
    EXPECT_EQ(frames.peekstr(4), dump_compact(request["header"]));
    EXPECT_EQ(frames.peekstr(5), "{}");
    EXPECT_EQ(frames.peekstr(6), "{}");
    EXPECT_EQ(frames.peekstr(7), dump_compact(request["content"]));
    EXPECT_EQ(frames.peekstr(3), hmac_sha256(frames.peekstr(4) + "{}{}" + frames.peekstr(7), key));
    JMessage parent = JMessage::receive(frames, key);
    ASSERT_EQ(parent.identities.size(), 2u);

    // The reply goes back through both identities; the client sees the body.
    zmq::multipart_t reply =
        JMessage::reply(parent, "execute_reply", {{"status", "ok"}, {"execution_count", 1}}, {});
    reply.send(*kernel.shell);
    const std::string reply_text = client_exec_reply(handle);
    const json body = json::parse(reply_text);
    EXPECT_EQ(reply_text.rfind("{\"content\":{", 0), 0u);
    EXPECT_EQ(body["parent_header"], request["header"]);
    EXPECT_EQ(body["header"]["msg_type"], "execute_reply");
    EXPECT_EQ(body["content"]["status"], "ok");
    EXPECT_EQ(body.size(), 4u);

    // What the kernel publishes, including two messages that must not reach
    // R: one whose signature does not verify and a connect/disconnect notice.
    kernel.await_subscriber();
    auto publish = [&](const std::string& type, const json& content) {
        zmq::multipart_t m = JMessage::reply(parent, type, content, json::object());
        m.send(*kernel.iopub);
    };
    publish("status", {{"execution_state", "busy"}});
    publish("execute_input", {{"code", "1+1"}, {"execution_count", 1}});
    zmq::multipart_t forged =
        JMessage::reply(parent, "stream", {{"name", "stdout"}, {"text", "forged"}}, {});
    forged.remove();  // the content frame: replaced below, so the signature no longer fits
    forged.addstr(R"({"name":"stdout","text":"forged!"})");
    forged.send(*kernel.iopub);
    zmq::multipart_t notice;
    notice.addstr("topic");
    notice.addstr("");
    notice.send(*kernel.iopub);
    publish("stream", {{"name", "stdout"}, {"text", "[1] 2\n"}});
    publish("status", {{"execution_state", "idle"}});

    std::vector<json> messages = collect_iopub(handle, 4);
    ASSERT_EQ(messages.size(), 4u);
    const std::vector<std::string> types = {"status", "execute_input", "stream", "status"};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["header"]["msg_type"], types[i]);
        EXPECT_EQ(messages[i]["parent_header"], request["header"]);
        EXPECT_EQ(messages[i].size(), 4u);
    }
    EXPECT_EQ(messages[0]["content"]["execution_state"], "busy");
    EXPECT_EQ(messages[2]["content"]["text"], "[1] 2\n");
    EXPECT_EQ(messages[3]["content"]["execution_state"], "idle");
    EXPECT_EQ(iopub_recv(handle), "");
    EXPECT_TRUE(capture.has("Encountered C++ exception: bad hmac digest"));
    EXPECT_TRUE(capture.has("Polling continues..."));
    EXPECT_TRUE(capture.has("IOPub connect/disconnect"));

    destroy(handle);
}

TEST(TestClient, AReplySignedWithAnotherKeyFailsAndLeavesTheNextReply) {
    ConsoleCapture capture;
    FakeKernel kernel;
    Rcpp::RObject handle = kernel.start_client();
    client_exec_request(handle, request_message("x").dump());
    JMessage parent = kernel.receive_request();

    JMessage impostor = parent;
    impostor.key = "another key";
    JMessage::reply(impostor, "execute_reply", {{"status", "ok"}}, {}).send(*kernel.shell);
    JMessage::reply(parent, "execute_reply", {{"status", "error"}}, {}).send(*kernel.shell);

    EXPECT_THROW(
        {
            try {
                client_exec_reply(handle);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "bad hmac digest");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(json::parse(client_exec_reply(handle))["content"]["status"], "error");
    destroy(handle);
}

TEST(TestClient, ARequestThatIsNotAWholeMessageFailsAndSendsNothing) {
    ConsoleCapture capture;
    FakeKernel kernel;
    Rcpp::RObject handle = kernel.start_client();

    struct Case {
        std::string text;
        std::string error;
    };
    std::vector<Case> cases = {
        {"{\"header\": ", "parse_error"},
        {"", "parse_error"},
        {"[1, 2]", "cannot use operator[] with a string argument with array"},
        {"\"text\"", "cannot use operator[] with a string argument with string"},
    };
    for (const char* member : {"header", "parent_header", "metadata", "content"}) {
        json incomplete = request_message("x");
        incomplete.erase(member);
        cases.push_back({incomplete.dump(), std::string("request message lacks \"") + member + "\""});
    }
    cases.push_back({R"({"header":{},"parent_header":{},"metadata":{},"content":{"code":")"
                     "\xFF"
                     R"("}})",
                     "ill-formed UTF-8"});

    for (const Case& c : cases) {
        try {
            client_exec_request(handle, c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.text << " -> " << e.what();
        }
    }

    // Had any of them been sent, it would arrive before this one.
    client_exec_request(handle, request_message("good").dump());
    EXPECT_EQ(kernel.receive_request().body["header"]["msg_id"], "m-good");
    destroy(handle);
}

TEST(TestClient, IsDestroyedPromptlyWhenTheKernelNeverAnswers) {
    for (bool kernel_takes_the_ping : {false, true}) {
        SCOPED_TRACE(kernel_takes_the_ping ? "a kernel that never answers" : "no kernel");
        ConsoleCapture capture;
        Rcpp::RObject handle;
        FakeKernel kernel;
        if (kernel_takes_the_ping) {
            handle = kernel.start_client();
            zmq::multipart_t ping = kernel.receive(*kernel.hb);
            EXPECT_EQ(ping.peekstr(0), "ping");
        } else {
            // Ports that nobody listens on any more.
            const int hb = bound_port(*kernel.hb), iopub = bound_port(*kernel.iopub),
                      shell = bound_port(*kernel.shell), control = bound_port(*kernel.control),
                      stdin_port = bound_port(*kernel.stdin_router);
            for (socket_ptr* s : {&kernel.hb, &kernel.iopub, &kernel.shell, &kernel.control,
                                  &kernel.stdin_router}) {
                set_int_option(**s, ZMQ_LINGER, 0);
                s->reset();
            }
            handle = run_client(hb, iopub, shell, control, stdin_port);
        }
        EXPECT_FALSE(object(handle).heartbeat_seen());
        EXPECT_EQ(iopub_recv(handle), "");

        std::vector<std::string> expected = {"initializing corvane test client",
                                             "Waiting for client to start..."};
        expected.insert(expected.end(), shutdown_lines.begin(), shutdown_lines.end());
        destroy(handle);
        EXPECT_EQ(capture.lines(), expected);
    }
}

TEST(TestClient, AStopProtocolWhoseEveryStepFailsStillCompletes) {
    ConsoleCapture capture;
    FakeKernel kernel;
    Rcpp::RObject handle = kernel.start_client();
    kernel.answer_ping();
    wait_for_hb(handle);
    // A context shut down underneath the client fails every socket call that
    // the stop protocol makes, the stop signal's send among them.
    zmq_ctx_shutdown(object(handle).context()->handle());
    destroy(handle);

    const std::vector<std::string> lines = capture.lines();
    EXPECT_TRUE(capture.has("test client shutdown, sending the stop signal: Context was terminated"));
    EXPECT_TRUE(capture.has("exception in HB thread: Context was terminated"));
    EXPECT_EQ(lines.back(), "external pointer for test client cleared");
    EXPECT_TRUE(capture.has("Corvane Test Client successfully destroyed."));
}

TEST(TestClient, AFailedStartLeavesNothingRunning) {
    ConsoleCapture capture;
    EXPECT_THROW(run_client(1, 2, 3, 4, -1), zmq::error_t);
    EXPECT_EQ(capture.lines().back(), "Corvane Test Client successfully destroyed.");
}

TEST(TestClient, TwoClientsInOneProcessDoNotCollide) {
    ConsoleCapture capture;
    FakeKernel kernel;
    Rcpp::RObject first = kernel.start_client();
    Rcpp::RObject second = kernel.start_client();
    kernel.answer_ping();
    kernel.answer_ping();
    wait_for_hb(first);
    wait_for_hb(second);

    kernel.await_subscriber();
    kernel.await_subscriber();
    client_exec_request(first, request_message("a").dump());
    JMessage parent = kernel.receive_request();
    JMessage::reply(parent, "status", {{"execution_state", "busy"}}, {}).send(*kernel.iopub);
    for (SEXP handle : {SEXP(first), SEXP(second)}) {
        std::vector<json> messages = collect_iopub(handle, 1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]["parent_header"]["msg_id"], "m-a");
        EXPECT_EQ(iopub_recv(handle), "");
    }

    destroy(first);
    // The second still works after the first is gone.
    JMessage::reply(parent, "status", {{"execution_state", "idle"}}, {}).send(*kernel.iopub);
    EXPECT_EQ(collect_iopub(second, 1).at(0)["content"]["execution_state"], "idle");
    destroy(second);
}

TEST(TestClient, WaitsEndOnAnInterruptFromR) {
    ConsoleCapture capture;
    FakeKernel kernel;
    Rcpp::RObject handle = kernel.start_client();
    R_interrupts_pending = 1;
    EXPECT_THROW(wait_for_hb(handle), Rcpp::internal::InterruptedException);
    R_interrupts_pending = 1;
    EXPECT_THROW(client_exec_reply(handle), Rcpp::internal::InterruptedException);

    // Once the heartbeat is seen, the wait returns before looking for one.
    kernel.answer_ping();
    while (!object(handle).heartbeat_seen()) {
    }
    R_interrupts_pending = 1;
    wait_for_hb(handle);
    R_interrupts_pending = 0;
    destroy(handle);
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// While the kernel has not answered, R's thread sleeps: it uses next to no
// processor time however long the wait, and is woken by the answer.
TEST(TestClient, WaitingForTheHeartbeatSleepsUntilTheAnswer) {
    ConsoleCapture capture;
    FakeKernel kernel;
    Rcpp::RObject handle = kernel.start_client();
    // The kernel answers late. The pause orders nothing: it only gives the
    // wait a span long enough to measure its processor time over.
    std::thread late_kernel([&kernel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        kernel.answer_ping();
    });
    const double cpu_before = thread_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    wait_for_hb(handle);
    const double cpu = thread_cpu_seconds() - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    late_kernel.join();
    EXPECT_TRUE(object(handle).heartbeat_seen());
    EXPECT_LT(cpu, 0.25 * wall) << "cpu " << cpu << " s over " << wall << " s";
    destroy(handle);
}

// Sets an R option for the test's length.
struct OptionScope {
    std::string name;
    OptionScope(std::string option, const std::string& value) : name(std::move(option)) {
        embedded_r::eval("options(" + name + " = " + value + ")");
    }
    ~OptionScope() { embedded_r::eval("options(" + name + " = NULL)"); }
};

// Jupyter's way to switch signing off: an empty signature goes out, and
// none coming in is checked.
TEST(TestClient, AnEmptyKeySwitchesSigningOff) {
    ConsoleCapture capture;
    OptionScope key_option(client::key_option, "''");
    FakeKernel kernel;
    Rcpp::RObject handle = kernel.start_client();
    client_exec_request(handle, request_message("k").dump());
    zmq::multipart_t frames = kernel.receive(*kernel.shell);
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(frames.peekstr(3), "");
    JMessage request = JMessage::receive(frames, "");

    JMessage::reply(request, "execute_reply", {{"status", "ok"}}, {}).send(*kernel.shell);
    EXPECT_EQ(json::parse(client_exec_reply(handle))["content"]["status"], "ok");
    kernel.await_subscriber();
    JMessage::reply(request, "status", {{"execution_state", "idle"}}, {}).send(*kernel.iopub);
    EXPECT_EQ(collect_iopub(handle, 1).at(0)["content"]["execution_state"], "idle");
    destroy(handle);
}

TEST(TestClient, TheKeyComesFromTheClientKeyOption) {
    ConsoleCapture capture;
    embedded_r::eval("options(corvane.client_key = 'another key')");
    FakeKernel kernel;
    Rcpp::RObject handle = kernel.start_client();
    client_exec_request(handle, request_message("k").dump());
    zmq::multipart_t frames = kernel.receive(*kernel.shell);
    JMessage request = JMessage::receive(frames, "another key");
    JMessage::reply(request, "execute_reply", {{"status", "ok"}}, {}).send(*kernel.shell);
    EXPECT_EQ(json::parse(client_exec_reply(handle))["content"]["status"], "ok");
    destroy(handle);

    for (const char* bad : {"1", "c('a', 'b')", "NA_character_"}) {
        embedded_r::eval(std::string("options(corvane.client_key = ") + bad + ")");
        EXPECT_THROW(kernel.start_client(), std::invalid_argument) << bad;
    }
    // A key R refuses to translate is an R error, which must come back as a
    // C++ exception rather than jump over the routine's frames.
    embedded_r::eval(R"(options(corvane.client_key = `Encoding<-`("\xff", "bytes")))");
    const r_error_probe::Outcome outcome = r_error_probe::call([&] { kernel.start_client(); });
    EXPECT_FALSE(outcome.escaped);
    EXPECT_TRUE(outcome.threw);
    embedded_r::eval("options(corvane.client_key = NULL)");
}

}  // namespace
