// The state R's parser ends in for a piece of code. Its error messages are
// translated, so only the parser's own status tells code that needs more
// lines from code that can never parse.
#include <Rcpp.h>
#include <R_ext/Parse.h>

#include "kernel/routines.h"

std::string parse_status(SEXP code) {
    if (TYPEOF(code) != STRSXP) throw std::invalid_argument("code must be a character vector");
    ParseStatus status = PARSE_NULL;
    // R_ParseVector reports a syntax error through its status, not by
    // raising one; a failure to allocate still raises, and unwinds through
    // the routine's boundary as any R error does.
    R_ParseVector(code, -1, &status, R_NilValue);
    switch (status) {
        case PARSE_OK:
        case PARSE_NULL: return "complete";
        case PARSE_INCOMPLETE: return "incomplete";
        case PARSE_EOF: return "complete";
        default: return "invalid";
    }
}
