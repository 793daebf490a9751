// JSON values on their way into R, in an embedded R. Whatever the value, the
// conversion returns an R object of the promised shape or throws; with the
// first input byte odd, R collects garbage on every allocation, so an object
// left unprotected while the conversion still builds shows up as a
// use-after-free.
#include <Rembedded.h>
#include <Rinternals.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/json_text.h"
#include "protocol/json_to_r.h"

namespace {

using json = nlohmann::json;

// Starts R once, then for each input takes the first byte as a switch and parses the rest as JSON.
// A value that parses goes through json_to_r, and check_shape and check_vector then walk the value
// and the R object side by side, calling each other for nested data. Any mismatch ends in fail,
// which prints at most 200 characters of the value and aborts, so the fuzzer records the input.
// Text that does not parse, and values the conversion refuses with an expected exception, end the
// input quietly.
[[noreturn]] void fail(const char* what, const json& value) {
    std::fprintf(stderr, "json_to_r fuzz: %s at %s\n", what, value.dump().substr(0, 200).c_str());
    std::abort();
}

// R keeps the bytes up to the first zero byte.
std::string r_view(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

void check_shape(const json& value, SEXP object);

// The first element alone decides the expected R type: [1, 2.5] must give an integer vector if it
// converts at all, and [1.5, 2] a double vector. An empty array or one that starts with null must
// give NULL.
void check_vector(const json& value, SEXP object) {
    const auto& elements = value.get_ref<const json::array_t&>();
    if (elements.empty() || elements.front().is_null()) {
        if (object != R_NilValue) fail("empty or null-led array is not NULL", value);
        return;
    }
    const R_xlen_t n = static_cast<R_xlen_t>(elements.size());
    if (Rf_xlength(object) != n) fail("vector length", value);
    if (Rf_getAttrib(object, R_NamesSymbol) != R_NilValue) fail("vector has names", value);
    switch (elements.front().type()) {
    case json::value_t::string:
        if (TYPEOF(object) != STRSXP) fail("string array type", value);
        // CHAR yields a C string that ends at the first zero byte, so the expected text is cut
        // there too: a, zero, b compares as a.
        for (R_xlen_t i = 0; i < n; ++i)
            if (CHAR(STRING_ELT(object, i)) != r_view(elements[i].get<std::string>()))
                fail("string element", value);
        break;
    case json::value_t::boolean:
        if (TYPEOF(object) != LGLSXP) fail("boolean array type", value);
        for (R_xlen_t i = 0; i < n; ++i)
            if (LOGICAL(object)[i] != (elements[i].get<bool>() ? 1 : 0)) fail("logical element", value);
        break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        // Only type and length are checked for integers; their values are not compared.
        if (TYPEOF(object) != INTSXP) fail("integer array type", value);
        break;
    case json::value_t::number_float:
        if (TYPEOF(object) != REALSXP) fail("double array type", value);
        for (R_xlen_t i = 0; i < n; ++i)
            if (REAL(object)[i] != elements[i].get<double>()) fail("double element", value);
        break;
    case json::value_t::object:
        if (TYPEOF(object) != VECSXP) fail("array of objects type", value);
        for (R_xlen_t i = 0; i < n; ++i) check_shape(elements[i], VECTOR_ELT(object, i));
        break;
    default:
        // Reached for an array that starts with another array: the conversion should have thrown,
        // so returning anything is the failure.
        fail("converted an array it cannot convert", value);
    }
}

void check_shape(const json& value, SEXP object) {
    switch (value.type()) {
    case json::value_t::null:
        if (object != R_NilValue) fail("null is not NULL", value);
        break;
    case json::value_t::object: {
        if (TYPEOF(object) != VECSXP || Rf_xlength(object) != static_cast<R_xlen_t>(value.size()))
            fail("object is not a list of its size", value);
        SEXP names = Rf_getAttrib(object, R_NamesSymbol);
        if (TYPEOF(names) != STRSXP || Rf_xlength(names) != Rf_xlength(object))
            fail("object names", value);
        R_xlen_t i = 0;
        // The JSON object iterates in sorted key order and the list must follow it: {"b":1,"a":2}
        // has to give the names a, b.
        for (const auto& [name, member] : value.items()) {
            if (CHAR(STRING_ELT(names, i)) != r_view(name)) fail("member name", value);
            check_shape(member, VECTOR_ELT(object, i));
            ++i;
        }
        break;
    }
    case json::value_t::array:
        check_vector(value, object);
        break;
    case json::value_t::string:
        if (TYPEOF(object) != STRSXP || Rf_xlength(object) != 1 ||
            CHAR(STRING_ELT(object, 0)) != r_view(value.get<std::string>()))
            fail("string", value);
        break;
    case json::value_t::boolean:
        if (TYPEOF(object) != LGLSXP || Rf_xlength(object) != 1) fail("boolean", value);
        break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        if (TYPEOF(object) != INTSXP || Rf_xlength(object) != 1) fail("integer", value);
        break;
    case json::value_t::number_float:
        if (TYPEOF(object) != REALSXP || REAL(object)[0] != value.get<double>()) fail("double", value);
        break;
    default:
        fail("unexpected kind", value);
    }
}

// Builds and evaluates gctorture(TRUE) or gctorture(FALSE) in the base environment, where the
// function lives.
void set_torture(bool on) {
    SEXP call = PROTECT(Rf_lang2(Rf_install("gctorture"), Rf_ScalarLogical(on ? 1 : 0)));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The final 0 keeps an R_HOME already set in the environment. It has to be in place before R
    // starts, which reads it.
    setenv("R_HOME", CORVANE_R_HOME, 0);
    const char* r_argv[] = {"R", "--vanilla", "--silent", "--no-save"};
    Rf_initEmbeddedR(4, const_cast<char**>(r_argv));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Only the lowest bit counts: a first byte of '1' (0x31) turns torture on, '0' (0x30) leaves
    // it off. The byte is not part of the JSON text.
    const bool torture = data[0] & 1;
    json value;
    try {
        value = parse_json(reinterpret_cast<const char*>(data) + 1, size - 1);
    } catch (const std::exception&) {
        return 0;
    }
    // Turned on only after parsing, so the slow mode covers the conversion and nothing else.
    if (torture) set_torture(true);
    SEXP object = R_NilValue;
    // Needed because NULL is also a valid result: the object alone cannot tell a converted null
    // from a refused value. It also ties the UNPROTECT to a PROTECT that really happened.
    bool converted = false;
    try {
        object = PROTECT(json_to_r(value));
        converted = true;
    } catch (const json::type_error&) {
    } catch (const std::runtime_error&) {
    }
    // Runs after success and after a caught exception alike, so torture does not carry over into
    // the checks or the next input.
    if (torture) set_torture(false);
    if (converted) {
        // Outside the try block, so an exception from the checks, such as get<bool> on an element
        // of another kind, is not mistaken for a refusal.
        check_shape(value, object);
        UNPROTECT(1);
    }
    return 0;
}
