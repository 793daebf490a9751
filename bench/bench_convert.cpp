// JSON text to R object and back, the library's conversions beside jsonlite's
// fromJSON and toJSON, on three documents a kernel handles: an execute
// request, a display_data reply holding a 5 MB base64 image, and a 100,000
// element numeric array. Both sides start from the same text or R object.
#include <benchmark/benchmark.h>

#include <Rinternals.h>
#include <R_ext/Parse.h>
#include <Rembedded.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/jmessage.h"
#include "protocol/json_text.h"
#include "protocol/json_to_r.h"
#include "protocol/r_to_json.h"

namespace {

using json = nlohmann::json;

// Starts an embedded R, builds the JSON texts in memory and times six conversions on each: three
// from text to an R object and three back. main binds each text and its R object to global
// variables such as .text0 and .object0, so the jsonlite calls can name them while the C++ loops
// get the text or object directly. Registration only records the loops; they run in
// RunSpecifiedBenchmarks, so what they use must stay alive until then. eval runs R source, throws
// on a parse failure or R error, and returns the last expression's value.
SEXP eval(const std::string& code) {
    SEXP text = PROTECT(Rf_mkString(code.c_str()));
    ParseStatus status;
    SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
    if (status != PARSE_OK) throw std::runtime_error("cannot parse: " + code);
    SEXP result = R_NilValue;
    for (R_xlen_t i = 0; i < Rf_xlength(exprs); ++i) {
        int error = 0;
        // An R error comes back as a flag here instead of a jump over the C++ frames, which would
        // skip their destructors.
        result = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &error);
        if (error) throw std::runtime_error("R error evaluating: " + code);
    }
    UNPROTECT(2);
    return result;
}

std::string execute_request() {
    json request = {
        {"header",
         {{"msg_id", "5f1c2a9e-8b3d-4e6f-a1c0-7d2e9b4f3a18_1234_7"},
          {"username", "username"},
          {"session", "5f1c2a9e-8b3d-4e6f-a1c0-7d2e9b4f3a18"},
          {"date", "2026-12-20T21:37:00.123456Z"},
          {"msg_type", "execute_request"},
          {"version", "5.3"}}},
        {"parent_header", json::object()},
        {"metadata", {{"deletedCells", json::array()}, {"recordTiming", false},
                      {"cellId", "8d1f0b7e-2c4a-4f9e-b6d3-1a5c7e9f0b2d"}}},
        {"content",
         {{"code", "x <- rnorm(100)\nsummary(x)\nplot(x, main = \"d\\u00e9j\\u00e0 vu\")\n"},
          {"silent", false},
          {"store_history", true},
          {"user_expressions", json::object()},
          {"allow_stdin", true},
          {"stop_on_error", true}}},
        {"message_type", "execute_request"},
        {"stream_out_port", 41234},
        {"stream_err_port", 41235},
    };
    return dump_compact(request);
}

std::string display_data(std::size_t image_bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(42);
    std::string image(image_bytes, 'A');
    // The remainder is 0 to 63, so the string's terminating zero at index 64 is never picked. The
    // fixed seed gives the same image text on each run.
    for (char& c : image) c = alphabet[random() % 64];
    json reply = {
        {"data", {{"image/png", image}, {"text/plain", "plot without title"}}},
        {"metadata", {{"image/png", {{"width", 640}, {"height", 480}}}}},
        {"transient", {{"display_id", "0b6c3f1e9d2a4c7e"}}},
    };
    return dump_compact(reply);
}

std::string numeric_array(std::size_t count) {
    std::mt19937 random(7);
    std::normal_distribution<double> normal(0.0, 1000.0);
    json values = json::array();
    for (std::size_t i = 0; i < count; ++i) values.push_back(normal(random));
    // The array sits under one key, so the document is an object with a single member, values.
    return dump_compact(json{{"values", values}});
}

struct Document {
    std::string name;
    std::string text;
};

// Times parsing and conversion together, since fromJSON also goes from text to R object in one
// call.
void text_to_r_corvane(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        SEXP object = json_to_r(parse_json(text));
        benchmark::DoNotOptimize(object);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The same with the JSON library's own parser, for comparison.
void text_to_r_library_parser(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        SEXP object = json_to_r(json::parse(text.data(), text.data() + text.size()));
        benchmark::DoNotOptimize(object);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Shared by both jsonlite directions: the call is already parsed, so an iteration costs its
// evaluation and not the parsing of R source.
void r_eval_loop(benchmark::State& state, SEXP call, std::size_t bytes) {
    for (auto _ : state) {
        int error = 0;
        SEXP result = R_tryEval(call, R_GlobalEnv, &error);
        if (error) {
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            state.SkipWithError("R error");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The byte count is the size of the source document, not of the text written here. All three
// writers get the same count, so their throughputs compare directly even if their output differs
// in length.
void r_to_text_corvane(benchmark::State& state, SEXP object, std::size_t bytes) {
    for (auto _ : state) {
        std::string text = dump_compact(r_to_json(object));
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The same with the JSON library's own writer, for comparison.
void r_to_text_library_writer(benchmark::State& state, SEXP object, std::size_t bytes) {
    for (auto _ : state) {
        // No indent, non-ASCII characters kept as UTF-8, and an exception for a string that is not
        // valid UTF-8.
        std::string text = r_to_json(object).dump(-1, ' ', false, json::error_handler_t::strict);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
    const char* r_argv[] = {"R", "--vanilla", "--silent", "--no-save"};
    Rf_initEmbeddedR(4, const_cast<char**>(r_argv));
    // Loaded before any timing, so the first jsonlite iteration does not pay for loading the
    // package.
    eval("suppressMessages(library(jsonlite))");

    const std::vector<Document> documents = {
        {"execute_request", execute_request()},
        {"display_data_5MB", display_data(5u << 20)},
        {"numeric_100k", numeric_array(100000)},
    };
    std::vector<SEXP> calls;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const Document& d = documents[i];
        const std::string text_var = ".text" + std::to_string(i);
        const std::string object_var = ".object" + std::to_string(i);
        // The R object both sides serialise is what the kernel hands R.
        SEXP text = PROTECT(Rf_mkCharLenCE(d.text.data(), static_cast<int>(d.text.size()), CE_UTF8));
        Rf_defineVar(Rf_install(text_var.c_str()), Rf_ScalarString(text), R_GlobalEnv);
        UNPROTECT(1);
        // Built once by the library's parser, so all r_to_text runs of a document start from one
        // and the same object.
        SEXP object = PROTECT(json_to_r(json::parse(d.text)));
        Rf_defineVar(Rf_install(object_var.c_str()), object, R_GlobalEnv);
        UNPROTECT(1);
        // The global binding keeps the object reachable for R's collector after the UNPROTECT, so
        // the pointer stays valid while the benchmarks run.
        SEXP object_bound = Rf_findVar(Rf_install(object_var.c_str()), R_GlobalEnv);
        const std::size_t bytes = d.text.size();

        // quote returns the call itself unevaluated. For the first document that is
        // jsonlite::fromJSON(.text0), which r_eval_loop then evaluates once per iteration.
        SEXP from_json = eval("quote(jsonlite::fromJSON(" + text_var + "))");
        // No R variable refers to the call, so without this the collector could free it before the
        // benchmarks run.
        R_PreserveObject(from_json);
        // digits = NA: full precision, as the kernel writes doubles.
        SEXP to_json = eval("quote(jsonlite::toJSON(" + object_var +
                            ", auto_unbox = TRUE, digits = NA, null = \"null\", na = \"null\"))");
        R_PreserveObject(to_json);
        calls.push_back(from_json);
        calls.push_back(to_json);

        // Names read direction/document/implementation, for example
        // text_to_r/numeric_100k/corvane, so a benchmark filter can pick any of the three.
        benchmark::RegisterBenchmark(("text_to_r/" + d.name + "/corvane").c_str(),
                                     text_to_r_corvane, d.text);
        benchmark::RegisterBenchmark(("text_to_r/" + d.name + "/corvane_library_parser").c_str(),
                                     text_to_r_library_parser, d.text);
        benchmark::RegisterBenchmark(("text_to_r/" + d.name + "/jsonlite").c_str(), r_eval_loop,
                                     from_json, bytes);
        benchmark::RegisterBenchmark(("r_to_text/" + d.name + "/corvane").c_str(),
                                     r_to_text_corvane, object_bound, bytes);
        benchmark::RegisterBenchmark(("r_to_text/" + d.name + "/corvane_library_writer").c_str(),
                                     r_to_text_library_writer, object_bound, bytes);
        benchmark::RegisterBenchmark(("r_to_text/" + d.name + "/jsonlite").c_str(), r_eval_loop,
                                     to_json, bytes);
    }

    // Takes the benchmark flags out of argv; the filter among them has to be known before the run
    // starts.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The calls are released only after the last benchmark has used them, and while R is still up.
    for (SEXP call : calls) R_ReleaseObject(call);
    Rf_endEmbeddedR(0);
    return 0;
}
