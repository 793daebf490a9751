// R connections owned by the library: R's sinks point at them, so whatever R
// prints enters the output path in R's order (see output_path.h).
//
// R's connection header names two members with C++ keywords; it is
// included last, with those names spelled otherwise, and nothing of it
// leaves this file.
#include "kernel/output_connection.h"

#include <Rinternals.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "kernel/output_path.h"

#define class class_name_
#define private private_data_
#include <R_ext/Connections.h>
#undef class
#undef private

#if R_CONNECTIONS_VERSION != 1
#error "R's connection interface changed: the output connections need a look"
#endif

namespace {

struct Target {
    int stream;
    int fd;  // where the text goes when no output path is active
    int (*r_vfprintf)(Rconnection, const char*, va_list);  // R's own, for re-encoding
};

void put(const Target& target, const char* data, std::size_t bytes) {
    if (output::write_active(target.stream, data, bytes)) return;
    while (bytes > 0) {
        const ssize_t n = ::write(target.fd, data, bytes);
        if (n <= 0) break;
        data += n;
        bytes -= static_cast<std::size_t>(n);
    }
}

size_t write_text(const void* data, size_t size, size_t count, Rconnection con) {
    put(*static_cast<const Target*>(con->private_data_), static_cast<const char*>(data),
        size * count);
    return count;
}

// Everything R prints comes through here. R's generic version formats into
// a small buffer, and again into a large one when the text does not fit: a
// long cat() was formatted twice, most of the time spent discarding. Plain
// strings, which are most of what cat() and print() write, need no
// formatting at all.
int print_text(Rconnection con, const char* format, va_list args) {
    const auto& target = *static_cast<const Target*>(con->private_data_);
    if (con->outconv) return target.r_vfprintf(con, format, args);
    if (std::strcmp(format, "%s") == 0) {
        const char* text = va_arg(args, const char*);
        const std::size_t size = std::strlen(text);
        put(target, text, size);
        return static_cast<int>(size);
    }
    char small[4096];
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(small, sizeof small, format, args);
    if (size < 0) {
        va_end(again);
        return size;
    }
    if (static_cast<std::size_t>(size) < sizeof small) {
        put(target, small, static_cast<std::size_t>(size));
    } else {
        std::string large(static_cast<std::size_t>(size) + 1, '\0');
        std::vsnprintf(&large[0], large.size(), format, again);
        put(target, large.data(), static_cast<std::size_t>(size));
    }
    va_end(again);
    return size;
}

int flush_text(Rconnection) { return 0; }

void close_connection(Rconnection con) { con->isopen = FALSE; }

void destroy_connection(Rconnection con) {
    delete static_cast<Target*>(con->private_data_);
    con->private_data_ = nullptr;
}

SEXP new_connection(const char* description, int stream) {
    Rconnection con = nullptr;
    SEXP result = PROTECT(R_new_custom_connection(description, "w", "corvane_output", &con));
    con->private_data_ =
        new Target{stream, stream == publication_order::err ? 2 : 1, con->vfprintf};
    con->isopen = TRUE;
    con->canwrite = TRUE;
    con->canread = FALSE;
    con->canseek = FALSE;
    con->text = TRUE;
    con->blocking = TRUE;
    con->write = write_text;
    con->vfprintf = print_text;
    con->fflush = flush_text;
    con->close = close_connection;
    con->destroy = destroy_connection;
    UNPROTECT(1);
    return result;
}

}  // namespace

SEXP new_output_connections() {
    SEXP out = PROTECT(new_connection("corvane stdout", publication_order::out));
    SEXP err = PROTECT(new_connection("corvane stderr", publication_order::err));
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, out);
    SET_VECTOR_ELT(result, 1, err);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("out"));
    SET_STRING_ELT(names, 1, Rf_mkChar("err"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(4);
    return result;
}
