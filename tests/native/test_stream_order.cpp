// What R writes on its stream connections and what it publishes reach the
// front end in the order R made them. Also run under ThreadSanitizer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "embedded_r.h"
#include "stream_client.h"
#include "free_port.h"
#include "kernel/routines.h"
#include "kernel/stream_protocol.h"
#include "protocol/jmessage.h"

namespace {

using nlohmann::json;

TEST(StreamReader, ReadsHelloMarksAndStderrRecordsSplitAnywhere) {
    const std::string hello = stream_protocol::hello("s3cret");
    const std::string bytes = hello + "a\\n" + stream_protocol::mark(7) + "b" +
                              stream_protocol::stderr_record("err\n") + "c" +
                              std::string("\0Xjunk\n", 7) + stream_protocol::mark(8);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        std::string seen;
        stream_protocol::Reader reader(
            hello, false,
            [&](bool err, const char* data, std::size_t size) {
                seen += (err ? "E:" : "O:") + std::string(data, size) + "|";
            },
            [&](std::uint64_t n) { seen += "M" + std::to_string(n) + "|"; });
        reader.feed(bytes.data(), cut);
        reader.feed(bytes.data() + cut, bytes.size() - cut);
        // Pieces of one run may arrive split; join adjacent pieces of a kind.
        std::string joined;
        char last = 0;
        for (std::size_t i = 0; i < seen.size();) {
            std::size_t bar = seen.find('|', i);
            std::string piece = seen.substr(i, bar - i);
            char kind = piece[0];
            if (kind == last && kind != 'M') joined += piece.substr(2);
            else joined += (joined.empty() ? "" : "|") + piece;
            last = kind;
            i = bar + 1;
        }
        EXPECT_EQ(joined, "O:a\\n|M7|O:b|E:err\n|O:c" + std::string("\0Xjunk\n", 7) + "|M8")
            << "cut at " << cut;
        EXPECT_EQ(reader.state(), stream_protocol::Reader::State::open);
    }
}

TEST(StreamReader, AWrongHelloIsRejectedAndNothingPassesOn) {
    int calls = 0;
    stream_protocol::Reader reader(
        stream_protocol::hello("right"), false, [&](bool, const char*, std::size_t) { ++calls; },
        [&](std::uint64_t) { ++calls; });
    const std::string wrong = stream_protocol::hello("wrong") + "text";
    EXPECT_EQ(reader.feed(wrong.data(), 2), stream_protocol::Reader::State::greeting);
    EXPECT_EQ(reader.feed(wrong.data() + 2, wrong.size() - 2),
              stream_protocol::Reader::State::rejected);
    EXPECT_EQ(reader.feed("more", 4), stream_protocol::Reader::State::rejected);
    EXPECT_EQ(calls, 0);
}

class StreamOrder : public ::testing::Test {
protected:
    const std::string key = "order-key";
    int shell = free_port(), control = free_port(), stdin_port = free_port(),
        iopub = free_port(), hb = free_port();
    zmq::context_t client_context;
    SEXP handle = R_NilValue;

    void SetUp() override {
        std::string path = ::testing::TempDir() + "order-connection.json";
        std::ofstream(path) << json{{"control_port", control}, {"hb_port", hb},
                                    {"iopub_port", iopub}, {"shell_port", shell},
                                    {"stdin_port", stdin_port}, {"ip", "127.0.0.1"},
                                    {"key", key}, {"signature_scheme", "hmac-sha256"},
                                    {"transport", "tcp"}}
                                   .dump();
        handle = init_kernel(path);
        R_PreserveObject(handle);
        boot_kernel(handle);
    }

    void TearDown() override {
        R_ReleaseObject(handle);
        R_gc();
        R_RunPendingFinalizers();
    }

    zmq::multipart_t request(const std::string& id) {
        JMessage message(key);
        message.body = {{"header", {{"msg_id", id}, {"msg_type", "execute_request"}, {"session", "s"},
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
};

TEST_F(StreamOrder, EveryInterleavingArrivesAsWritten) {
    zmq::socket_t dealer(client_context, zmq::socket_type::dealer);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(shell));
    zmq::socket_t sub(client_context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect("tcp://127.0.0.1:" + std::to_string(iopub));

    // What R does for cat()/print() (o), message()/warning() (e), and a
    // result, display, plot page or error (p: a mark, then the publication).
    const std::vector<std::string> orders = {"oeoeoe", "opeopep", "eppooe", "poeeop", "oooeeep",
                                             "epoepoep", "pppooo", "eoepeo"};
    SEXP reply = PROTECT(embedded_r::eval("list(msg_type = 'execute_reply', content = list(status = 'ok'))"));
    int out = -1, err = -1;
    for (int run = 0; run < 100; ++run) {
        const std::string& order = orders[run % orders.size()];
        const std::string id = "run" + std::to_string(run);
        request(id).send(dealer);
        SEXP record = PROTECT(sock_recv(handle, "shell"));
        if (out < 0) {
            Rf_defineVar(Rf_install("record"), record, R_GlobalEnv);
            out = connect_plain(Rf_asInteger(embedded_r::eval("record$stream_out_port")));
            err = connect_plain(Rf_asInteger(embedded_r::eval("record$stream_err_port")));
            const std::string hello = raw_text(stream_hello(handle));
            char ack;
            for (int fd : {out, err}) {
                write_all(fd, hello);
                ASSERT_EQ(::read(fd, &ack, 1), 1);
            }
        }
        UNPROTECT(1);
        std::vector<std::string> written;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string item = std::string(1, order[i]) + std::to_string(i);
            if (order[i] == 'o') {
                write_all(out, item + "\n");
            } else if (order[i] == 'e') {
                write_all(out, stream_protocol::stderr_record(item + "\n"));
            } else {
                const std::string mark = raw_text(stream_mark(handle));
                write_all(out, mark);
                write_all(err, mark);
                SEXP content = PROTECT(embedded_r::eval("list(data = list(`text/plain` = '" + item + "'))"));
                publish(handle, "display_data", content, R_NilValue);
                UNPROTECT(1);
            }
            written.push_back(item);
        }
        const std::string mark = raw_text(stream_mark(handle));
        write_all(out, mark);
        write_all(err, mark);
        post_handle(handle, reply, "shell");
        read(dealer, key);

        std::vector<std::string> seen;
        std::string pending_text;
        auto split = [&] {
            std::size_t start = 0, nl;
            while ((nl = pending_text.find('\n', start)) != std::string::npos) {
                seen.push_back(pending_text.substr(start, nl - start));
                start = nl + 1;
            }
            pending_text.erase(0, start);
        };
        while (true) {
            JMessage m = read(sub, key);
            if (m.body["parent_header"]["msg_id"] != id) continue;
            const std::string type = m.body["header"]["msg_type"];
            if (type == "stream") {
                const bool is_err = m.body["content"]["name"] == "stderr";
                const std::string text = m.body["content"]["text"];
                EXPECT_EQ(is_err, text[0] == 'e') << text;
                pending_text += text;
                split();
            } else if (type == "display_data") {
                seen.push_back(m.body["content"]["data"]["text/plain"]);
            } else if (type == "status" && m.body["content"]["execution_state"] == "idle") {
                break;
            }
        }
        EXPECT_EQ(seen, written) << "run " << run << " order " << order;
    }
    UNPROTECT(1);
    ::close(out);
    ::close(err);
    dealer.close();
    sub.close();
}

}  // namespace
