#include "protocol/json_to_r.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using json = nlohmann::json;
using value_t = json::value_t;

// Unprotects on every exit, exceptions included. A longjmp out of R's
// allocator skips it, but R then resets its protection stack itself.
class Protected {
public:
    explicit Protected(SEXP object) : _object(PROTECT(object)) {}
    ~Protected() { UNPROTECT(1); }
    Protected(const Protected&) = delete;
    Protected& operator=(const Protected&) = delete;
    operator SEXP() const { return _object; }

private:
    SEXP _object;
};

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

// Jupyter text is UTF-8; the mark keeps R from misreading it in another
// locale. R stops at a zero byte, so an escaped U+0000 ends the string.
SEXP r_string(const std::string& bytes) {
    const void* zero = std::memchr(bytes.data(), 0, bytes.size());
    const std::size_t length =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes.data()) : bytes.size();
    if (length > static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error("string too long for R: " + std::to_string(length) + " bytes");
    }
    return Rf_mkCharLenCE(bytes.data(), static_cast<int>(length), CE_UTF8);
}

// The low 32 bits, read as signed: 2^32 + 1 is 1 and -2^31 is NA.
int wrap_to_int(std::uint64_t bits) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

int to_int(const json& element) {
    switch (element.type()) {
    case value_t::boolean:
        return element.get_ref<const json::boolean_t&>() ? 1 : 0;
    case value_t::number_integer:
        return wrap_to_int(static_cast<std::uint64_t>(element.get_ref<const json::number_integer_t&>()));
    case value_t::number_unsigned:
        return wrap_to_int(element.get_ref<const json::number_unsigned_t&>());
    case value_t::number_float: {
        // Truncation toward zero; like R's as.integer, what no int can hold is NA.
        const double value = element.get_ref<const json::number_float_t&>();
        if (!(value > static_cast<double>(INT_MIN) - 1.0 && value < static_cast<double>(INT_MAX) + 1.0)) {
            return NA_INTEGER;
        }
        return static_cast<int>(value);
    }
    default:
        wrong_element("number", element);
    }
}

double to_double(const json& element) {
    switch (element.type()) {
    case value_t::number_integer:
        return static_cast<double>(element.get_ref<const json::number_integer_t&>());
    case value_t::number_unsigned:
        return static_cast<double>(element.get_ref<const json::number_unsigned_t&>());
    case value_t::number_float:
        return element.get_ref<const json::number_float_t&>();
    default:
        wrong_element("number", element);
    }
}

SEXP convert(const json& value, std::size_t depth);

void check_depth(std::size_t depth) {
    if (depth > json_to_r_max_depth) {
        throw std::runtime_error("JSON value nested deeper than " +
                                 std::to_string(json_to_r_max_depth) + " levels");
    }
}

SEXP object_to_list(const json& value, std::size_t depth) {
    check_depth(depth);
    const auto& members = value.get_ref<const json::object_t&>();
    const R_xlen_t count = static_cast<R_xlen_t>(members.size());
    Protected list(Rf_allocVector(VECSXP, count));
    Protected names(Rf_allocVector(STRSXP, count));
    R_xlen_t i = 0;
    for (const auto& [name, member] : members) {
        SET_STRING_ELT(names, i, r_string(name));
        SET_VECTOR_ELT(list, i, convert(member, depth + 1));
        ++i;
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    return list;
}

// Comm data and similar content carry arrays of objects; they become unnamed
// lists of named lists.
SEXP objects_to_list(const json::array_t& elements, std::size_t depth) {
    Protected list(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(elements.size())));
    R_xlen_t i = 0;
    for (const json& element : elements) {
        if (!element.is_object()) {
            wrong_element("object", element);
        }
        SET_VECTOR_ELT(list, i++, object_to_list(element, depth + 1));
    }
    return list;
}

// The first element's kind decides the vector type for the whole array.
SEXP array_to_vector(const json& value, std::size_t depth) {
    check_depth(depth);
    const auto& elements = value.get_ref<const json::array_t&>();
    if (elements.empty()) {
        return R_NilValue;
    }
    const R_xlen_t count = static_cast<R_xlen_t>(elements.size());
    switch (elements.front().type()) {
    case value_t::null:
        return R_NilValue;
    case value_t::string: {
        Protected vector(Rf_allocVector(STRSXP, count));
        for (R_xlen_t i = 0; i < count; ++i) {
            const auto* text = elements[i].get_ptr<const json::string_t*>();
            if (text == nullptr) {
                wrong_element("string", elements[i]);
            }
            SET_STRING_ELT(vector, i, r_string(*text));
        }
        return vector;
    }
    case value_t::boolean: {
        Protected vector(Rf_allocVector(LGLSXP, count));
        int* out = LOGICAL(vector);
        for (R_xlen_t i = 0; i < count; ++i) {
            const auto* flag = elements[i].get_ptr<const json::boolean_t*>();
            if (flag == nullptr) {
                wrong_element("boolean", elements[i]);
            }
            out[i] = *flag ? 1 : 0;
        }
        return vector;
    }
    case value_t::number_integer:
    case value_t::number_unsigned: {
        Protected vector(Rf_allocVector(INTSXP, count));
        int* out = INTEGER(vector);
        for (R_xlen_t i = 0; i < count; ++i) {
            out[i] = to_int(elements[i]);
        }
        return vector;
    }
    case value_t::number_float: {
        Protected vector(Rf_allocVector(REALSXP, count));
        double* out = REAL(vector);
        for (R_xlen_t i = 0; i < count; ++i) {
            out[i] = to_double(elements[i]);
        }
        return vector;
    }
    case value_t::object:
        return objects_to_list(elements, depth);
    default:
        unhandled_kind(elements.front().type());
    }
}

SEXP convert(const json& value, std::size_t depth) {
    switch (value.type()) {
    case value_t::null:
        return R_NilValue;
    case value_t::object:
        return object_to_list(value, depth);
    case value_t::array:
        return array_to_vector(value, depth);
    case value_t::string: {
        Protected text(r_string(value.get_ref<const json::string_t&>()));
        return Rf_ScalarString(text);
    }
    case value_t::boolean:
        return Rf_ScalarLogical(value.get_ref<const json::boolean_t&>() ? 1 : 0);
    case value_t::number_integer:
    case value_t::number_unsigned:
        return Rf_ScalarInteger(to_int(value));
    case value_t::number_float:
        return Rf_ScalarReal(value.get_ref<const json::number_float_t&>());
    default:
        unhandled_kind(value.type());
    }
}

}  // namespace

SEXP json_to_r(const nlohmann::json& value) {
    return convert(value, 1);
}
