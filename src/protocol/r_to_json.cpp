#include "protocol/r_to_json.h"

#include <R_ext/Memory.h>
#include <langinfo.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "protocol/r_unwind.h"

namespace {

using json = nlohmann::json;

const std::size_t marker_length = std::strlen(r_to_json_vec_ignore_marker);

[[noreturn]] void incompatible(SEXP object) {
    throw std::runtime_error("incompatible SEXP encountered: " + std::to_string(TYPEOF(object)));
}

bool ascii(const char* bytes, std::size_t length) {
    unsigned char high = 0;
    for (std::size_t i = 0; i < length; ++i) high |= static_cast<unsigned char>(bytes[i]);
    return high < 0x80;
}

// Unmarked strings in a UTF-8 session are UTF-8 already, and in the C locale
// the likeliest reading of their high bytes is UTF-8 too.
bool native_needs_translation() {
    const char* codeset = nl_langinfo(CODESET);
    return std::strcmp(codeset, "UTF-8") != 0 && std::strcmp(codeset, "ANSI_X3.4-1968") != 0 &&
           std::strcmp(codeset, "US-ASCII") != 0;
}

// Behind an ALTREP vector's accessors may run R code (a package's class that
// computes or fetches its elements), and R code can fail; such reads are
// unwind-protected. Plain vectors are read directly, which cannot fail.
template <class Read>
auto read_vector(SEXP vector, Read read) -> decltype(read()) {
    if (!ALTREP(vector)) return read();
    return r_unwind_protect(read);
}

R_xlen_t length_of(SEXP vector) {
    return read_vector(vector, [vector] { return XLENGTH(vector); });
}

SEXP string_at(SEXP vector, R_xlen_t i) {
    return read_vector(vector, [vector, i] { return STRING_ELT(vector, i); });
}

SEXP element_at(SEXP list, R_xlen_t i) {
    return read_vector(list, [list, i] { return VECTOR_ELT(list, i); });
}

// Strings are copied byte for byte (bytes that are not UTF-8 then fail at
// serialisation), except latin1 ones and native ones of a non-UTF-8 locale:
// those are translated, so that a reply built from them can still be sent.
std::string utf8_bytes(SEXP string) {
    const char* bytes = CHAR(string);
    const std::size_t length = static_cast<std::size_t>(LENGTH(string));
    const cetype_t encoding = Rf_getCharCE(string);
    const bool translate =
        encoding == CE_LATIN1 ||
        (encoding == CE_NATIVE && !ascii(bytes, length) && native_needs_translation());
    if (!translate) {
        return std::string(bytes, length);
    }
    // The translation allocates from R, which may fail.
    const void* vmax = vmaxget();
    const char* text = r_unwind_protect([string] { return Rf_translateCharUTF8(string); });
    std::string translated(text);
    vmaxset(vmax);
    return translated;
}

bool is_marker(SEXP string) {
    return static_cast<std::size_t>(LENGTH(string)) == marker_length &&
           std::memcmp(CHAR(string), r_to_json_vec_ignore_marker, marker_length) == 0;
}

// Length 1 is a scalar, any other length an array. ALTREP vectors without a
// data pointer (compact sequences, say) are read a region at a time, which
// does not expand them.
template <typename T, typename Region, typename Make>
json atomic(SEXP vector, Region region, Make make) {
    const R_xlen_t count = length_of(vector);
    const T* data = static_cast<const T*>(
        read_vector(vector, [vector] { return DATAPTR_OR_NULL(vector); }));
    T buffer[512];
    R_xlen_t buffered_from = 0, buffered = 0;
    auto at = [&](R_xlen_t i) {
        if (data != nullptr) return data[i];
        if (i >= buffered_from + buffered) {
            buffered_from = i;
            buffered = r_unwind_protect([&] {
                return region(vector, i, static_cast<R_xlen_t>(sizeof buffer / sizeof *buffer),
                              buffer);
            });
        }
        return buffer[i - buffered_from];
    };
    if (count == 1) {
        return make(at(0));
    }
    json array = json::array();
    auto& out = array.get_ref<json::array_t&>();
    out.reserve(static_cast<std::size_t>(count));
    for (R_xlen_t i = 0; i < count; ++i) {
        out.emplace_back(make(at(i)));
    }
    return array;
}

json strings(SEXP vector) {
    const R_xlen_t count = length_of(vector);
    if (count == 1) {
        return utf8_bytes(string_at(vector, 0));
    }
    json array = json::array();
    auto& out = array.get_ref<json::array_t&>();
    out.reserve(static_cast<std::size_t>(count));
    for (R_xlen_t i = 0; i < count; ++i) {
        SEXP string = string_at(vector, i);
        if (!is_marker(string)) {
            out.emplace_back(utf8_bytes(string));
        }
    }
    return array;
}

json list_to_json(SEXP list, std::size_t depth);

json element_to_json(SEXP element, std::size_t depth) {
    // Only objects (a class attribute) can be JSON text: plain vectors, the
    // common case, pay one bit test.
    if (OBJECT(element) && is_r_json_text(element)) {
        return r_json_text(element);
    }
    switch (TYPEOF(element)) {
    case NILSXP:
        return nullptr;
    case LGLSXP:
        // NA is stored as a non-zero integer and so reads as true.
        return atomic<int>(element, LOGICAL_GET_REGION, [](int v) { return json(v != 0); });
    case INTSXP:
        return atomic<int>(element, INTEGER_GET_REGION,
                           [](int v) { return json(static_cast<std::int64_t>(v)); });
    case REALSXP:
        return atomic<double>(element, REAL_GET_REGION, [](double v) { return json(v); });
    case STRSXP:
        return strings(element);
    case VECSXP:
        return list_to_json(element, depth + 1);
    default:
        incompatible(element);
    }
}

json list_to_json(SEXP list, std::size_t depth) {
    if (depth > r_to_json_max_depth) {
        throw std::runtime_error("R list nested deeper than " +
                                 std::to_string(r_to_json_max_depth) + " levels");
    }
    const R_xlen_t count = length_of(list);
    if (count == 0) {
        return json::object();
    }
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (names == R_NilValue) {
        json array = json::array();
        auto& out = array.get_ref<json::array_t&>();
        out.reserve(static_cast<std::size_t>(count));
        for (R_xlen_t i = 0; i < count; ++i) {
            out.push_back(element_to_json(element_at(list, i), depth));
        }
        return array;
    }
    if (TYPEOF(names) != STRSXP) {
        incompatible(names);
    }
    // Names made from numbers are often a deferred ALTREP string vector.
    const R_xlen_t named = length_of(names);
    json object = json::object();
    auto& members = object.get_ref<json::object_t&>();
    for (R_xlen_t i = 0; i < count; ++i) {
        std::string key = i < named ? utf8_bytes(string_at(names, i)) : std::string();
        // A repeated name replaces the earlier member.
        members[std::move(key)] = element_to_json(element_at(list, i), depth);
    }
    return object;
}

}  // namespace

bool is_r_json_text(SEXP value) {
    return TYPEOF(value) == STRSXP && Rf_inherits(value, r_to_json_text_class);
}

nlohmann::json r_json_text(SEXP value) {
    if (length_of(value) != 1) {
        throw std::runtime_error(std::string("JSON text (class ") + r_to_json_text_class +
                                 ") must be one string");
    }
    SEXP text = string_at(value, 0);
    if (text == NA_STRING) {
        throw std::runtime_error(std::string("JSON text (class ") + r_to_json_text_class +
                                 ") must not be NA");
    }
    // As deep as a list may be: the serialiser recurses once per level.
    return json::parse(utf8_bytes(text), [](int depth, json::parse_event_t, json&) {
        if (static_cast<std::size_t>(depth) > r_to_json_max_depth) {
            throw std::runtime_error("JSON text nested deeper than " +
                                     std::to_string(r_to_json_max_depth) + " levels");
        }
        return true;
    });
}

nlohmann::json r_to_json(SEXP list) {
    if (TYPEOF(list) != VECSXP) {
        incompatible(list);
    }
    return list_to_json(list, 1);
}
