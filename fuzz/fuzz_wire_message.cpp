// Arbitrary multipart messages as a peer on shell or control could send them:
// any number of frames of any bytes, signed correctly or not.
//
// Besides "no crash, no sanitizer report", it checks what a received message
// promises: the identities are the frames before the delimiter, every body
// member is what the JSON library itself parses from the frame (the fast
// parser must agree with it), and a reply to the message verifies under the
// same key and carries the request's header as its parent.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/hmac.h"
#include "protocol/jmessage.h"
#include "protocol/json_text.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "wire fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

zmq::multipart_t to_frames(const std::vector<std::string>& texts) {
    zmq::multipart_t frames;
    for (const std::string& t : texts) frames.addmem(t.data(), t.size());
    return frames;
}

std::string text_of(const zmq::message_t& frame) {
    return std::string(static_cast<const char*>(frame.data()), frame.size());
}

// The fast writer promises the library's strict compact text, and its type
// error for a string that is not UTF-8.
void check_writers_agree(const nlohmann::json& value) {
    std::string fast, reference, fast_error, reference_error;
    try {
        fast = write_json(value);
    } catch (const nlohmann::json::exception& e) {
        fast_error = e.what();
    }
    try {
        reference = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        reference_error = e.what();
    }
    if (fast_error != reference_error) fail("writers disagree on errors:", fast_error + " / " + reference_error);
    if (fast != reference) fail("writers disagree on the text:", fast + " / " + reference);
}

// The fast parser promises the JSON library's value, kinds included, and the
// library's exception on text the library refuses.
void check_parsers_agree(const std::string& text) {
    nlohmann::json fast, reference;
    std::string fast_error, reference_error;
    try {
        fast = parse_json(text.data(), text.size());
    } catch (const nlohmann::json::exception& e) {
        fast_error = e.what();
    } catch (const std::runtime_error&) {
        return;  // nested past the limit: refused on purpose
    }
    try {
        reference = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        reference_error = e.what();
    }
    if (fast_error != reference_error) fail("parsers disagree on errors:", fast_error + " / " + reference_error);
    if (fast_error.empty() && fast.dump() != reference.dump())
        fail("parsers disagree on the value:", fast.dump() + " / " + reference.dump());
    if (fast_error.empty()) check_writers_agree(reference);
}

std::size_t delimiter_index(const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i].empty() || texts[i] == JMessage::delimiter) return i;
    return texts.size();
}

void check_received(const JMessage& message, const std::vector<std::string>& texts) {
    const std::size_t d = delimiter_index(texts);
    if (message.identities != std::vector<std::string>(texts.begin(), texts.begin() + d))
        fail("identities differ from the frames before the delimiter");
    if (message.signature != texts[d + 1]) fail("signature is not the frame after the delimiter");
    const char* members[] = {"header", "parent_header", "metadata", "content"};
    for (int i = 0; i < 4; ++i) {
        const std::string& frame = texts[d + 2 + i];
        if (message.body.at(members[i]).dump() != nlohmann::json::parse(frame).dump())
            fail("body member differs from its frame:", members[i]);
    }

    zmq::multipart_t reply = JMessage::reply(message, "status", {{"execution_state", "idle"}},
                                             nlohmann::json::object());
    JMessage echoed;
    try {
        echoed = JMessage::receive(reply, message.key);
    } catch (const std::exception& e) {
        fail("reply cannot be read back:", e.what());
    }
    if (echoed.identities != message.identities) fail("reply lost the identities");
    const nlohmann::json& header = message.body["header"];
    if (echoed.body["parent_header"].dump() != header.dump()) fail("reply parent differs");
    if (!reply.empty()) fail("reply has frames after the content");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool sign = input.ConsumeBool();
    const std::string key = input.ConsumeRandomLengthString(64);
    std::vector<std::string> texts;
    while (input.remaining_bytes() > 0 && texts.size() < 64)
        texts.push_back(input.ConsumeRandomLengthString());

    // Signed inputs get past verification, so the reply path is reached.
    const std::size_t d = delimiter_index(texts);
    const bool complete = d + 6 <= texts.size();
    if (sign && complete)
        texts[d + 1] = hmac_sha256(texts[d + 2] + texts[d + 3] + texts[d + 4] + texts[d + 5], key);
    for (const std::string& t : texts) {
        check_parsers_agree(t);
        // Raw frame bytes as a string value: R hands the writer such text.
        check_writers_agree(nlohmann::json{{t, t}, {"n", nlohmann::json::array({t})}});
    }

    zmq::multipart_t frames = to_frames(texts);
    try {
        JMessage message = JMessage::receive(frames, key);
        if (!complete) fail("accepted a message without all its frames");
        check_received(message, texts);
    } catch (const nlohmann::json::exception&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
