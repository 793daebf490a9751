#include "protocol/jmessage.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <thread>

#include "protocol/frame_text.h"
#include "protocol/hmac.h"
#include "protocol/json_text.h"
#include "protocol/sha512.h"

std::atomic<std::int64_t> JMessage::_ctr{0};

static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "message ids need a lock-free counter");

namespace {

bool is_delimiter(const zmq::message_t& frame) {
    const std::size_t n = std::char_traits<char>::length(JMessage::delimiter);
    return frame.size() == n &&
           std::char_traits<char>::compare(static_cast<const char*>(frame.data()),
                                           JMessage::delimiter, n) == 0;
}

}  // namespace

// ISO 8601 in UTC with microseconds: jupyter_client and the front ends order
// and time messages by it, and whole seconds tie every message of a request.
std::string utc_now() {
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto seconds = time_point_cast<std::chrono::seconds>(now);
    long long micros = (now - seconds).count();
    if (micros < 0) micros += 1000000;
    std::time_t whole = system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%FT%T", &utc);
    n += std::snprintf(text + n, sizeof text - n, ".%06lldZ", micros);
    return std::string(text, n);
}

const char* const body_members[4] = {"header", "parent_header", "metadata", "content"};

const nlohmann::json& member_or_null(const nlohmann::json& object, const char* name) {
    static const nlohmann::json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

std::string msg_id_of(const nlohmann::json& header) {
    const nlohmann::json& id = member_or_null(header, "msg_id");
    return id.is_string() ? id.get<std::string>() : std::string();
}

std::string JMessage::msg_type() const {
    const nlohmann::json& type = member_or_null(header(), "msg_type");
    return type.is_string() ? type.get<std::string>() : std::string();
}

std::string dump_compact(const nlohmann::json& value) {
    return write_json(value);
}

namespace {

template <class Hash>
std::string signature_with(const std::string& secret, const std::string_view (&texts)[4]) {
    // Frame by frame: a body of many megabytes is not copied once more.
    Hmac<Hash> mac(secret.data(), secret.size());
    for (const std::string_view& text : texts) mac.update(text.data(), text.size());
    return mac.final();
}

}  // namespace

std::string body_signature(const SigningKey& key, const std::string_view (&texts)[4]) {
    if (key.empty()) return std::string();
    if (key.hash == SignatureHash::sha512) return signature_with<SHA512>(key.secret, texts);
    return signature_with<SHA256>(key.secret, texts);
}

bool signatures_equal(const std::string& computed, const std::string& received) {
    if (computed.size() != received.size()) return false;
    // No early exit: the time taken must not tell a forger how many leading
    // bytes were right.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < computed.size(); ++i)
        difference |= static_cast<unsigned char>(computed[i] ^ received[i]);
    return difference == 0;
}

JMessage& JMessage::read_ids(zmq::multipart_t& frames) {
    while (true) {
        if (frames.empty())
            throw std::runtime_error("malformed message: no \"<IDS|MSG>\" delimiter");
        zmq::message_t frame = frames.pop();
        if (frame.size() == 0 || is_delimiter(frame)) return *this;
        identities.push_back(frame_text(frame));
    }
}

JMessage& JMessage::read_body(zmq::multipart_t& frames) {
    // Checked before anything is consumed, so a short message is refused
    // whole.
    if (frames.size() < 4)
        throw std::runtime_error("malformed message: " + std::to_string(frames.size()) +
                                 " of the 4 body frames");
    zmq::message_t parts[4];
    std::string_view texts[4];
    for (int i = 0; i < 4; ++i) {
        parts[i] = frames.pop();
        texts[i] = std::string_view(parts[i].data<char>(), parts[i].size());
    }
    // The signature covers the received bytes, so it is checked before any
    // of them reach the JSON parser: a peer without the key cannot make the
    // kernel parse (and allocate for) anything. An empty key means the
    // front end switched signing off.
    if (!key.empty() && !signatures_equal(body_signature(key, texts), signature))
        throw std::runtime_error("bad hmac digest");
    nlohmann::json header = parse_json(texts[0].data(), texts[0].size());
    body = nlohmann::json::object();
    body[body_members[0]] = std::move(header);
    std::string failure;
    for (int i = 1; i < 4; ++i) {
        try {
            body[body_members[i]] = parse_json(texts[i].data(), texts[i].size());
        } catch (const std::exception& e) {
            if (failure.empty())
                failure = std::string("its ") + body_members[i] + " is not valid JSON: " + e.what();
            body[body_members[i]] = nlohmann::json::object();
        }
    }
    if (!failure.empty()) throw undecodable_body(*this, failure);
    return *this;
}

JMessage JMessage::receive(zmq::multipart_t& frames, const SigningKey& key) {
    JMessage message(key);
    message.read_ids(frames);
    if (frames.empty()) throw std::runtime_error("malformed message: no signature frame");
    message.signature = frame_text(frames.front());
    frames.pop();
    message.read_body(frames);
    return message;
}

zmq::multipart_t JMessage::to_multipart_t() {
    if (body.is_null()) body = nlohmann::json::object();
    std::string texts[4];
    for (int i = 0; i < 4; ++i) {
        nlohmann::json& member = body[body_members[i]];  // missing: inserted as null
        texts[i] = dump_compact(member);
    }

    zmq::multipart_t frames;
    for (const std::string& id : identities) frames.addmem(id.data(), id.size());
    frames.addstr(delimiter);
    frames.addstr(body_signature(key, {texts[0], texts[1], texts[2], texts[3]}));
    for (std::string& text : texts) frames.addstr(std::move(text));
    return frames;
}

JMessage JMessage::answer(const JMessage& parent, const std::string& msg_type,
                         const nlohmann::json& content, const nlohmann::json& metadata) {
    // A message that was never read or built has no header to answer: the
    // JSON library's type error for indexing a non-object.
    if (!parent.body.is_object()) (void)parent.body["header"];
    const nlohmann::json& parent_header = parent.header();

    JMessage message(parent.key);
    message.body = nlohmann::json::object();
    message.body["header"] = {
        {"msg_id", uniq_id()},
        {"username", member_or_null(parent_header, "username")},
        {"session", member_or_null(parent_header, "session")},
        {"date", utc_now()},
        {"msg_type", msg_type},
        {"version", protocol_version},
    };
    message.body["parent_header"] = parent_header;
    message.identities = parent.identities;
    message.body["metadata"] = metadata;
    message.body["content"] = content;
    return message;
}

zmq::multipart_t JMessage::reply(const JMessage& parent, const std::string& msg_type,
                                 const nlohmann::json& content,
                                 const nlohmann::json& metadata) {
    return answer(parent, msg_type, content, metadata).to_multipart_t();
}

std::string JMessage::uniq_id() {
    const unsigned long long thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    const std::int64_t nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::int64_t counter = _ctr.fetch_add(1);
    return std::to_string(counter) + std::to_string(nanoseconds) + "_" + std::to_string(thread);
}
