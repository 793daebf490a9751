#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "embedded_r.h"
#include "protocol/json_to_r.h"
#include "r_error_probe.h"

namespace {

using json = nlohmann::json;

// Binds the conversion of `value` to `.j` in R's global environment.
void convert_to_global(const json& value) {
    SEXP object = PROTECT(json_to_r(value));
    Rf_defineVar(Rf_install(".j"), object, R_GlobalEnv);
    UNPROTECT(1);
}

bool r_true(const std::string& code) {
    return Rf_asLogical(embedded_r::eval(code)) == TRUE;
}

struct Case {
    const char* text;
    const char* r;
};

TEST(JsonToR, ConvertsEachKindToTheExpectedRObject) {
    const std::vector<Case> cases = {
        {R"({"b":1,"a":"x"})", R"(list(a = "x", b = 1L))"},
        {R"({"b":1,"B":2,"a":3})", "list(B = 2L, a = 3L, b = 1L)"},
        {"{}", "setNames(list(), character(0))"},
        {"[]", "NULL"},
        {"null", "NULL"},
        {R"({"a":null,"b":[]})", "list(a = NULL, b = NULL)"},
        {R"({"x":{"y":[1.5]}})", "list(x = list(y = 1.5))"},
        {"[1,2,3]", "c(1L, 2L, 3L)"},
        {"[1.5,2]", "c(1.5, 2)"},
        {"[1,2.7,-2.7]", "c(1L, 2L, -2L)"},
        {"[1,true,false]", "c(1L, 1L, 0L)"},
        {"[-1,4294967297]", "c(-1L, 1L)"},
        {"[null,1,2]", "NULL"},
        {"[null,[1]]", "NULL"},
        {R"(["a","b"])", R"(c("a", "b"))"},
        {"[true,false]", "c(TRUE, FALSE)"},
        {"true", "TRUE"},
        {"2147483648", "NA_integer_"},
        {"2147483647", "2147483647L"},
        {"-1", "-1L"},
        {"4294967297", "1L"},
        {"-2147483649", "2147483647L"},
        {"18446744073709551615", "-1L"},
        {"9223372036854775807", "-1L"},
        {"3.0e9", "3e9"},
        {"99999999999999999999", "1e20"},
        // Fractions beyond the integer range cannot be truncated to any int.
        {"[1,3e9,-3e9,2147483647.5]", "c(1L, NA, NA, 2147483647L)"},
        {R"([{"a":1},{"b":[1,2]},{}])",
         "list(list(a = 1L), list(b = c(1L, 2L)), setNames(list(), character(0)))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        convert_to_global(json::parse(c.text));
        EXPECT_TRUE(r_true(std::string("identical(.j, ") + c.r + ")"));
    }
}

TEST(JsonToR, StringsKeepTheirBytesAndAreMarkedUtf8) {
    convert_to_global(json::parse(R"({"cl\u00e9":["h\u00e9", "\u20ac\ud83d\ude00"]})"));
    EXPECT_TRUE(r_true(R"(identical(lapply(c(names(.j), .j[[1]]), charToRaw),
        list(as.raw(c(0x63, 0x6c, 0xc3, 0xa9)), as.raw(c(0x68, 0xc3, 0xa9)),
             as.raw(c(0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80)))))"));
    EXPECT_TRUE(r_true(R"(all(Encoding(c(names(.j), .j[[1]])) == "UTF-8"))"));
    // Built without a symbol, which a C locale would translate.
    EXPECT_TRUE(r_true(R"(identical(.j, setNames(list(c("h\u00e9", "\u20ac\U0001F600")), "cl\u00e9")))"));
}

struct Failure {
    json value;
    bool type_error;  // the JSON library's, otherwise std::runtime_error
    const char* message;
};

TEST(JsonToR, UnconvertibleValuesRaiseTheirErrors) {
    const std::vector<Failure> failures = {
        {json::parse("[1.5,true]"), true, "[json.exception.type_error.302] type must be number, but is boolean"},
        {json::parse("[true,1]"), true, "[json.exception.type_error.302] type must be boolean, but is number"},
        {json::parse(R"(["a",1])"), true, "[json.exception.type_error.302] type must be string, but is number"},
        {json::parse(R"([1,"a"])"), true, "[json.exception.type_error.302] type must be number, but is string"},
        {json::parse("[1,null]"), true, "[json.exception.type_error.302] type must be number, but is null"},
        {json::parse(R"({"a":{"b":[1,{}]}})"), true, "[json.exception.type_error.302] type must be number, but is object"},
        {json::parse(R"([{"a":1},2])"), true, "[json.exception.type_error.302] type must be object, but is number"},
        {json::parse(R"([{"a":1},[1]])"), true, "[json.exception.type_error.302] type must be object, but is array"},
        {json::parse("[[1,2],[3]]"), false, "don't know what to do with type: 2"},
        {json::parse(R"({"a":[[]]})"), false, "don't know what to do with type: 2"},
        {json(json::value_t::discarded), false, "don't know what to do with type: 8"},
        {json::array({json(json::value_t::discarded)}), false, "don't know what to do with type: 8"},
        {json::binary({1, 2}), false, "don't know what to do with type: 8"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.value.dump());
        try {
            json_to_r(f.value);
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& e) {
            EXPECT_TRUE(f.type_error);
            EXPECT_EQ(e.id, 302);
            EXPECT_STREQ(e.what(), f.message);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(f.type_error);
            EXPECT_STREQ(e.what(), f.message);
        }
    }
}

// An unbalanced PROTECT on the error path would overflow R's protection stack
// (50000 entries) long before the loop ends, and R would abort the process.
TEST(JsonToR, ErrorsLeaveRsProtectionStackBalanced) {
    const json bad = json::parse(R"({"a":{"b":[1,"x"]},"c":1})");
    for (int i = 0; i < 60000; ++i) {
        EXPECT_THROW(json_to_r(bad), json::type_error);
    }
    convert_to_global(json::parse(R"({"a":[1,2]})"));
    EXPECT_TRUE(r_true("identical(.j, list(a = c(1L, 2L)))"));
}

std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

// R would cut the text at the zero byte: a cell's code run short, with status
// ok. Wherever it stands, the value is refused.
TEST(JsonToR, ANulCharacterIsRefusedNotCut) {
    for (const char* text : {R"("a\u0000b")", R"j({"code":"1\u0000; stop()"})j", R"(["x","\u0000"])",
                             R"({"a\u0000b":1})"}) {
        try {
            json_to_r(json::parse(text));
            ADD_FAILURE() << text << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "a string holds a NUL character (\\u0000), which R cannot hold")
                << text;
        }
    }
}

TEST(JsonToR, DeepNestingIsRefusedBeforeTheStackRunsOut) {
    try {
        json_to_r(json::parse(nested_objects(10000)));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON value nested deeper than 1000 levels");
    }
    // Arrays of objects count as levels too.
    std::string mixed;
    for (int i = 0; i < 501; ++i) mixed += R"([{"a":)";
    mixed += "1";
    for (int i = 0; i < 501; ++i) mixed += "}]";
    EXPECT_THROW(json_to_r(json::parse(mixed)), std::runtime_error);

    convert_to_global(json::parse(nested_objects(json_to_r_max_depth)));
    EXPECT_TRUE(r_true(R"(local({x <- .j; n <- 0L
        while (is.list(x)) { x <- x[["a"]]; n <- n + 1L }
        n == 1000L && identical(x, 1L)}))"));
}

// R's vector memory capped just above its present heap, lifted again at the
// end: nothing larger than the gap can be allocated meanwhile.
struct VectorMemoryCap {
    double megabytes = Rf_asReal(
        embedded_r::eval("invisible(gc()); mem.maxVSize(ceiling(gc()[2, 4]) + 1)"));
    ~VectorMemoryCap() { embedded_r::eval("invisible(mem.maxVSize(Inf))"); }
};

// R reports an exhausted heap with a longjmp; crossing the conversion's C++
// frames that way would skip their destructors.
TEST(JsonToR, AnRErrorWhileBuildingArrivesAsACppException) {
    json value;
    {
        VectorMemoryCap cap;
        ASSERT_TRUE(std::isfinite(cap.megabytes));
        const std::size_t too_long = static_cast<std::size_t>(cap.megabytes + 8) << 20;
        value = {{"a", {1, 2}}, {"b", std::string(too_long, 'x')}};
        for (int attempt = 0; attempt < 3; ++attempt) {
            const r_error_probe::Outcome outcome = r_error_probe::call([&] { json_to_r(value); });
            EXPECT_FALSE(outcome.escaped);
            EXPECT_TRUE(outcome.threw);
            EXPECT_TRUE(outcome.unwound);
        }
    }
    // With the memory back, the same value converts.
    SEXP converted = PROTECT(json_to_r(value));
    EXPECT_EQ(Rf_xlength(VECTOR_ELT(converted, 1)), 1);
    EXPECT_EQ(std::strlen(CHAR(STRING_ELT(VECTOR_ELT(converted, 1), 0))),
              value["b"].get_ref<const std::string&>().size());
    UNPROTECT(1);
}

}  // namespace
