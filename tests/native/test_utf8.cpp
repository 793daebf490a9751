#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/utf8.h"

namespace {

const std::string fffd = "\xEF\xBF\xBD";

struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string expected;  // everything fed, then finish()
};

TEST(Utf8Stream, ReassemblesSplitCharactersAndReplacesInvalidBytes) {
    const std::vector<Case> cases = {
        {"ascii", {"hello\n"}, "hello\n"},
        {"two-byte split", {"caf\xC3", "\xA9!"}, "caf\xC3\xA9!"},
        {"four-byte split thrice", {"\xF0", "\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
        {"euro split after two", {"\xE2\x82", "\xAC"}, "\xE2\x82\xAC"},
        {"lone continuation", {"a\x80" "b"}, "a" + fffd + "b"},
        {"invalid lead bytes", {"\xC0\xC1\xF5\xFF"}, fffd + fffd + fffd + fffd},
        {"truncated then ascii", {"\xE2\x82", "x"}, fffd + "x"},
        {"surrogate", {"\xED\xA0\x80"}, fffd + fffd + fffd},
        {"overlong three-byte", {"\xE0\x80\x80"}, fffd + fffd + fffd},
        {"beyond U+10FFFF", {"\xF4\x90\x80\x80"}, fffd + fffd + fffd + fffd},
        {"incomplete at end of stream", {"ok\xF0\x9F"}, "ok" + fffd},
        {"empty chunks", {"", "\xC3", "", "\xA9"}, "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        Utf8Stream stream;
        std::string out;
        for (const auto& chunk : c.chunks) out += stream.feed(chunk.data(), chunk.size());
        out += stream.finish();
        EXPECT_EQ(out, c.expected) << c.what;
        EXPECT_FALSE(stream.holding()) << c.what;
    }
}

TEST(Utf8Stream, HoldsBackOnlyTheIncompleteTail) {
    Utf8Stream stream;
    EXPECT_EQ(stream.feed("ab\xE2\x82", 4), "ab");
    EXPECT_TRUE(stream.holding());
    EXPECT_EQ(stream.feed("\xAC" "c", 2), "\xE2\x82\xAC" "c");
    EXPECT_FALSE(stream.holding());
}

TEST(Utf8Stream, LongRunsDecodeTheSameWhereverTheChunksSplit) {
    // Runs longer than a word around every kind of sequence, so that the
    // word-at-a-time path meets them at and across word boundaries.
    const std::string ascii = "0123456789abcdefghij";
    const std::string text = ascii + "caf\xC3\xA9" + ascii + "\xF0\x9F\x98\x80" + ascii + "\x80" +
                             ascii + "\xE2\x82" + ascii + "\xED\xA0\x80" + ascii;
    const std::string expected = ascii + "caf\xC3\xA9" + ascii + "\xF0\x9F\x98\x80" + ascii + fffd +
                                 ascii + fffd + ascii + fffd + fffd + fffd + ascii;
    for (std::size_t split = 0; split <= text.size(); ++split) {
        Utf8Stream stream;
        std::string out;
        stream.feed(text.data(), split, out);
        stream.feed(text.data() + split, text.size() - split, out);
        out += stream.finish();
        ASSERT_EQ(out, expected) << "split at " << split;
    }
}

struct SequenceCase {
    std::string bytes;
    int length;  // announced by the lead byte
    int valid;   // well-formed bytes from the lead on
};

// The one check behind both the stream decoder and the JSON writer: the
// boundaries of the ranges, where an off-by-one lets a forbidden form in.
TEST(Utf8Prefix, AcceptsExactlyTheWellFormedSequences) {
    const std::vector<SequenceCase> cases = {
        {"A", 1, 1},
        {"\x80", 0, 0},            // a continuation byte cannot lead
        {"\xC1\xBF", 0, 0},        // overlong two-byte form
        {"\xC2\x80", 2, 2},
        {"\xDF\xBF", 2, 2},
        {"\xDF\x7F", 2, 1},
        {"\xE0\x9F\xBF", 3, 1},    // overlong three-byte form
        {"\xE0\xA0\x80", 3, 3},
        {"\xED\x9F\xBF", 3, 3},
        {"\xED\xA0\x80", 3, 1},    // a surrogate
        {"\xEF\xBF\xBF", 3, 3},
        {"\xF0\x8F\xBF\xBF", 4, 1},  // overlong four-byte form
        {"\xF0\x90\x80\x80", 4, 4},
        {"\xF4\x8F\xBF\xBF", 4, 4},
        {"\xF4\x90\x80\x80", 4, 1},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xF0\x9F\x98", 4, 3},    // truncated by the end of the bytes
        {"\xE2\x82\x41", 3, 2},    // broken off by a byte that does not continue
    };
    for (const SequenceCase& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
        const Utf8Prefix prefix = utf8_prefix(p, p + c.bytes.size());
        EXPECT_EQ(prefix.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(prefix.valid, c.valid) << testing::PrintToString(c.bytes);
        const bool whole = c.length > 0 && c.valid == c.length;
        EXPECT_EQ(utf8_sequence(p, p + c.bytes.size()), whole ? c.bytes.size() : 0u)
            << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8_sanitize(c.bytes) == c.bytes, whole) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
