#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "embedded_r.h"
#include "protocol/json_to_r.h"
#include "protocol/r_to_json.h"
#include "r_error_probe.h"

#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

namespace {

using json = nlohmann::json;

// The wire's compact form: no blanks, raw UTF-8, invalid UTF-8 refused.
std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

// The value stays bound in the global environment, safe from the collector.
json convert(const std::string& r_code) {
    return r_to_json(embedded_r::eval(".r <- (" + r_code + ")"));
}

struct Case {
    const char* r;
    const char* text;
};

TEST(RToJson, ConvertsEachTypeAndLength) {
    const std::vector<Case> cases = {
        {"list()", "{}"},
        {"setNames(list(), character(0))", "{}"},
        {"list(NULL)", "[null]"},
        {"list(a = NULL)", R"({"a":null})"},
        {R"(list(1L, 2.5, TRUE, "x"))", R"([1,2.5,true,"x"])"},
        {"list(b = 1, a = 2)", R"({"a":2.0,"b":1.0})"},
        {"list(a = 1, 2)", R"({"":2.0,"a":1.0})"},
        {"list(a = 1, a = 2)", R"({"a":2.0})"},
        {"setNames(list(1, 2), c(NA, \"b\"))", R"({"NA":1.0,"b":2.0})"},
        {"list(x = c(1L, 2L))", R"({"x":[1,2]})"},
        {"list(x = 1L)", R"({"x":1})"},
        {"list(x = integer(0), y = character(0), z = logical(0), w = numeric(0))",
         R"({"w":[],"x":[],"y":[],"z":[]})"},
        {"list(1:3, 4:4)", "[[1,2,3],4]"},
        {"list(NA, c(TRUE, NA, FALSE))", "[true,[true,true,false]]"},
        {"list(NA_integer_)", "[-2147483648]"},
        {"list(NA_real_, Inf, c(NaN, -Inf, 1))", "[null,null,[null,null,1.0]]"},
        {"list(5, -0.5, 1e20, 0.1, c(2, 3))", "[5.0,-0.5,1e+20,0.1,[2.0,3.0]]"},
        {"list(NA_character_, c(\"a\", NA))", R"(["NA",["a","NA"]])"},
        {"list(list(1, 2))", "[[1.0,2.0]]"},
        {"list(list())", "[{}]"},
        {"list(a = list(b = list(c = \"d\")))", R"({"a":{"b":{"c":"d"}}})"},
        {"list(factor(c(\"u\", \"v\")))", "[[1,2]]"},
        {"list(matrix(c(1L, 2L, 3L, 4L), 2))", "[[1,2,3,4]]"},
        {"list(as.Date(\"1970-01-10\"))", "[9.0]"},
        {"data.frame(a = 1:2, b = c(\"x\", \"y\"))", R"({"a":[1,2],"b":["x","y"]})"},
        {"data.frame(a = 1L)", R"({"a":1})"},
        // ALTREP vectors: a compact sequence and deferred strings, as values
        // and as names.
        {"list(as.character(1:3))", R"([["1","2","3"]])"},
        {"setNames(list(1, 2), as.character(3:4))", R"({"3":1.0,"4":2.0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        EXPECT_EQ(compact(convert(c.r)), c.text);
    }
}

TEST(RToJson, MarkerIsDroppedOnlyFromArrays) {
    embedded_r::eval(R"(.m <- "__corvane_vec_ignore_hack__")");
    const std::vector<Case> cases = {
        {R"(list(x = c("a", .m)))", R"({"x":["a"]})"},
        {R"(list(x = c(.m, "a", .m, "b")))", R"({"x":["a","b"]})"},
        {"list(x = c(.m, .m))", R"({"x":[]})"},
        {"list(x = .m)", R"({"x":"__corvane_vec_ignore_hack__"})"},
        {R"(list(x = "a"))", R"({"x":"a"})"},
        {R"(list(x = c("a", paste0(.m, " "))))", R"({"x":["a","__corvane_vec_ignore_hack__ "]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        EXPECT_EQ(compact(convert(c.r)), c.text);
    }
}

// Strings of the JSON-text class carry what lists cannot: empty arrays,
// nulls inside arrays, one-element arrays. Everything else converts as before,
// a plain string and one of another class included.
TEST(RToJson, JsonTextStandsForTheValueItSpells) {
    embedded_r::eval(R"(.j <- function(x) structure(x, class = "corvane_json"))");
    const std::vector<Case> cases = {
        {R"(list(children = .j("[]"), tooltip = .j("null")))", R"({"children":[],"tooltip":null})"},
        {R"(list(.j("[1,null,2.5]"), .j("[7]")))", R"([[1,null,2.5],[7]])"},
        {R"(list(a = list(b = .j("{\"z\":[],\"y\":{}}"))))", R"({"a":{"b":{"y":{},"z":[]}}})"},
        {R"(list(s = .j("\"h\u00e9\"")))", "{\"s\":\"h\xc3\xa9\"}"},
        {R"(list(x = "[]"))", R"({"x":"[]"})"},
        {R"(list(x = structure("[]", class = "json")))", R"({"x":"[]"})"},
        {"list(x = list(), y = NA)", R"({"x":{},"y":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        EXPECT_EQ(compact(convert(c.r)), c.text);
    }
    EXPECT_THROW(convert(R"(list(.j("[1,")))"), json::parse_error);
    EXPECT_THROW(convert(R"(list(.j(c("1", "2"))))"), std::runtime_error);
    EXPECT_THROW(convert(R"(list(.j(NA_character_)))"), std::runtime_error);
    try {
        convert("list(.j(strrep(\"[\", 5000)))");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON text nested deeper than 1000 levels");
    }
}

TEST(RToJson, StringsAreUtf8OnTheWire) {
    // UTF-8 as it is; latin1 strings and names translated.
    EXPECT_EQ(compact(convert(R"(list(a = "h\u00e9\u20ac"))")), "{\"a\":\"h\xc3\xa9\xe2\x82\xac\"}");
    EXPECT_EQ(compact(convert(R"(setNames(list(c(iconv("h\u00e9", "UTF-8", "latin1"), "z")),
                                          iconv("cl\u00e9", "UTF-8", "latin1")))")),
              "{\"cl\xc3\xa9\":[\"h\xc3\xa9\",\"z\"]}");
    // Other bytes are copied unchanged and only the serialisation refuses
    // them; an unmarked string is not rewritten into "h<e9>".
    const json bytes = convert(R"(list(local({x <- "h\xe9"; Encoding(x) <- "bytes"; x}),
                                       rawToChar(as.raw(c(0x68, 0xe9)))))");
    EXPECT_EQ(bytes, json::array({"h\xe9", "h\xe9"}));
    EXPECT_THROW(compact(bytes.at(0)), json::type_error);
    EXPECT_THROW(compact(bytes.at(1)), json::type_error);
    EXPECT_EQ(compact(convert(R"(list(rawToChar(as.raw(c(0x68, 0xc3, 0xa9)))))")), "[\"h\xc3\xa9\"]");
}

struct Failure {
    const char* r;
    const char* message;
};

TEST(RToJson, IncompatibleTypesFailAtAnyDepth) {
    const std::vector<Failure> failures = {
        {"list(1i)", "incompatible SEXP encountered: 15"},
        {"list(as.raw(1))", "incompatible SEXP encountered: 24"},
        {"list(quote(x))", "incompatible SEXP encountered: 1"},
        {"list(pairlist(a = 1))", "incompatible SEXP encountered: 2"},
        {"list(function() 1)", "incompatible SEXP encountered: 3"},
        {"list(globalenv())", "incompatible SEXP encountered: 4"},
        {"list(sum)", "incompatible SEXP encountered: 8"},
        {"list(expression(1))", "incompatible SEXP encountered: 20"},
        {"list(a = 1, b = list(c = list(1, list(d = 2i))))", "incompatible SEXP encountered: 15"},
        {"list(list(list(list(as.raw(0)))))", "incompatible SEXP encountered: 24"},
        {"1L", "incompatible SEXP encountered: 13"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.r);
        try {
            convert(f.r);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), f.message);
        }
    }
}

TEST(RToJson, DeepNestingIsRefusedBeforeTheStackRunsOut) {
    const std::string nest = "local({x <- list(1L); for (i in seq_len(%d - 1)) x <- list(x); x})";
    auto nested = [&](int depth) {
        std::string code = nest;
        code.replace(code.find("%d"), 2, std::to_string(depth));
        return code;
    };
    try {
        convert(nested(10000));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "R list nested deeper than 1000 levels");
    }
    const std::string text = compact(convert(nested(1000)));
    EXPECT_EQ(text, std::string(1000, '[') + "1" + std::string(1000, ']'));
}

// The deepest value one conversion accepts survives the trip back unchanged.
TEST(RToJson, DeepestAcceptedRequestConvertsBack) {
    std::string text;
    for (std::size_t i = 0; i < json_to_r_max_depth; ++i) text += R"({"a":)";
    text += "\"x\"" + std::string(json_to_r_max_depth, '}');
    SEXP object = PROTECT(json_to_r(json::parse(text)));
    const std::string back = compact(r_to_json(object));
    UNPROTECT(1);
    EXPECT_EQ(back, text);
}

// Compact sequences are read a region at a time: the regions must join up.
TEST(RToJson, LongCompactSequencesKeepEveryElement) {
    const json converted = convert("list(1:1500, seq(0, 1499) + 0.5)");
    ASSERT_EQ(converted.size(), 2u);
    ASSERT_EQ(converted[0].size(), 1500u);
    ASSERT_EQ(converted[1].size(), 1500u);
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(converted[0][i], i + 1) << i;
        ASSERT_EQ(converted[1][i], i + 0.5) << i;
    }
}

// Three integers whose every read fails with an R error, as a package's
// ALTREP class might when it cannot fetch its data.
SEXP unreadable_integers() {
    static const R_altrep_class_t unreadable = [] {
        R_altrep_class_t c =
            R_make_altinteger_class("unreadable", "corvane_tests", R_getEmbeddingDllInfo());
        R_set_altrep_Length_method(c, [](SEXP) -> R_xlen_t { return 3; });
        R_set_altinteger_Elt_method(c, [](SEXP, R_xlen_t) -> int { Rf_error("element refused"); });
        R_set_altinteger_Get_region_method(
            c, [](SEXP, R_xlen_t, R_xlen_t, int*) -> R_xlen_t { Rf_error("element refused"); });
        return c;
    }();
    return R_new_altrep(unreadable, R_NilValue, R_NilValue);
}

// An R error while reading must come back as a C++ exception: a longjmp
// across the conversion would skip the destructors of the JSON it holds.
TEST(RToJson, AnRErrorWhileReadingArrivesAsACppException) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(list, 0, Rf_mkString("built before the failure"));
    SET_VECTOR_ELT(list, 1, unreadable_integers());
    const r_error_probe::Outcome outcome = r_error_probe::call([&] { r_to_json(list); });
    UNPROTECT(1);
    EXPECT_FALSE(outcome.escaped);
    EXPECT_TRUE(outcome.threw);
    EXPECT_TRUE(outcome.unwound);
}

}  // namespace
