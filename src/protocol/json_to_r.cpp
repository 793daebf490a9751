#include "protocol/json_to_r.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "protocol/r_unwind.h"

namespace {

using json = nlohmann::json;
using value_t = json::value_t;

// The conversion runs in two passes over the value. The first meets every
// error the conversion can meet, in the order the conversion would, and
// touches no R. The second builds the R objects inside one unwind-protected
// call and can then fail only through R itself (memory exhausted): it holds
// no C++ object that needs destroying and throws nothing, so R's longjmp
// crosses nothing that must unwind, and arrives as Rcpp::LongjumpException.

// Kinds are numbered null 0 to floating-point 7; the library's binary kind and
// its parser placeholder, neither of which JSON text can produce, both count
// as the last kind, 8.
[[noreturn]] void unhandled_kind(value_t kind) {
    const int number = kind > value_t::number_float ? 8 : static_cast<int>(kind);
    throw std::runtime_error("don't know what to do with type: " + std::to_string(number));
}

// The library's own type error, as its get<>() raises it.
[[noreturn]] void wrong_element(const char* wanted, const json& element) {
    throw json::type_error::create(
        302, std::string("type must be ") + wanted + ", but is " + element.type_name(), &element);
}

// R strings end at a zero byte: an escaped U+0000 would cut the text short
// (a cell's code, run up to it, with status ok), so it is refused.
void check_string(const std::string& bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error("string too long for R: " + std::to_string(bytes.size()) +
                                 " bytes");
    }
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
        throw std::runtime_error("a string holds a NUL character (\\u0000), which R cannot hold");
    }
}

void check_depth(std::size_t depth) {
    if (depth > json_to_r_max_depth) {
        throw std::runtime_error("JSON value nested deeper than " +
                                 std::to_string(json_to_r_max_depth) + " levels");
    }
}

// Kinds an integer vector takes (booleans as 0 and 1) and a double vector takes.
bool integer_element(const json& element) { return element.is_boolean() || element.is_number(); }
bool double_element(const json& element) { return element.is_number(); }

// First pass.

void check(const json& value, std::size_t depth);

void check_object(const json& value, std::size_t depth) {
    check_depth(depth);
    for (const auto& [name, member] : value.get_ref<const json::object_t&>()) {
        check_string(name);
        check(member, depth + 1);
    }
}

// The first element's kind decides the vector type for the whole array.
void check_array(const json& value, std::size_t depth) {
    check_depth(depth);
    const auto& elements = value.get_ref<const json::array_t&>();
    if (elements.empty()) return;
    switch (elements.front().type()) {
    case value_t::null:
        return;  // the whole array is NULL, whatever follows
    case value_t::string:
        for (const json& element : elements) {
            if (!element.is_string()) wrong_element("string", element);
            check_string(element.get_ref<const json::string_t&>());
        }
        return;
    case value_t::boolean:
        for (const json& element : elements) {
            if (!element.is_boolean()) wrong_element("boolean", element);
        }
        return;
    case value_t::number_integer:
    case value_t::number_unsigned:
        for (const json& element : elements) {
            if (!integer_element(element)) wrong_element("number", element);
        }
        return;
    case value_t::number_float:
        for (const json& element : elements) {
            if (!double_element(element)) wrong_element("number", element);
        }
        return;
    case value_t::object:
        // Comm data and similar content carry arrays of objects; they become
        // unnamed lists of named lists.
        for (const json& element : elements) {
            if (!element.is_object()) wrong_element("object", element);
            check_object(element, depth + 1);
        }
        return;
    default:
        unhandled_kind(elements.front().type());
    }
}

void check(const json& value, std::size_t depth) {
    switch (value.type()) {
    case value_t::null:
    case value_t::boolean:
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
        return;
    case value_t::string:
        check_string(value.get_ref<const json::string_t&>());
        return;
    case value_t::object:
        check_object(value, depth);
        return;
    case value_t::array:
        check_array(value, depth);
        return;
    default:
        unhandled_kind(value.type());
    }
}

// Second pass: only what the first pass let through arrives here.

// Jupyter text is UTF-8; the mark keeps R from misreading it in another
// locale.
SEXP r_string(const std::string& bytes) {
    return Rf_mkCharLenCE(bytes.data(), static_cast<int>(bytes.size()), CE_UTF8);
}

// The low 32 bits, read as signed: 2^32 + 1 is 1 and -2^31 is NA.
int wrap_to_int(std::uint64_t bits) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

int to_int(const json& element) {
    switch (element.type()) {
    case value_t::boolean:
        return *element.get_ptr<const json::boolean_t*>() ? 1 : 0;
    case value_t::number_integer:
        return wrap_to_int(static_cast<std::uint64_t>(*element.get_ptr<const json::number_integer_t*>()));
    case value_t::number_unsigned:
        return wrap_to_int(*element.get_ptr<const json::number_unsigned_t*>());
    default: {
        // Truncation toward zero; like R's as.integer, what no int can hold is NA.
        const double value = *element.get_ptr<const json::number_float_t*>();
        if (!(value > static_cast<double>(INT_MIN) - 1.0 && value < static_cast<double>(INT_MAX) + 1.0)) {
            return NA_INTEGER;
        }
        return static_cast<int>(value);
    }
    }
}

double to_double(const json& element) {
    switch (element.type()) {
    case value_t::number_integer:
        return static_cast<double>(*element.get_ptr<const json::number_integer_t*>());
    case value_t::number_unsigned:
        return static_cast<double>(*element.get_ptr<const json::number_unsigned_t*>());
    default:
        return *element.get_ptr<const json::number_float_t*>();
    }
}

SEXP build(const json& value);

SEXP build_object(const json& value) {
    const auto& members = value.get_ref<const json::object_t&>();
    const R_xlen_t count = static_cast<R_xlen_t>(members.size());
    SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
    R_xlen_t i = 0;
    for (const auto& [name, member] : members) {
        SET_STRING_ELT(names, i, r_string(name));
        SET_VECTOR_ELT(list, i, build(member));
        ++i;
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
}

SEXP build_array(const json& value) {
    const auto& elements = value.get_ref<const json::array_t&>();
    if (elements.empty()) return R_NilValue;
    const R_xlen_t count = static_cast<R_xlen_t>(elements.size());
    SEXP vector = R_NilValue;
    switch (elements.front().type()) {
    case value_t::string:
        vector = PROTECT(Rf_allocVector(STRSXP, count));
        for (R_xlen_t i = 0; i < count; ++i)
            SET_STRING_ELT(vector, i, r_string(*elements[i].get_ptr<const json::string_t*>()));
        break;
    case value_t::boolean: {
        vector = PROTECT(Rf_allocVector(LGLSXP, count));
        int* out = LOGICAL(vector);
        for (R_xlen_t i = 0; i < count; ++i) out[i] = *elements[i].get_ptr<const json::boolean_t*>() ? 1 : 0;
        break;
    }
    case value_t::number_integer:
    case value_t::number_unsigned: {
        vector = PROTECT(Rf_allocVector(INTSXP, count));
        int* out = INTEGER(vector);
        for (R_xlen_t i = 0; i < count; ++i) out[i] = to_int(elements[i]);
        break;
    }
    case value_t::number_float: {
        vector = PROTECT(Rf_allocVector(REALSXP, count));
        double* out = REAL(vector);
        for (R_xlen_t i = 0; i < count; ++i) out[i] = to_double(elements[i]);
        break;
    }
    case value_t::object:
        vector = PROTECT(Rf_allocVector(VECSXP, count));
        for (R_xlen_t i = 0; i < count; ++i) SET_VECTOR_ELT(vector, i, build_object(elements[i]));
        break;
    default:
        return R_NilValue;  // an array led by null
    }
    UNPROTECT(1);
    return vector;
}

SEXP build(const json& value) {
    switch (value.type()) {
    case value_t::object:
        return build_object(value);
    case value_t::array:
        return build_array(value);
    case value_t::string: {
        SEXP text = PROTECT(r_string(*value.get_ptr<const json::string_t*>()));
        SEXP scalar = Rf_ScalarString(text);
        UNPROTECT(1);
        return scalar;
    }
    case value_t::boolean:
        return Rf_ScalarLogical(*value.get_ptr<const json::boolean_t*>() ? 1 : 0);
    case value_t::number_integer:
    case value_t::number_unsigned:
        return Rf_ScalarInteger(to_int(value));
    case value_t::number_float:
        return Rf_ScalarReal(*value.get_ptr<const json::number_float_t*>());
    default:
        return R_NilValue;  // null
    }
}

}  // namespace

SEXP json_to_r(const nlohmann::json& value) {
    check(value, 1);
    return r_unwind_protect([&value] { return build(value); });
}
