#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/hmac.h"
#include "protocol/jmessage.h"

using nlohmann::json;
using namespace std::string_literals;

namespace {

zmq::multipart_t frames_of(const std::vector<std::string>& texts) {
    zmq::multipart_t frames;
    for (const std::string& t : texts) frames.addmem(t.data(), t.size());
    return frames;
}

std::vector<std::string> texts_of(const zmq::multipart_t& frames) {
    std::vector<std::string> texts;
    for (const zmq::message_t& f : frames) texts.push_back(f.to_string());
    return texts;
}

// A message as a peer sends it: identities, delimiter, signature over the
// exact body texts, the body texts, any trailing frames.
std::vector<std::string> peer_message(const std::vector<std::string>& ids,
                                      const std::vector<std::string>& body,
                                      const std::string& key,
                                      const std::vector<std::string>& trailing = {}) {
    std::vector<std::string> frames = ids;
    frames.push_back("<IDS|MSG>");
    frames.push_back(hmac_sha256(body[0] + body[1] + body[2] + body[3], key));
    frames.insert(frames.end(), body.begin(), body.end());
    frames.insert(frames.end(), trailing.begin(), trailing.end());
    return frames;
}

const std::vector<std::string> simple_body = {R"({"msg_id":"1","session":"s","username":"u"})",
                                              "{}", "{}", R"({"code":"1"})"};

struct IdsCase {
    const char* name;
    std::vector<std::string> leading;
    std::vector<std::string> identities;
    std::string next;  // the frame read_ids leaves at the front
};

TEST(JMessageRead, IdentitiesEndAtTheDelimiterOrAnEmptyFrame) {
    const std::vector<IdsCase> cases = {
        {"none", {"<IDS|MSG>", "sig"}, {}, "sig"},
        {"two in order", {"first", "second", "<IDS|MSG>", "sig"}, {"first", "second"}, "sig"},
        {"zero bytes", {"a\0b"s, "\0"s, "<IDS|MSG>", "sig"}, {"a\0b"s, "\0"s}, "sig"},
        {"delimiter prefix is an identity", {"<IDS|MSG>x", "<IDS|MSG>", "sig"}, {"<IDS|MSG>x"}, "sig"},
        // The delimiter after an empty frame is then taken as the signature.
        {"empty first frame", {"", "<IDS|MSG>", "sig"}, {}, "<IDS|MSG>"},
    };
    for (const IdsCase& c : cases) {
        zmq::multipart_t frames = frames_of(c.leading);
        JMessage message;
        message.read_ids(frames);
        EXPECT_EQ(message.identities, c.identities) << c.name;
        ASSERT_FALSE(frames.empty()) << c.name;
        EXPECT_EQ(frames.front().to_string(), c.next) << c.name;
    }
}

TEST(JMessageRead, TruncatedMessagesAreRejectedWithoutReadingPastTheEnd) {
    const std::string key = "k";
    const std::vector<std::string> whole = peer_message({"id"}, simple_body, key);
    // Every strict prefix of a valid message is refused.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        zmq::multipart_t frames =
            frames_of(std::vector<std::string>(whole.begin(), whole.begin() + n));
        EXPECT_THROW(JMessage::receive(frames, key), std::runtime_error) << n << " frames";
    }
    zmq::multipart_t frames = frames_of(whole);
    EXPECT_NO_THROW(JMessage::receive(frames, key));

    zmq::multipart_t ids_only = frames_of({"a", "b"});
    JMessage message;
    try {
        message.read_ids(ids_only);
        ADD_FAILURE() << "no delimiter accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "malformed message: no \"<IDS|MSG>\" delimiter");
    }

    // A short body is refused before anything is taken or parsed.
    zmq::multipart_t short_body = frames_of({"{}", "{}", "{}"});
    JMessage body_reader("k");
    EXPECT_THROW(body_reader.read_body(short_body), std::runtime_error);
    EXPECT_EQ(short_body.size(), 3u);
    EXPECT_TRUE(body_reader.body.is_null());
}

TEST(JMessageRead, SignatureCoversTheReceivedBytesNotReserialisedJson) {
    const std::string key = "secret";
    const std::vector<std::string> body = {
        "{ \"username\" : \"u\",\n  \"session\": \"s\", \"msg_type\":\"execute_request\" }",
        "{}", " {\"b\": 1, \"a\": 2} ", "{\"code\": \"x <- 1\"}"};
    zmq::multipart_t frames =
        frames_of(peer_message({"peer"}, body, key, {"buffer one", "buffer\0two"s}));
    JMessage message = JMessage::receive(frames, key);
    EXPECT_EQ(message.identities, std::vector<std::string>{"peer"});
    EXPECT_EQ(message.body["header"]["msg_type"], "execute_request");
    EXPECT_EQ(message.body["metadata"], json({{"a", 2}, {"b", 1}}));
    EXPECT_EQ(message.body["content"]["code"], "x <- 1");
    // Trailing buffers stay unread and outside the signature.
    EXPECT_EQ(texts_of(frames), (std::vector<std::string>{"buffer one", "buffer\0two"s}));
}

TEST(JMessageRead, WrongSignaturesFailWithBadHmacDigest) {
    const std::string key = "secret";
    const std::string good = hmac_sha256(simple_body[0] + simple_body[1] + simple_body[2] +
                                             simple_body[3],
                                         key);
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string last_changed = good;
    last_changed.back() = last_changed.back() == '0' ? '1' : '0';
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"uppercase hex", upper},
        {"trailing newline", good + "\n"},
        {"truncated", good.substr(0, 63)},
        {"last byte changed", last_changed},
        {"empty", ""},
        {"other key", hmac_sha256(simple_body[0] + simple_body[1] + simple_body[2] +
                                      simple_body[3],
                                  "other")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts = {"<IDS|MSG>", c.second};
        texts.insert(texts.end(), simple_body.begin(), simple_body.end());
        zmq::multipart_t frames = frames_of(texts);
        try {
            JMessage::receive(frames, key);
            ADD_FAILURE() << c.first << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "bad hmac digest") << c.first;
        }
    }
}

// Jupyter clients switch signing off with an empty key: they send an empty
// signature and check none, so the kernel must do the same.
TEST(JMessageRead, AnEmptyKeySwitchesSigningOff) {
    const std::string body_text = simple_body[0] + simple_body[1] + simple_body[2] + simple_body[3];
    for (const std::string& signature : {""s, "not a signature"s, hmac_sha256(body_text, "")}) {
        std::vector<std::string> texts = {"id", "<IDS|MSG>", signature};
        texts.insert(texts.end(), simple_body.begin(), simple_body.end());
        zmq::multipart_t frames = frames_of(texts);
        JMessage received = JMessage::receive(frames, "");
        EXPECT_EQ(received.body["content"]["code"], "1") << "'" << signature << "'";
        EXPECT_EQ(received.identities, std::vector<std::string>{"id"});
    }

    JMessage built("");
    built.identities = {"id"};
    built.body = {{"header", json::object()}, {"parent_header", json::object()},
                  {"metadata", json::object()}, {"content", {{"a", 1}}}};
    EXPECT_EQ(texts_of(built.to_multipart_t()),
              (std::vector<std::string>{"id", "<IDS|MSG>", "", "{}", "{}", "{}", R"({"a":1})"}));
    JMessage parent = built;
    std::vector<std::string> reply = texts_of(JMessage::reply(parent, "status", {}, {}));
    EXPECT_EQ(reply.at(2), "");
}

TEST(JMessageSign, TheSignatureCoversTheFourTextsInOrder) {
    const std::string_view texts[4] = {"{\"h\":1}", "{}", "", "{\"c\":[1,2]}"};
    EXPECT_EQ(body_signature("k", texts), hmac_sha256("{\"h\":1}{}{\"c\":[1,2]}", "k"));
    const std::string_view swapped[4] = {"{}", "{\"h\":1}", "", "{\"c\":[1,2]}"};
    EXPECT_NE(body_signature("k", swapped), body_signature("k", texts));
    EXPECT_EQ(body_signature("", texts), "");
}

// A header that is not JSON leaves nothing to answer; any other part that is
// not JSON leaves the header, for an error reply to the request.
TEST(JMessageRead, AnUndecodableHeaderIsAParseErrorAndAnyOtherPartLeavesTheHeader) {
    for (const std::string& bad : {""s, "{"s, "{\"a\":}"s, "{\"a\":\"\xff\"}"s, R"({"a":"\ud800"})"s}) {
        std::vector<std::string> body = simple_body;
        body[0] = bad;
        zmq::multipart_t frames = frames_of(peer_message({}, body, "k"));
        EXPECT_THROW(JMessage::receive(frames, "k"), json::parse_error) << "'" << bad << "'";
        for (int part = 1; part < 4; ++part) {
            body = simple_body;
            body[part] = bad;
            frames = frames_of(peer_message({"peer"}, body, "k"));
            try {
                JMessage::receive(frames, "k");
                ADD_FAILURE() << "'" << bad << "' in part " << part << ": no error";
            } catch (const undecodable_body& e) {
                EXPECT_EQ(std::string(e.what()).rfind(std::string("its ") + body_members[part] +
                                                          " is not valid JSON: [json.exception.parse_error.101]",
                                                      0),
                          0u)
                    << e.what();
                EXPECT_EQ(e.message.header(), json::parse(simple_body[0]));
                EXPECT_EQ(e.message.identities, std::vector<std::string>{"peer"});
                EXPECT_EQ(e.message.content().is_object(), true);
            }
        }
    }
}

TEST(JMessageRead, AMessageWithoutTheKeyIsRefusedBeforeParsing) {
    // Not JSON at all, and signed with another key: the peer learns only
    // that its signature is wrong.
    std::vector<std::string> body = {"{", "[[[[", "nul", "\xff"};
    zmq::multipart_t frames = frames_of(peer_message({}, body, "other key"));
    try {
        JMessage::receive(frames, "k");
        ADD_FAILURE() << "accepted";
    } catch (const json::exception& e) {
        ADD_FAILURE() << "parsed before verifying: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad hmac digest");
    }
}

TEST(JMessageWrite, FramesAreCompactSortedAndSigned) {
    JMessage message("key");
    message.identities = {"id\0one"s, "two"};
    message.body = {{"header", {{"z", 1}, {"a", {1, 2}}}},
                    {"parent_header", json::object()},
                    {"content", {{"text", "caf\xc3\xa9"}, {"b", nullptr}}}};
    const std::vector<std::string> sent = texts_of(message.to_multipart_t());
    const std::vector<std::string> expected = {
        "id\0one"s,
        "two",
        "<IDS|MSG>",
        hmac_sha256("{\"a\":[1,2],\"z\":1}{}null{\"b\":null,\"text\":\"caf\xc3\xa9\"}", "key"),
        "{\"a\":[1,2],\"z\":1}",
        "{}",
        "null",  // the missing metadata
        "{\"b\":null,\"text\":\"caf\xc3\xa9\"}",
    };
    EXPECT_EQ(sent, expected);

    JMessage empty;
    const std::vector<std::string> nulls = texts_of(empty.to_multipart_t());
    ASSERT_EQ(nulls.size(), 6u);
    EXPECT_EQ(nulls[0], "<IDS|MSG>");
    EXPECT_EQ(std::vector<std::string>(nulls.begin() + 2, nulls.end()),
              std::vector<std::string>(4, "null"));
}

TEST(JMessageWrite, InvalidUtf8IsATypeErrorAndNothingIsBuilt) {
    JMessage message("k");
    message.body = {{"content", {{"text", "\xff"}}}};
    EXPECT_THROW(message.to_multipart_t(), json::type_error);
}

TEST(JMessageReply, KnownParentGivesTheExactLayout) {
    const std::string key = "k";
    const std::string peer_header =
        "{\"username\": \"u\", \"session\": \"s\", \"msg_type\": \"execute_request\", "
        "\"msg_id\": \"m1\", \"date\": \"2018-03-04T05:06:07Z\", \"version\": \"5.3\"}";
    zmq::multipart_t received = frames_of(
        peer_message({"id1", "id\0two"s}, {peer_header, "{}", "{}", "{}"}, key));
    const JMessage parent = JMessage::receive(received, key);

    const std::vector<std::string> sent =
        texts_of(JMessage::reply(parent, "status", {{"execution_state", "idle"}}, json::object()));
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[0], "id1");
    EXPECT_EQ(sent[1], "id\0two"s);
    EXPECT_EQ(sent[2], "<IDS|MSG>");
    EXPECT_EQ(sent[3], hmac_sha256(sent[4] + sent[5] + sent[6] + sent[7], key));
    EXPECT_EQ(sent[5],
              "{\"date\":\"2018-03-04T05:06:07Z\",\"msg_id\":\"m1\",\"msg_type\":"
              "\"execute_request\",\"session\":\"s\",\"username\":\"u\",\"version\":\"5.3\"}");
    EXPECT_EQ(sent[6], "{}");
    EXPECT_EQ(sent[7], "{\"execution_state\":\"idle\"}");

    static const std::regex header_text(
        R"(\{"date":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","msg_id":"\d+_\d+","msg_type":"status",)"
        R"("session":"s","username":"u","version":"5.2"\})");
    EXPECT_TRUE(std::regex_match(sent[4], header_text)) << sent[4];

    // The reply is itself a valid message under the same key.
    zmq::multipart_t back = frames_of(sent);
    EXPECT_NO_THROW(JMessage::receive(back, key));
}

TEST(JMessageReply, MissingParentMembersBecomeNull) {
    // Frames: delimiter, signature, header, parent_header, metadata, content.
    JMessage no_names("k");
    no_names.body = {{"header", {{"msg_id", "m"}}}};
    json header = json::parse(texts_of(JMessage::reply(no_names, "t", {}, {}))[2]);
    EXPECT_TRUE(header["username"].is_null());
    EXPECT_TRUE(header["session"].is_null());
    EXPECT_EQ(header.size(), 6u);

    JMessage no_header("k");
    no_header.body = {{"content", json::object()}};
    std::vector<std::string> sent = texts_of(JMessage::reply(no_header, "t", {}, {}));
    EXPECT_EQ(sent[3], "null");
    EXPECT_TRUE(json::parse(sent[2])["session"].is_null());

    JMessage odd_header("k");
    odd_header.body = {{"header", "not an object"}};
    EXPECT_TRUE(json::parse(texts_of(JMessage::reply(odd_header, "t", {}, {}))[2])["username"]
                    .is_null());

    // A message never read or built has nothing to answer.
    EXPECT_THROW(JMessage::reply(JMessage(), "t", {}, {}), json::type_error);
}

// A peer decides what its body holds: the readers of a request must give
// null or "" for a part that is missing or of the wrong kind, never throw,
// and never add the member they looked for.
TEST(JMessageParts, MissingOrMistypedPartsReadAsNullAndLeaveTheBodyAlone) {
    struct Case {
        json body;
        std::string msg_type;
        std::string msg_id;
        bool has_content;
    };
    const std::vector<Case> cases = {
        {json(), "", "", false},
        {json::array(), "", "", false},
        {{{"header", json::array()}}, "", "", false},
        {{{"header", {{"msg_type", 5}, {"msg_id", 7}}}, {"content", "text"}}, "", "", true},
        {{{"header", {{"msg_type", "execute_request"}, {"msg_id", "m1"}}},
          {"parent_header", {{"msg_id", "p1"}}},
          {"content", {{"code", "1"}}}},
         "execute_request", "m1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        JMessage message("k");
        message.body = c.body;
        EXPECT_EQ(message.msg_type(), c.msg_type);
        EXPECT_EQ(msg_id_of(message.header()), c.msg_id);
        EXPECT_EQ(!message.content().is_null(), c.has_content);
        EXPECT_TRUE(member_or_null(message.content(), "code").is_null() ||
                    message.content()["code"] == "1");
        EXPECT_EQ(msg_id_of(message.parent()), c.msg_id.empty() ? "" : "p1");
        EXPECT_EQ(message.body, c.body);
    }
}

TEST(JMessageId, CounterThenClockThenThread) {
    const auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::string thread =
        std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    long long previous_counter = -1;
    for (int i = 0; i < 3; ++i) {
        const long long before = now_ns();
        const std::string id = JMessage::uniq_id();
        const long long after = now_ns();
        const std::size_t underscore = id.find('_');
        ASSERT_NE(underscore, std::string::npos) << id;
        EXPECT_EQ(id.substr(underscore + 1), thread);
        // The clock count has as many digits as `before` (19 until 2286).
        const std::size_t clock_digits = std::to_string(before).size();
        ASSERT_GT(underscore, clock_digits) << id;
        const long long clock = std::stoll(id.substr(underscore - clock_digits, clock_digits));
        const long long counter = std::stoll(id.substr(0, underscore - clock_digits));
        EXPECT_GE(clock, before);
        EXPECT_LE(clock, after);
        EXPECT_GT(counter, previous_counter);
        previous_counter = counter;
    }
}

TEST(JMessageId, DistinctAcrossThreads) {
    constexpr int threads = 8, per_thread = 2000;
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&made, t] {
            for (int i = 0; i < per_thread; ++i) made[t].push_back(JMessage::uniq_id());
        });
    for (std::thread& w : workers) w.join();
    std::set<std::string> all;
    for (const auto& ids : made) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST(Signatures, EqualOnlyForSameLengthAndBytes) {
    EXPECT_TRUE(signatures_equal("", ""));
    EXPECT_TRUE(signatures_equal("abc", "abc"));
    EXPECT_FALSE(signatures_equal("abc", "abd"));
    EXPECT_FALSE(signatures_equal("abc", "ab"));
    EXPECT_FALSE(signatures_equal("abc", "abc\0"s));
    EXPECT_FALSE(signatures_equal("abc", "ABC"));
}

}  // namespace
