// What R writes on the library's connections, what the captured descriptors
// carry and what R publishes reach the front end in the order they were
// made. Also run under ThreadSanitizer.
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
#include "kernel/publication_order.h"
#include "kernel/stream_protocol.h"
#include <functional>
#include <memory>
#include "protocol/jmessage.h"

namespace {

using nlohmann::json;

// Splits one byte stream at each possible position, so a cut falls inside the hello, inside each
// mark and between them, and the callbacks must report the same thing every time.
TEST(StreamReader, ReadsTheHelloAndMarksSplitAnywhere) {
    const std::string hello = stream_protocol::hello("s3cret");
    // The seven bytes after "b" start with a NUL and are given an explicit length, since a plain
    // literal would end there. They are not a mark, so the reader has to hand them on unchanged as
    // data.
    const std::string bytes = hello + "a\\n" + stream_protocol::mark(7) + "b" +
                              std::string("\0Xjunk\n", 7) + stream_protocol::mark(8);
    // The bound is inclusive: cut 0 makes the first feed empty, and cut bytes.size() makes the
    // second one empty.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        std::string seen;
        // Both callbacks append to one string, which checks the order of data against marks. It
        // also hides how many pieces the data came in, as that may differ with the cut.
        stream_protocol::Reader reader(
            hello, [&](const char* data, std::size_t size) { seen.append(data, size); },
            [&](std::uint64_t n) { seen += "<M" + std::to_string(n) + ">"; });
        reader.feed(bytes.data(), cut);
        reader.feed(bytes.data() + cut, bytes.size() - cut);
        EXPECT_EQ(seen, "a\\n<M7>b" + std::string("\0Xjunk\n", 7) + "<M8>") << "cut at " << cut;
        EXPECT_EQ(reader.state(), stream_protocol::Reader::State::open);
    }
}

TEST(StreamReader, AWrongHelloIsJudgedWholeAndNothingPassesOn) {
    // A guess right in all but its last byte learns no more than a guess
    // wrong in its first: both wait for the whole hello, then fail alike.
    const std::string right = stream_protocol::hello("right-secret");
    // One secret differs from the right one in its first character, the other in its last. Both
    // are as long as the right one, so feeding size() - 1 bytes leaves the reader one byte short
    // of a verdict.
    for (std::string wrong : {stream_protocol::hello("wight-secret"), stream_protocol::hello("right-secreu")}) {
        int calls = 0;
        stream_protocol::Reader reader(right, [&](const char*, std::size_t) { ++calls; },
                                       [&](std::uint64_t) { ++calls; });
        EXPECT_EQ(reader.feed(wrong.data(), wrong.size() - 1), stream_protocol::Reader::State::greeting);
        EXPECT_EQ(reader.feed(wrong.data() + wrong.size() - 1, 1), stream_protocol::Reader::State::rejected);
        // Rejection is final: later bytes leave the state as it is and reach neither callback.
        EXPECT_EQ(reader.feed("more", 4), stream_protocol::Reader::State::rejected);
        EXPECT_EQ(calls, 0);
    }
    // The last of these checks shows that a matching prefix is not enough; the lengths must agree
    // too.
    EXPECT_TRUE(stream_protocol::same_secret("abc", "abc"));
    EXPECT_FALSE(stream_protocol::same_secret("abc", "abd"));
    EXPECT_FALSE(stream_protocol::same_secret("abc", "abcd"));
}

// The ordering rule fed directly: entries (R's text "o"/"e", publications
// "P") queued with their positions and captured bytes read from the pipes,
// in the interleavings the output thread can see them.
class Recorder : public publication_order::Emitter {
public:
    // Capital letters mark captured bytes, small ones R's own text, and a nonzero stream is
    // stderr. Each call ends in "|", so the expected strings also fix where the sequencer splits
    // text into calls.
    void text(int stream, bool captured, const char* data, std::size_t size) override {
        seen += std::string(captured ? (stream ? "E:" : "O:") : (stream ? "e:" : "o:")) +
                std::string(data, size) + "|";
    }
    // Reads frame 0, which publication() fills in. Queued text carries no frames and is expected
    // through text() with captured false.
    void entry(publication_order::Entry&& entry) override {
        seen += "P:" + entry.frames[0].to_string() + "|";
    }
    std::string seen;
};

// The two positions are running totals: how many captured bytes of each pipe come before this
// entry. They are not distances from the previous entry.
publication_order::Entry text_entry(int stream, const std::string& text, std::uint64_t out,
                                    std::uint64_t err) {
    publication_order::Entry entry;
    entry.kind = publication_order::Entry::Kind::text;
    entry.stream = stream;
    entry.text = text;
    entry.position.bytes[0] = out;
    entry.position.bytes[1] = err;
    return entry;
}

publication_order::Entry publication(const std::string& name, std::uint64_t out, std::uint64_t err) {
    publication_order::Entry entry;
    entry.kind = publication_order::Entry::Kind::publication;
    entry.frames.addstr(name);
    entry.position.bytes[0] = out;
    entry.position.bytes[1] = err;
    return entry;
}

TEST(OrderingRule, CapturedBytesGoBeforeEveryEntryQueuedAfterThem) {
    using publication_order::err;
    using publication_order::out;
    struct Case {
        const char* name;
        std::vector<std::function<void(publication_order::Sequencer&, Recorder&)>> steps;
        std::string expected;
    };
    // std::function needs a callable that can be copied, and building the case list copies the
    // steps. The entry therefore sits behind a shared pointer that all copies share. Running the
    // step moves the entry out, so each step can run just once.
    auto queue = [](publication_order::Entry e) {
        auto shared = std::make_shared<publication_order::Entry>(std::move(e));
        return [shared](publication_order::Sequencer& s, Recorder&) { s.queued(std::move(*shared)); };
    };
    auto cap = [](int stream, std::string bytes) {
        return [stream, bytes](publication_order::Sequencer& s, Recorder&) {
            s.captured(stream, bytes.data(), bytes.size());
        };
    };
    auto drain = [](publication_order::Sequencer& s, Recorder& r) { s.drain(r); };
    // In the cut read, P1 sits at stdout position 2. The first drain emits "h", which is 1 of 2
    // bytes, and P1 waits. Then "i\nlater" arrives: "i" reaches position 2, P1 goes out, and
    // "\nlater" follows. In the queue order case "b" has the same stderr position as P1, so it
    // needs no further bytes after "xy".
    const std::vector<Case> cases = {
        {"pipe bytes read before the entry that follows them",
         {cap(out, "hi\n"), queue(publication("P1", 3, 0)), drain}, "O:hi\n|P:P1|"},
        {"the entry taken before its pipe bytes are read waits for them",
         {queue(publication("P1", 3, 0)), drain, cap(out, "hi\n"), drain}, "O:hi\n|P:P1|"},
        {"pipe bytes written after an entry follow it, though read with it",
         {queue(text_entry(out, "a", 0, 0)), cap(out, "hi\n"), drain}, "o:a|O:hi\n|"},
        {"a read cut in the middle of what precedes an entry",
         {queue(publication("P1", 2, 0)), cap(out, "h"), drain, cap(out, "i\nlater"), drain},
         "O:h|O:i|P:P1|O:\nlater|"},
        {"both pipes before one entry, stdout first",
         {cap(err, "E"), cap(out, "O"), queue(publication("P1", 1, 1)), drain}, "O:O|E:E|P:P1|"},
        {"R's text and publications keep queue order around captured bytes",
         {queue(text_entry(out, "a", 0, 0)), queue(text_entry(err, "m", 0, 0)),
          queue(publication("P1", 0, 2)), queue(text_entry(out, "b", 0, 2)), drain,
          cap(err, "xy"), drain},
         "o:a|e:m|E:xy|P:P1|o:b|"},
        {"nothing queued: captured bytes go at once",
         {cap(err, "late"), drain}, "E:late|"},
    };
    for (const Case& c : cases) {
        // Sequencer and recorder are new for each case, because byte positions count from the
        // start of a sequencer.
        publication_order::Sequencer sequencer;
        Recorder recorder;
        for (const auto& step : c.steps) step(sequencer, recorder);
        EXPECT_EQ(recorder.seen, c.expected) << c.name;
    }
}

// Boots a real kernel inside the test process from a connection file and speaks to it over
// loopback TCP. The key goes into that file and also signs and checks the client's messages, so
// both sides must use the same one.
class StreamOrder : public ::testing::Test {
protected:
    const std::string key = "order-key";
    int shell = free_port(), control = free_port(), stdin_port = free_port(),
        iopub = free_port(), hb = free_port();
    zmq::context_t client_context;
    SEXP handle = R_NilValue;

    void SetUp() override {
        std::string path = ::testing::TempDir() + "order-connection.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before init_kernel gets the path.
        std::ofstream(path) << json{{"control_port", control}, {"hb_port", hb},
                                    {"iopub_port", iopub}, {"shell_port", shell},
                                    {"stdin_port", stdin_port}, {"ip", "127.0.0.1"},
                                    {"key", key}, {"signature_scheme", "hmac-sha256"},
                                    {"transport", "tcp"}}
                                   .dump();
        handle = init_kernel(path);
        // The handle lives in a C++ member that R's collector does not scan; without this call a
        // collection during the test could reclaim it.
        R_PreserveObject(handle);
        boot_kernel(handle);
    }

    void TearDown() override {
        // Once released, the handle can be collected. Collecting and running finalizers here keeps
        // that work from falling into some later test.
        R_ReleaseObject(handle);
        R_gc();
        R_RunPendingFinalizers();
    }

    // The msg_id given here is what the test later looks for in parent_header. The code "x" plays
    // no part, as the test body makes R write by itself.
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

    // Blocks until a whole multipart message has arrived, then decodes it with the key.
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

    // R itself writes, through the library's connections: cat() (o),
    // message() (e), cat(file = stderr()) (f); and publishes (p).
    const std::vector<std::string> orders = {"oeoeoe", "opeopep", "eppooe", "poeeop", "oooeeep",
                                             "epoepoep", "pppooo", "eoepeo", "ofofpf"};
    // One reply object serves all runs, so it stays protected until the UNPROTECT after the loop.
    SEXP reply = PROTECT(embedded_r::eval("list(msg_type = 'execute_reply', content = list(status = 'ok'))"));
    // The sink() calls below are evaluated as R source, so the connections need a name that R can
    // look up.
    Rf_defineVar(Rf_install("cons"), output_connections(handle), R_GlobalEnv);
    for (int run = 0; run < 100; ++run) {
        // Nine patterns over 100 runs: the first is used 12 times, the others 11 times each.
        const std::string& order = orders[run % orders.size()];
        const std::string id = "run" + std::to_string(run);
        request(id).send(dealer);
        // The request is taken from the shell socket before R writes anything, because the reading
        // loop keeps only messages whose parent is this id.
        UNPROTECT_PTR(PROTECT(sock_recv(handle, "shell")));
        embedded_r::eval("sink(cons$out); sink(cons$err, type = 'message')");
        std::vector<std::string> written;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // The first letter names the stream and the index makes the item unique within its
            // run: "ofofpf" gives o0, e1, o2, e3, p4, e5.
            const std::string item = std::string(1, order[i] == 'f' ? 'e' : order[i]) + std::to_string(i);
            if (order[i] == 'o') {
                embedded_r::eval("cat('" + item + "\\n')");
            } else if (order[i] == 'e') {
                // message() adds its own line feed, while the cat() calls need one in the string.
                embedded_r::eval("message('" + item + "')");
            } else if (order[i] == 'f') {
                embedded_r::eval("cat('" + item + "\\n', file = stderr())");
            } else {
                SEXP content = PROTECT(embedded_r::eval("list(data = list(`text/plain` = '" + item + "'))"));
                publish(handle, "display_data", content, R_NilValue);
                UNPROTECT(1);
            }
            written.push_back(item);
        }
        embedded_r::eval("sink(type = 'message'); sink()");
        post_handle(handle, reply, "shell");
        // Taking the reply keeps the dealer at one reply per request, so none is left over for the
        // next run.
        read(dealer, key);

        std::vector<std::string> seen;
        std::string pending_text;
        // A stream message may hold several lines or only part of one. Complete lines become items
        // and the tail waits for more text: "o0\no1\n" yields o0 and o1 and leaves nothing
        // pending.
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
                // Items for stderr start with "e" and those for stdout with "o". This also
                // requires a stream message to begin at the start of an item.
                EXPECT_EQ(is_err, text[0] == 'e') << text;
                pending_text += text;
                split();
            } else if (type == "display_data") {
                // Goes straight into the list. If a line were still incomplete at this point it
                // would land after the publication, and the final comparison would fail.
                seen.push_back(m.body["content"]["data"]["text/plain"]);
            } else if (type == "status" && m.body["content"]["execution_state"] == "idle") {
                // Idle closes the run. Output arriving after it would be missed here and skipped
                // in the next run because of its id.
                break;
            }
        }
        EXPECT_EQ(seen, written) << "run " << run << " order " << order;
    }
    UNPROTECT(1);
    // The context belongs to the fixture and its destruction waits for open sockets, so they are
    // closed first.
    dealer.close();
    sub.close();
}

}  // namespace
