// R's own internal functions, called from the library where the package's R
// code needs them without the cost or the depth of their closures.
//
// The closures (options(), getOption(), sink.number(), format()) spend most
// of their time matching arguments, and each call of one counts against R's
// nesting limit. That matters next to user code: after
// options(expressions = 25) the limit is far below the depth the kernel runs
// at, and the kernel must raise it again without evaluating anything deeper.
// So the internal function is called as R's own apply functions call theirs:
// R_forceAndCall on the function object itself, its arguments constants,
// which adds no evaluation level.
#include <Rcpp.h>

#include "kernel/routines.h"
#include "protocol/r_unwind.h"

namespace {

SEXP symbol(const char* name) { return Rf_install(name); }

// R's internal `name` called on `args` (a pairlist of values that evaluate to
// themselves), R's errors resumed as R errors by the routine boundary once
// the C++ frames are gone.
SEXP call_internal(const char* name, SEXP args) {
    return r_unwind_protect([&]() -> SEXP {
        SEXP call = PROTECT(Rf_lcons(INTERNAL(symbol(name)), args));
        SEXP value = R_forceAndCall(call, Rf_length(args), R_BaseEnv);
        UNPROTECT(1);
        return value;
    });
}

// A value as an argument of a call that evaluates its arguments: anything
// that is not its own value (a call, a symbol) is quoted. Only a user's
// option values can be such, and they are evaluated before any limit
// changes.
SEXP as_argument(SEXP value) {
    switch (TYPEOF(value)) {
    case LANGSXP:
    case SYMSXP:
    case PROMSXP:
    case BCODESXP:
    case DOTSXP:
        return Rf_lang2(R_QuoteSymbol, value);
    default:
        return value;
    }
}

}  // namespace

SEXP base_options(SEXP args) {
    if (TYPEOF(args) != VECSXP) Rcpp::stop("the options must come as a list");
    R_xlen_t n = Rf_xlength(args);
    SEXP names = Rf_getAttrib(args, R_NamesSymbol);
    SEXP call = PROTECT(Rf_allocList(static_cast<int>(n)));
    SEXP cell = call;
    for (R_xlen_t i = 0; i < n; ++i, cell = CDR(cell)) {
        SETCAR(cell, as_argument(VECTOR_ELT(args, i)));
        if (names != R_NilValue && *CHAR(STRING_ELT(names, i)) != '\0') {
            SET_TAG(cell, Rf_installChar(STRING_ELT(names, i)));
        }
    }
    SEXP value = call_internal("options", call);
    UNPROTECT(1);
    return value;
}

SEXP expressions_option() { return Rf_GetOption1(symbol("expressions")); }

SEXP sink_number(bool output) {
    SEXP args = PROTECT(Rf_list1(Rf_ScalarLogical(output)));
    SEXP value = call_internal("sink.number", args);
    UNPROTECT(1);
    return value;
}

// format() of a plain number as format.default() calls it with its defaults:
// no trimming, `digits` (NULL: options(digits)), no minimum width, no
// justification, NA shown, options(OutDec).
SEXP number_text(SEXP value, SEXP digits) {
    SEXP args = PROTECT(Rf_allocList(9));
    SEXP cell = args;
    auto next = [&cell](SEXP x) {
        SETCAR(cell, x);
        cell = CDR(cell);
    };
    next(value);
    next(Rf_ScalarLogical(FALSE));
    next(digits);
    next(Rf_ScalarInteger(0));
    next(R_NilValue);
    next(Rf_ScalarInteger(3));
    next(Rf_ScalarLogical(TRUE));
    next(Rf_ScalarLogical(NA_LOGICAL));
    next(Rf_GetOption1(symbol("OutDec")));
    SEXP text = call_internal("format", args);
    UNPROTECT(1);
    return text;
}
