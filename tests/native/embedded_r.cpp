/*
 * Starts one R in the test process, runs the GoogleTest suite and returns its result after ending
 * R. eval() is the way into that R: it parses a string and evaluates its expressions in turn. R
 * must be running first, which main ensures before loading Rcpp.
 */
#include "embedded_r.h"

#include <R_ext/Parse.h>
#include <Rembedded.h>
#define CSTACK_DEFNS
#include <Rinterface.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "kernel/console.h"

namespace embedded_r {

SEXP eval(const std::string& code) {
    SEXP text = PROTECT(Rf_mkString(code.c_str()));
    ParseStatus status;
    SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
    if (status != PARSE_OK) {
        // A C++ throw does not rewind R's protection stack, so each exit balances it by hand.
        UNPROTECT(2);
        throw std::runtime_error("cannot parse: " + code);
    }
    // The last expression's value wins: "1; 2" yields 2, and code without expressions yields
    // R_NilValue.
    SEXP result = R_NilValue;
    for (R_xlen_t i = 0; i < Rf_xlength(exprs); ++i) {
        int error = 0;
        // R_tryEval catches the R error and sets the flag, so no longjmp crosses this frame.
        result = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &error);
        if (error) {
            UNPROTECT(2);
            throw std::runtime_error("R error evaluating: " + code);
        }
    }
    UNPROTECT(2);
    return result;
}

}  // namespace embedded_r

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* r_argv[] = {"R", "--vanilla", "--silent", "--no-save"};
    Rf_initEmbeddedR(4, const_cast<char**>(r_argv));
    // Threads other than R's own make R's stack checks meaningless.
    R_CStackLimit = static_cast<uintptr_t>(-1);
    console::mark_main_thread();
    // Rcpp's helpers are reached through its registered callables.
    embedded_r::eval("suppressMessages(library(Rcpp))");
    int rc = RUN_ALL_TESTS();
    Rf_endEmbeddedR(0);
    return rc;
}
