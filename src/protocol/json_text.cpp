/*
 * Turns JSON text into values and values into text in one forward pass, and starts again with the
 * library when a pass gives up. parse_json runs Parser, whose cursor moves through the caller's
 * buffer while values are filled in place; write_json runs Writer, which appends to one growing
 * string. Both copy string content in long runs found by the same eight-byte scan. A pass that
 * throws Unhandled leaves nothing behind: its partial result is dropped and the library begins
 * again from the original input. On the parsing side the bracket depth is measured before that
 * second attempt.
 */
#include "protocol/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "protocol/utf8.h"

namespace {

using json = nlohmann::json;

// Thrown where a fast path stops; the library's parser or writer then does the
// work, so its values, texts and error messages are the only ones anyone sees.
struct Unhandled {};

// Deeper text goes to the library's parser, which does not recurse.
constexpr int max_depth = 256;
// A successful fast parse returns without nesting_depth being run, so this smaller limit is what
// keeps such values within json_max_nesting.
static_assert(static_cast<std::size_t>(max_depth) < json_max_nesting, "the fast path must not accept what is refused");

// Multiplying ones by a byte value repeats it in eight bytes; highs selects the top bit of each
// byte, where the tests below leave their answer.
constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// True when one of the eight bytes ends a plain run of string bytes: a
// control character, a quote, a backslash or a byte of a multibyte sequence.
inline bool ends_plain_run(std::uint64_t bytes) {
    // A byte under 0x20 borrows and gains its top bit: 0x0A - 0x20 gives 0xEA, while 0x41 - 0x20
    // gives 0x21. Masking with ~bytes drops bytes whose top bit was already set. A borrow can
    // wrongly flag the next higher byte, but only when a lower byte truly matched, so the
    // yes-or-no answer stays right.
    const std::uint64_t below_space = (bytes - ones * 0x20) & ~bytes;
    // XOR turns a matching byte into zero, and subtracting one from zero then sets its top bit:
    // 0x22 ^ 0x22 is 0, which becomes 0xFF.
    const std::uint64_t quote = bytes ^ (ones * '"');
    const std::uint64_t backslash = bytes ^ (ones * '\\');
    const std::uint64_t is_quote = (quote - ones) & ~quote;
    const std::uint64_t is_backslash = (backslash - ones) & ~backslash;
    return ((below_space | is_quote | is_backslash) & highs) != 0 || (bytes & highs) != 0;
}

// The same test as ends_plain_run for a single byte. The two must agree: a byte that only the word
// test let through would be copied with no escape handling or UTF-8 check.
inline bool plain(unsigned char c) {
    return c >= 0x20 && c != '"' && c != '\\' && c < 0x80;
}

// Skips whole groups of eight plain bytes.
inline const unsigned char* skip_plain_words(const unsigned char* p, const unsigned char* end) {
    // Up to seven bytes at the tail stay for the caller's byte loop, so no read goes past end.
    while (end - p >= 8) {
        std::uint64_t bytes;
        // The position may be unaligned, which memcpy allows and a read through a uint64_t pointer
        // does not.
        std::memcpy(&bytes, p, 8);
        // Stops at the start of the group, not at the byte found; callers step over the plain
        // bytes before it with plain().
        if (ends_plain_run(bytes)) break;
        p += 8;
    }
    return p;
}

// Holds pointers into the caller's buffer, which must outlive it. The parse functions share the
// cursor _p and leave it just past what they consumed.
class Parser {
public:
    Parser(const char* data, std::size_t size)
        : _p(reinterpret_cast<const unsigned char*>(data)), _end(_p + size) {}

    // Accepts exactly one value with blanks around it; "1 2" parses the 1 and then fails at the
    // last check.
    json document() {
        json value;
        skip_blanks();
        // A byte-order mark is the library's to skip.
        if (_p == _end || *_p == 0xEF) throw Unhandled{};
        parse_value(value, 0);
        skip_blanks();
        if (_p != _end) throw Unhandled{};
        return value;
    }

private:
    // Declared before _end because the constructor computes _end from _p, and members are
    // initialised in declaration order.
    const unsigned char* _p;
    const unsigned char* _end;

    void skip_blanks() {
        while (_p != _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) ++_p;
    }

    void expect(char c) {
        skip_blanks();
        if (_p == _end || *_p != static_cast<unsigned char>(c)) throw Unhandled{};
        ++_p;
    }

    void literal(const char* word, std::size_t length) {
        // The length is compared first so that memcmp cannot read beyond the buffer. What follows
        // the word is the caller's check: in "truex" the x is refused there.
        if (static_cast<std::size_t>(_end - _p) < length || std::memcmp(_p, word, length) != 0)
            throw Unhandled{};
        _p += length;
    }

    // Expects _p on the value's first byte, as it skips no blanks itself. The depth is the number
    // of arrays and objects already open.
    void parse_value(json& out, int depth) {
        if (_p == _end) throw Unhandled{};
        switch (*_p) {
        case '{':
            // The outermost container arrives with depth 0, so 256 nested levels pass and the
            // 257th throws.
            if (depth >= max_depth) throw Unhandled{};
            ++_p;
            parse_object(out, depth + 1);
            return;
        case '[':
            if (depth >= max_depth) throw Unhandled{};
            ++_p;
            parse_array(out, depth + 1);
            return;
        case '"': {
            ++_p;
            // Makes the value an empty string first, so parse_string can append straight into its
            // storage without a temporary.
            out = json::string_t();
            parse_string(out.get_ref<json::string_t&>());
            return;
        }
        case 't':
            literal("true", 4);
            out = true;
            return;
        case 'f':
            literal("false", 5);
            out = false;
            return;
        case 'n':
            literal("null", 4);
            out = nullptr;
            return;
        // Any other byte lands here too; parse_number throws unless it finds a digit, or a minus
        // sign followed by one.
        default:
            parse_number(out);
        }
    }

    void parse_object(json& out, int depth) {
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        skip_blanks();
        // The closing brace is accepted here only before the first member. After a comma the loop
        // demands a quote, so {"a":1,} is refused.
        if (_p != _end && *_p == '}') {
            ++_p;
            return;
        }
        // One buffer serves the successive keys, so its capacity is reused.
        std::string key;
        for (;;) {
            expect('"');
            key.clear();
            parse_string(key);
            expect(':');
            skip_blanks();
            // A repeated key keeps the later value, as the library does.
            parse_value(members[key], depth);
            skip_blanks();
            if (_p == _end) throw Unhandled{};
            if (*_p == '}') {
                ++_p;
                return;
            }
            if (*_p != ',') throw Unhandled{};
            ++_p;
        }
    }

    void parse_array(json& out, int depth) {
        out = json::array();
        auto& elements = out.get_ref<json::array_t&>();
        skip_blanks();
        if (_p != _end && *_p == ']') {
            ++_p;
            return;
        }
        for (;;) {
            skip_blanks();
            // The element is added as null and then filled in place. The reference stays valid
            // because this vector does not grow again until the nested parse has returned. In
            // "[1,]" the bracket reaches parse_number and is refused.
            elements.emplace_back();
            parse_value(elements.back(), depth);
            skip_blanks();
            if (_p == _end) throw Unhandled{};
            if (*_p == ']') {
                ++_p;
                return;
            }
            if (*_p != ',') throw Unhandled{};
            ++_p;
        }
    }

    // After the opening quote; leaves _p after the closing one.
    void parse_string(std::string& out) {
        for (;;) {
            const unsigned char* run = _p;
            _p = skip_plain_words(_p, _end);
            while (_p != _end && plain(*_p)) ++_p;
            // Appends the whole run at once; it is empty when two escapes stand next to each
            // other.
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(_p - run));
            if (_p == _end) throw Unhandled{};
            const unsigned char c = *_p;
            if (c == '"') {
                ++_p;
                return;
            }
            if (c == '\\') {
                ++_p;
                escape(out);
            } else if (c >= 0x80) {
                multibyte(out);
            } else {
                throw Unhandled{};  // a raw control character
            }
        }
    }

    void multibyte(std::string& out) {
        // A length of zero means no acceptable sequence starts here; otherwise its bytes are
        // copied unchanged.
        const std::size_t length = utf8_sequence(_p, _end);
        if (length == 0) throw Unhandled{};
        out.append(reinterpret_cast<const char*>(_p), length);
        _p += length;
    }

    unsigned hex4() {
        if (_end - _p < 4) throw Unhandled{};
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = _p[i];
            unsigned digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else throw Unhandled{};
            value = value * 16 + digit;
        }
        // Moves only after four good digits: "00e9" gives 14 * 16 + 9 = 233.
        _p += 4;
        return value;
    }

    void escape(std::string& out) {
        if (_p == _end) throw Unhandled{};
        const unsigned char c = *_p++;
        switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': break;
        default: throw Unhandled{};
        }
        unsigned code = hex4();
        // A low surrogate is valid only as the second half of a pair, so one met first is refused.
        if (code >= 0xDC00 && code <= 0xDFFF) throw Unhandled{};
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (_end - _p < 2 || _p[0] != '\\' || _p[1] != 'u') throw Unhandled{};
            _p += 2;
            const unsigned trail = hex4();
            if (trail < 0xDC00 || trail > 0xDFFF) throw Unhandled{};
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (trail - 0xDC00);
        }
        append_utf8(out, code);
    }

    // The caller has removed surrogates, and a joined pair is at most 0x10FFFF, so four bytes
    // suffice. For 0xE9 the two-byte branch gives C3 A9.
    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool digit_here() const { return _p != _end && *_p >= '0' && *_p <= '9'; }

    // The library's kinds: an integer literal is unsigned unless negative,
    // and one too large for 64 bits becomes a double.
    void parse_number(json& out) {
        const unsigned char* start = _p;
        // Reading _p needs no end check, since parse_value has already made one.
        const bool negative = *_p == '-';
        if (negative) ++_p;
        if (!digit_here()) throw Unhandled{};
        // A leading zero stands alone: in "012" the number ends after 0 and the caller refuses the
        // 1.
        if (*_p == '0') {
            ++_p;
        } else {
            while (digit_here()) ++_p;
        }
        // Spelling decides the kind, not the value: "1.0" and "1e2" become doubles.
        bool integral = true;
        if (_p != _end && *_p == '.') {
            integral = false;
            ++_p;
            if (!digit_here()) throw Unhandled{};
            while (digit_here()) ++_p;
        }
        if (_p != _end && (*_p == 'e' || *_p == 'E')) {
            integral = false;
            ++_p;
            if (_p != _end && (*_p == '+' || *_p == '-')) ++_p;
            if (!digit_here()) throw Unhandled{};
            while (digit_here()) ++_p;
        }
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(_p);
        // A failed conversion falls through to the double below: 18446744073709551615 stays
        // unsigned, while 18446744073709551616 does not fit and becomes a double.
        if (integral) {
            if (negative) {
                std::int64_t value;
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    out = value;
                    return;
                }
            } else {
                std::uint64_t value;
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    out = value;
                    return;
                }
            }
        }
        double value;
        const auto result = std::from_chars(first, last, value);
        // Out of range either way (overflow, or underflow the library takes
        // as zero) is the library's to judge.
        if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value))
            throw Unhandled{};
        out = value;
    }
};

// Brackets outside strings; what the text's syntax is does not matter here.
std::size_t nesting_depth(const char* data, std::size_t size) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (in_string) {
            // Skips the escaped byte, so \" does not close the string and brackets after it are
            // still ignored.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Stray closing brackets at depth zero are passed over, which keeps the unsigned
            // counter from wrapping.
            --depth;
        }
    }
    return deepest;
}

// Appends to text as it walks the value. After Unhandled the text is incomplete and must be
// discarded.
class Writer {
public:
    std::string text;

    void write(const json& value) {
        switch (value.type()) {
        case json::value_t::null:
            text += "null";
            return;
        case json::value_t::boolean:
            text += value.get_ref<const json::boolean_t&>() ? "true" : "false";
            return;
        case json::value_t::number_integer:
            integer(value.get_ref<const json::number_integer_t&>());
            return;
        case json::value_t::number_unsigned:
            integer(value.get_ref<const json::number_unsigned_t&>());
            return;
        case json::value_t::number_float:
            floating(value.get_ref<const json::number_float_t&>());
            return;
        case json::value_t::string:
            string(value.get_ref<const json::string_t&>());
            return;
        case json::value_t::array: {
            text += '[';
            bool first = true;
            for (const json& element : value.get_ref<const json::array_t&>()) {
                if (!first) text += ',';
                first = false;
                write(element);
            }
            text += ']';
            return;
        }
        case json::value_t::object: {
            text += '{';
            bool first = true;
            // The library keeps object members in a sorted map, so this loop yields them in key
            // order.
            for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
                if (!first) text += ',';
                first = false;
                string(key);
                text += ':';
                write(member);
            }
            text += '}';
            return;
        }
        default:
            throw Unhandled{};  // binary values and placeholders
        }
    }

private:
    template <typename Integer>
    void integer(Integer value) {
        // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot
        // run out of room.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        text.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
    }

    // The library's own shortest round-trip form, with ".0" on integral values.
    void floating(double value) {
        // JSON has no spelling for NaN or the infinities; the library writes null for them as
        // well.
        if (!std::isfinite(value)) {
            text += "null";
            return;
        }
        char buffer[64];
        const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
        // The library's function adds no terminating zero, so the returned end pointer gives the
        // length.
        text.append(buffer, static_cast<std::size_t>(end - buffer));
    }

    // Writes both keys and string values, quotes included. Valid multibyte sequences go out raw.
    void string(const std::string& value) {
        const auto* p = reinterpret_cast<const unsigned char*>(value.data());
        const auto* end = p + value.size();
        text += '"';
        for (;;) {
            const unsigned char* run = p;
            p = skip_plain_words(p, end);
            while (p != end && plain(*p)) ++p;
            text.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            if (p == end) break;
            const unsigned char c = *p;
            if (c >= 0x80) {
                const std::size_t length = utf8_sequence(p, end);
                if (length == 0) throw Unhandled{};  // the library words the error
                text.append(reinterpret_cast<const char*>(p), length);
                p += length;
                continue;
            }
            // Only a quote, a backslash or a control character can get this far, and each is a
            // single byte.
            ++p;
            switch (c) {
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            case '\b': text += "\\b"; break;
            case '\f': text += "\\f"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '\t': text += "\\t"; break;
            default: {
                static const char hex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                text.append(escaped, sizeof escaped);
            }
            }
        }
        text += '"';
    }
};

}  // namespace

std::string write_json(const nlohmann::json& value) {
    try {
        Writer writer;
        writer.write(value);
        // A member of a local object is not moved implicitly on return; without std::move the
        // whole text would be copied.
        return std::move(writer.text);
    } catch (const Unhandled&) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    }
}

// A fallback does not mean bad text: 300 nested arrays stop the fast path, pass the depth check
// and are parsed by the library.
nlohmann::json parse_json(const char* data, std::size_t size) {
    try {
        return Parser(data, size).document();
    } catch (const Unhandled&) {
        // The library's parser takes any depth, but copying, comparing or
        // writing such a value recurses once per level and would overflow
        // the stack.
        if (nesting_depth(data, size) > json_max_nesting) {
            // Depth is judged before syntax, so malformed text whose brackets go too deep gets
            // this error and not a parse error.
            throw std::runtime_error("JSON text nested deeper than " +
                                     std::to_string(json_max_nesting) + " levels");
        }
        return nlohmann::json::parse(data, data + size);
    }
}
