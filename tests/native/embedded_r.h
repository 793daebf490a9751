// An embedded R for the native tests, started once by the test main.
#pragma once

#include <Rcpp.h>

#include <string>

namespace embedded_r {

// Parses and evaluates `code` in the global environment; throws
// std::runtime_error with R's message on an error.
SEXP eval(const std::string& code);

}  // namespace embedded_r
