// A Jupyter wire message: identities, the four JSON parts, its signature and
// the key that signs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "protocol/signing_key.h"

// The member `name` of `object`; null when `object` is no object or lacks it.
// Never throws and never changes `object` (a const lookup must not touch what
// is not there).
const nlohmann::json& member_or_null(const nlohmann::json& object, const char* name);

// The "msg_id" of a header when it is text, "" otherwise (also when `header`
// is no object).
std::string msg_id_of(const nlohmann::json& header);

// Now, as the "date" of a header: ISO 8601 in UTC with microseconds.
std::string utc_now();

// The four body parts in their wire order.
extern const char* const body_members[4];

class JMessage {
public:
    static constexpr const char* delimiter = "<IDS|MSG>";
    static constexpr const char* protocol_version = "5.2";

    SigningKey key;
    nlohmann::json body;  // null until read or built
    std::string signature;
    std::vector<std::string> identities;
    // Frames after the body (comm messages carry binary data there), taken
    // by the request server; receive() leaves them, unsigned as they are.
    std::vector<std::string> buffers;

    // The body's parts, null where a peer left them out.
    const nlohmann::json& header() const { return member_or_null(body, "header"); }
    const nlohmann::json& parent() const { return member_or_null(body, "parent_header"); }
    const nlohmann::json& content() const { return member_or_null(body, "content"); }
    // The header's "msg_type" when it is text, "" otherwise.
    std::string msg_type() const;

    JMessage() = default;
    explicit JMessage(SigningKey signing_key) : key(std::move(signing_key)) {}

    // Consumes identity frames and the delimiter (or an empty frame).
    JMessage& read_ids(zmq::multipart_t& frames);
    // Consumes the four JSON frames and verifies the signature over their
    // received bytes; throws "bad hmac digest" on a mismatch. Under an empty
    // key nothing is verified: the signature is not even looked at. A header
    // that is not JSON throws the JSON library's error; a signed message
    // whose header reads but whose other parts do not throws
    // undecodable_body, which carries what a reply needs.
    JMessage& read_body(zmq::multipart_t& frames);
    // read_ids, the signature frame, read_body.
    static JMessage receive(zmq::multipart_t& frames, const SigningKey& key);

    // Identities, delimiter, signature and the four compact JSON frames; the
    // signature frame is empty under an empty key.
    zmq::multipart_t to_multipart_t();

    // A new message answering (or published on behalf of) `parent`, with
    // its identities and key, not yet serialised: what it is can be read
    // from it, and to_multipart_t() signs it when it is sent.
    static JMessage answer(const JMessage& parent, const std::string& msg_type,
                           const nlohmann::json& content, const nlohmann::json& metadata);
    // The same, signed and serialised.
    static zmq::multipart_t reply(const JMessage& parent, const std::string& msg_type,
                                  const nlohmann::json& content,
                                  const nlohmann::json& metadata);

    static std::string uniq_id();

private:
    static std::atomic<std::int64_t> _ctr;
};

// A signed message whose parent header, metadata or content is not JSON (a
// lone surrogate, bytes that are not UTF-8): `message` holds its identities
// and header, the other parts as empty objects, so that the request can still
// be answered with an error.
struct undecodable_body : std::runtime_error {
    undecodable_body(JMessage read, const std::string& reason)
        : std::runtime_error(reason), message(std::move(read)) {}
    JMessage message;
};

// Compact JSON text: no blanks, sorted keys, raw UTF-8. Throws the JSON
// library's type error on a string that is not valid UTF-8.
std::string dump_compact(const nlohmann::json& value);

// The signature of a body given as its four texts (header, parent header,
// metadata, content), under `key`: the HMAC of its hash (SHA-256 unless the
// connection named SHA-512) over the texts one after the other, as lowercase
// hex. An empty key switches signing off, as Jupyter clients use it: the
// signature is then the empty text.
std::string body_signature(const SigningKey& key, const std::string_view (&texts)[4]);

// Signature check in constant time for equal lengths.
bool signatures_equal(const std::string& computed, const std::string& received);
