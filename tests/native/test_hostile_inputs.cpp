// Inputs that the fuzzers (fuzz/) and the hostile-peer tests found, kept as
// tests of the behaviour that replaced the fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/config.h"
#include "kernel/iopub_thread.h"
#include "kernel/request_server.h"
#include "protocol/jmessage.h"
#include "protocol/json_to_r.h"

namespace {

std::string connection_file_with_hb_port(const std::string& port) {
    std::string path = ::testing::TempDir() + "corvane-fuzz-finding.json";
    std::ofstream(path, std::ios::binary)
        << R"({"control_port": 5002, "hb_port": )" << port
        << R"(, "iopub_port": 5004, "ip": "127.0.0.1", "key": "k", "shell_port": 5001,
             "signature_scheme": "hmac-sha256", "stdin_port": 5003, "transport": "tcp"})";
    return path;
}

// A port no int holds was converted with undefined behaviour (a double) or
// wrapped to another port (an integer).
TEST(HostileInputs, PortsOutsideTheIntRangeAreRefused) {
    for (const char* port : {"511111111111110161164", "1e10", "4294967297", "-2147483649",
                             "2147483648.5", "18446744073709551615"}) {
        SCOPED_TRACE(port);
        std::string path = connection_file_with_hb_port(port);
        try {
            config::read_connection_file(path);
            ADD_FAILURE() << "accepted";
        } catch (const connection_file_error& e) {
            EXPECT_NE(std::string(e.what()).find("\"hb_port\" is out of range"), std::string::npos)
                << e.what();
        }
        std::remove(path.c_str());
    }
    for (auto [port, text] : {std::pair{"2147483647", "2147483647"}, {"-2147483648.9", "-2147483648"},
                              {"2147483647.9", "2147483647"}}) {
        std::string path = connection_file_with_hb_port(port);
        EXPECT_EQ(config::read_connection_file(path).hb_port, text);
        std::remove(path.c_str());
    }
}

// The parse error of a truncated file quoted the token it stopped in: the
// signing key, printed at start-up and kept in the front end's log.
TEST(HostileInputs, ParseErrorsOfTheConnectionFileDoNotQuoteTheKey) {
    const std::string path = ::testing::TempDir() + "corvane-truncated.json";
    for (const char* text : {"{\"control_port\": 1, \"key\": \"s3cr3t-abcdef",
                             "{\"control_port\": 1, \"key\": \"s3cr3t-abcdef\n\"}",
                             "{\"key\": \"s3cr3t-abcdef\\x\"}", "{\"key\": s3cr3t}"}) {
        SCOPED_TRACE(text);
        std::ofstream(path, std::ios::binary) << text;
        try {
            config::read_connection_file(path);
            ADD_FAILURE() << "accepted";
        } catch (const connection_file_error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
            EXPECT_NE(message.find("is not valid JSON (at byte "), std::string::npos) << message;
        }
    }
    std::remove(path.c_str());
}

zmq::multipart_t signed_request(const std::string& id, const nlohmann::json& content,
                                nlohmann::json header = nullptr) {
    JMessage m("k");
    if (header.is_null())
        header = {{"msg_id", id}, {"msg_type", "execute_request"}, {"session", "s"}, {"username", "u"}};
    m.body = {{"header", header},
              {"parent_header", nlohmann::json::object()},
              {"metadata", nlohmann::json::object()},
              {"content", content}};
    return m.to_multipart_t();
}

JMessage next_message(zmq::socket_t& socket) {
    zmq::multipart_t frames;
    EXPECT_TRUE(frames.recv(socket));
    return JMessage::receive(frames, "k");
}

// A request server with a shell socket, a peer on it and a subscriber to
// what the server publishes.
class Intake : public ::testing::Test {
protected:
    zmq::context_t context;
    StopSignal stop{context};
    OutputPath output{context};
    StreamPorts streams{context, stop, output};
    RequestServer server{output, streams, stop, "k"};
    // What the server publishes leaves through its iopub thread.
    std::unique_ptr<IopubChannel> io =
        std::make_unique<IopubChannel>(output, stop, "inproc://hostile-iopub");
    socket_ptr sub = subscribe_to(context, "inproc://hostile-iopub");
    zmq::socket_t router{context, zmq::socket_type::router};
    zmq::socket_t dealer{context, zmq::socket_type::dealer};

    void SetUp() override {
        router.set(zmq::sockopt::linger, 0);
        router.bind("inproc://hostile-shell");
        dealer.set(zmq::sockopt::linger, 0);
        dealer.set(zmq::sockopt::rcvtimeo, 10000);
        dealer.connect("inproc://hostile-shell");
        // The subscription has reached the publisher once a busy arrives.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 200);
            signed_request("first", {{"code", "1"}}).send(dealer);
            server.receive(router);
            zmq::multipart_t busy;
            sub->set(zmq::sockopt::rcvtimeo, 50);
            if (busy.recv(*sub)) break;
        }
        sub->set(zmq::sockopt::rcvtimeo, 0);
        for (zmq::multipart_t late; late.recv(*sub);) late.clear();
        sub->set(zmq::sockopt::rcvtimeo, 10000);
    }

    void TearDown() override {
        close_now(sub);
        io.reset();
    }

    std::string status_parent(const char* state) {
        JMessage m = next_message(*sub);
        EXPECT_EQ(m.body["content"]["execution_state"], state);
        const nlohmann::json& parent = m.body["parent_header"];
        return parent.is_object() ? parent.value("msg_id", std::string("(none)")) : parent.dump();
    }
};

// A request whose content cannot be read (bytes that are not UTF-8, a lone
// surrogate) or cannot be given to R (an array of arrays, nesting past the
// conversion's limit, a NUL character) got no reply and no "busy" or "idle":
// its sender waited for ever. R now gets its header and the reason, and the
// request is answered like any other.
TEST_F(Intake, ARequestThatCannotBeDecodedIsAnsweredAndIdle) {
    nlohmann::json deep = nlohmann::json::object();
    for (std::size_t i = 0; i < json_to_r_max_depth + 10; ++i) deep = nlohmann::json{{"a", deep}};
    auto with_content_text = [](const std::string& text) {
        zmq::multipart_t frames = signed_request("bad", nlohmann::json::object());
        std::vector<std::string> parts;
        for (auto& frame : frames) parts.push_back(frame.to_string());
        parts[5] = text;  // delimiter, signature, header, parent, metadata, content
        const std::string_view texts[4] = {parts[2], parts[3], parts[4], parts[5]};
        parts[1] = body_signature("k", texts);
        zmq::multipart_t rebuilt;
        for (const std::string& part : parts) rebuilt.addstr(part);
        return rebuilt;
    };
    std::vector<std::pair<zmq::multipart_t, const char*>> requests;
    requests.emplace_back(signed_request("bad", {{"data", {{"x", {{1, 2}, {3}}}}}}),
                          "it cannot be given to R: ");
    requests.emplace_back(signed_request("bad", {{"deep", {{"a", 1}}}, {"x", deep}}),
                          "it cannot be given to R: JSON value nested deeper");
    requests.emplace_back(signed_request("bad", {{"code", std::string("1\0; stop('cut')", 15)}}),
                          "it cannot be given to R: a string holds a NUL character");
    requests.emplace_back(with_content_text("{\"code\":\"\xff\"}"),
                          "its content is not valid JSON: [json.exception.parse_error.101]");
    requests.emplace_back(with_content_text(R"({"code":"\udc00"})"),
                          "its content is not valid JSON: [json.exception.parse_error.101]");
    Rcpp::List reply = Rcpp::List::create(
        Rcpp::Named("msg_type") = "execute_reply",
        Rcpp::Named("content") = Rcpp::List::create(Rcpp::Named("status") = "error"));
    for (auto& [request, reason] : requests) {
        SCOPED_TRACE(reason);
        request.send(dealer);
        Rcpp::List record(server.receive(router));
        const std::string error = Rcpp::as<std::string>(record["decode_error"]);
        EXPECT_EQ(error.rfind(std::string("the execute_request cannot be read: ") + reason, 0), 0u)
            << error;
        EXPECT_EQ(Rcpp::as<std::string>(record["message_type"]), "execute_request");
        EXPECT_EQ(Rcpp::as<std::string>(Rcpp::List(record["header"])["msg_id"]), "bad");
        EXPECT_EQ(status_parent("busy"), "bad");
        server.post_handle(reply, router);
        JMessage answer = next_message(dealer);
        EXPECT_EQ(answer.body["parent_header"]["msg_id"], "bad");
        EXPECT_EQ(status_parent("idle"), "bad");
    }
}

// A header R cannot be given leaves nothing to answer: nothing is published
// and the previous request stays current.
TEST_F(Intake, ARequestWhoseHeaderCannotBeGivenToRPublishesNothing) {
    nlohmann::json header = {{"msg_id", std::string("a\0b", 3)}, {"msg_type", "execute_request"},
                             {"session", "s"}, {"username", "u"}};
    signed_request("", nlohmann::json::object(), header).send(dealer);
    EXPECT_ANY_THROW(server.receive(router));
    EXPECT_EQ(server.current_request().body["header"]["msg_id"], "first");
    signed_request("next", {{"code", "2"}}).send(dealer);
    server.receive(router);
    EXPECT_EQ(status_parent("busy"), "next");
}

// A header without a text "msg_type" made post_handle throw: no reply, and
// "busy" without "idle".
TEST_F(Intake, ARequestWithoutATextTypeIsStillAnsweredAndIdle) {
    Rcpp::List reply = Rcpp::List::create(
        Rcpp::Named("msg_type") = "error_reply",
        Rcpp::Named("content") = Rcpp::List::create(Rcpp::Named("status") = "error"));
    for (const nlohmann::json& header :
         {nlohmann::json{{"msg_id", "untyped"}, {"session", "s"}, {"username", "u"}},
          nlohmann::json{{"msg_id", "numbered"}, {"msg_type", 5}, {"session", "s"}, {"username", "u"}},
          nlohmann::json::array()}) {
        SCOPED_TRACE(header.dump());
        signed_request("", nlohmann::json::object(), header).send(dealer);
        server.receive(router);
        status_parent("busy");
        server.post_handle(reply, router);
        JMessage answer = next_message(dealer);
        EXPECT_EQ(answer.body["header"]["msg_type"], "error_reply");
        EXPECT_EQ(answer.body["parent_header"], header);
        status_parent("idle");
    }
}

}  // namespace
