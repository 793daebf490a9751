/*
 * Differential tests that hold parse_json and write_json to the behaviour of the nlohmann library.
 * Each input goes through both sides inside outcome_of, which records either the value or the
 * exception's type and message, and the two outcomes must agree. Inputs are hand-picked edge
 * cases, random values from seeded generators, and valid texts with a few bytes overwritten. The
 * one deliberate difference is depth: text nested beyond json_max_nesting is refused by parse_json
 * with an error of its own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "protocol/json_text.h"

namespace {

using json = nlohmann::json;

// Equal values of the same kinds all the way down (the library's == takes
// 1 and 1.0 as equal, and 0.0 and -0.0).
bool same(const json& a, const json& b) {
    // This also separates signed from unsigned integers: the library parses 1 as unsigned and -1
    // as signed, and the fast parser has to choose the same kind.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case json::value_t::object: {
        if (a.size() != b.size()) return false;
        // Objects iterate in key order, so equal ones can be walked in step. The size check above
        // keeps `j` from running past its end.
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !same(*i, *j)) return false;
        }
        return true;
    }
    case json::value_t::array:
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) return false;
        }
        return true;
    case json::value_t::number_float: {
        const double x = a.get<double>(), y = b.get<double>();
        // Compares the bits, so 0.0 and -0.0 differ and a result off by one unit in the last place
        // is caught.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
        return a == b;
    }
}

// After a failure `value` is still null, after a success `error` is empty; `ok` tells which of the
// two to read.
struct Outcome {
    bool ok = false;
    json value;
    std::string error;  // exception type and message
};

template <typename Parse>
Outcome outcome_of(Parse parse) {
    Outcome o;
    try {
        // `ok` is set only after the assignment, so an exception from parse leaves it false.
        // Exceptions not derived from std::exception pass through and fail the test.
        o.value = parse();
        o.ok = true;
    } catch (const std::exception& e) {
        o.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    return o;
}

// The fast parser must be indistinguishable from the library's.
void expect_like_library(const std::string& text) {
    const Outcome fast = outcome_of([&] { return parse_json(text); });
    const Outcome library = outcome_of([&] { return json::parse(text.data(), text.data() + text.size()); });
    // A failed ASSERT returns from this helper only, not from the test that called it, which is
    // why the long loops below ask HasFatalFailure.
    ASSERT_EQ(fast.ok, library.ok) << text << "\n" << fast.error << library.error;
    if (library.ok) {
        EXPECT_TRUE(same(fast.value, library.value)) << text;
    } else {
        // The library's parse errors name the position and what was read there, so the fast parser
        // must fail at the same place and for the same reason.
        EXPECT_EQ(fast.error, library.error) << text;
    }
}

TEST(ParseJson, AgreesWithTheLibraryOnEdgeCases) {
    // Many entries sit on either side of a limit. 18446744073709551615 is the largest unsigned
    // 64-bit value and one more becomes a double; -9223372036854775808 is the smallest signed one
    // and one less does too. In the strings, c0 80 is an overlong form, ed a0 80 a surrogate, and
    // f4 90 80 80 lies above U+10FFFF. The last two texts are given with a length so that their
    // zero bytes count.
    const std::vector<std::string> texts = {
        R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})", " \t\r\n[ 1 , -2 , 3.5 ] \n", "{}", "[]",
        "[{}]", R"({"a":1,"a":[2]})", R"({"a":{"x":1},"a":{"y":2}})",
        // numbers and their kinds
        "0", "-0", "-0.0", "0.0", "1", "-1", "01", "-01", "1.", ".5", "-", "+1", "1e", "1e+", "1E5",
        "1e-5", "2.5E+3", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "123456789012345678901234567890", "1e400", "-1e400", "1e-400",
        "4.9e-324", "2.2250738585072011e-308", "0.1", "0.30000000000000004", "1.7976931348623157e308",
        "[1,]", "[,1]", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{,}", "{\"a\":1,}", "{1:2}",
        // literals
        "true", "false", "null", "tru", "nul", "falsey", "True", "nan", "Infinity",
        // strings
        R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20AC")", R"("\ud83d\ude00")",
        R"("a\u0000b")", R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ude00")", R"("\u12")",
        R"("\u12G4")", R"("\x")", "\"tab\there\"", "\"nl\nhere\"", "\"unterminated", "\"h\xc3\xa9\"",
        "\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\"", "\"\xc0\x80\"", "\"\xc1\xbf\"", "\"\xe0\x80\x80\"",
        "\"\xe0\xa0\x80\"", "\"\xed\xa0\x80\"", "\"\xed\x9f\xbf\"", "\"\xf0\x8f\xbf\xbf\"",
        "\"\xf0\x90\x80\x80\"", "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"",
        "\"\xff\"", "\"\x80\"", "\"abcdefgh\xc3\xa9ijklmnop\"", "\"12345678\"", "\"1234567\\n\"",
        // whole text
        "", "   ", "\xef\xbb\xbf{}", " \xef\xbb\xbf{}", "{} x", "{}{}", "[1]]", std::string("[1]\0", 4),
        std::string("\"a\0b\"", 5),
    };
    for (const std::string& text : texts) expect_like_library(text);
}

TEST(ParseJson, DeepTextIsHandedToTheLibrary) {
    for (std::size_t depth : {std::size_t{255}, std::size_t{256}, std::size_t{257}, json_max_nesting}) {
        // Each depth is tried twice, closed and with the last bracket removed, so that both the
        // value and the error for unfinished text must agree. json_max_nesting itself is still
        // accepted.
        std::string text = std::string(depth, '[') + "1" + std::string(depth, ']');
        expect_like_library(text);
        text.pop_back();
        expect_like_library(text);
    }
}

// Parsed, such a value would crash the first copy or dump of it.
TEST(ParseJson, TextTooDeepToCopyIsRefused) {
    for (std::size_t depth : {json_max_nesting + 1, std::size_t{1000000}}) {
        // The pieces add up to `depth` open levels: for 10001 that is 5000 arrays, one object and
        // 5000 more objects. The brackets inside the string must not be counted, nor may its
        // escaped quote end it. The text is also malformed and never closed, yet the depth error
        // has to win.
        const std::string text = std::string(depth / 2, '[') + R"({"a":"[[{{\"]}",)" +
                                 std::string(depth - depth / 2 - 1, '{');
        try {
            // A JSON parse error is no std::runtime_error, so it would not be caught below and
            // would fail the test.
            parse_json(text);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "JSON text nested deeper than 10000 levels");
        }
    }
}

json random_value(std::mt19937& random, int depth) {
    static const std::vector<std::string> words = {
        "", "x", "text/plain", "h\xc3\xa9llo", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "a\"b\\c", "line\nbreak",
        std::string("nul\0byte", 8), "\x01\x1f", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"};
    // From depth 5 on only scalars are drawn, which ends the recursion. Kinds 7 and 8 are the
    // containers.
    std::uniform_int_distribution<int> kind(0, depth > 4 ? 6 : 8);
    switch (kind(random)) {
    case 0: return nullptr;
    case 1: return random() % 2 == 0;
    // The generator yields 32 bits, so this gives -2147483648 to 2147483647, stored as signed
    // integers.
    case 2: return static_cast<std::int64_t>(random()) - (1LL << 31);
    // Shifts of 0 to 32 spread the unsigned values from small ones up to nearly the full 64 bits.
    case 3: return static_cast<std::uint64_t>(random()) << (random() % 33);
    case 4: return std::ldexp(static_cast<double>(random()) - 2e9, static_cast<int>(random() % 200) - 100);
    case 5: return words[random() % words.size()];
    case 6: return words[random() % words.size()] + words[random() % words.size()];
    case 7: {
        json array = json::array();
        for (int i = random() % 5; i > 0; --i) array.push_back(random_value(random, depth + 1));
        return array;
    }
    default: {
        json object = json::object();
        // Up to four members; a word drawn twice replaces the earlier value, so the object may end
        // up smaller.
        for (int i = random() % 5; i > 0; --i) object[words[random() % words.size()]] = random_value(random, depth + 1);
        return object;
    }
    }
}

// Valid documents, in both escaped and raw form, and the same documents with
// a few bytes changed, which are mostly invalid in every interesting way.
TEST(ParseJson, AgreesWithTheLibraryOnRandomAndDamagedText) {
    std::mt19937 random(20261220);
    // The explicit length keeps the zero byte near the end, which would otherwise cut the string
    // short.
    const std::string interesting = std::string("\"\\{}[],:0-+eE.u ntf9\x80\xc3\xed\xf4\xff\x00\x1f", 27);
    for (int round = 0; round < 4000; ++round) {
        const json value = random_value(random, 0);
        const std::string text = value.dump(round % 3 == 0 ? 1 : -1, ' ', round % 2 == 0);
        expect_like_library(text);
        for (int damage = 0; damage < 5; ++damage) {
            std::string broken = text;
            for (int n = 1 + random() % 3; n > 0 && !broken.empty(); --n) {
                // Bytes are overwritten in place, one to three per copy, so the length stays the
                // same. Each copy starts from the intact text, so damage does not add up over the
                // five tries.
                broken[random() % broken.size()] = interesting[random() % interesting.size()];
            }
            expect_like_library(broken);
        }
        if (HasFatalFailure()) return;
    }
}

}  // namespace

namespace {

void expect_written_like_library(const json& value) {
    // The written text is wrapped in a JSON string so that Outcome can hold it; comparing two such
    // strings compares the output byte for byte.
    const Outcome fast = outcome_of([&] { return json(write_json(value)); });
    const Outcome library = outcome_of([&] { return json(value.dump(-1, ' ', false, json::error_handler_t::strict)); });
    ASSERT_EQ(fast.ok, library.ok) << library.value << fast.error << library.error;
    if (library.ok) {
        EXPECT_EQ(fast.value, library.value);
    } else {
        EXPECT_EQ(fast.error, library.error);
    }
}

TEST(WriteJson, AgreesWithTheLibraryOnEdgeCases) {
    const double inf = std::numeric_limits<double>::infinity();
    // Values that JSON cannot express are included: the library writes NaN and the infinities as
    // null. Invalid UTF-8 appears as a value, inside an array and as a key, since it must raise
    // the same error in each place.
    const std::vector<json> values = {
        nullptr, true, false, json::object(), json::array(), json::array({json::object(), json::array()}),
        0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 5.0, -0.5, 0.1, 1e20, 1e21, 1e-7, 123456789.0,
        1.7976931348623157e308, 4.9e-324, std::nan(""), inf, -inf,
        json::array({1, 2.5, nullptr, "x", true}), {{"b", 1}, {"a", {{"", 2.0}}}},
        "", "plain", "\"\\/\b\f\n\r\t", std::string("\0\x01\x1f\x7f", 4), "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
        "h\xe9", "\xc3", "abc\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "12345678\x80",
        {{"h\xe9", 1}}, json::array({"ok", "\x80"}), json::binary({1, 2, 3}), json(json::value_t::discarded),
    };
    for (const json& value : values) expect_written_like_library(value);
}

TEST(WriteJson, AgreesWithTheLibraryOnRandomValuesAndBytes) {
    std::mt19937 random(1220);
    // The literal has 25 characters, so length 26 takes in its terminating zero byte and makes
    // that one of the bytes drawn.
    const std::string bytes = std::string("aZ09 \"\\/\x01\x1f\x7f\x80\xbf\xc2\xc3\xa9\xe0\xa0\xed\x9f\xf0\x90\xf4\x8f\xff", 26);
    for (int round = 0; round < 3000; ++round) {
        expect_written_like_library(random_value(random, 0));
        std::string text;
        for (int n = random() % 24; n > 0; --n) text += bytes[random() % bytes.size()];
        // The same bytes are used as an array element and as an object key, so both places where a
        // string is written are exercised.
        expect_written_like_library(json::array({text, {{text, 1}}}));
        if (HasFatalFailure()) return;
    }
}

}  // namespace
