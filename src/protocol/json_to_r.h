// JSON values as R objects: objects become named lists, arrays atomic vectors.
#pragma once

#include <Rinternals.h>

#include <nlohmann/json.hpp>

#include <cstddef>

// Deeper values are refused rather than risking the C stack of R's thread.
constexpr std::size_t json_to_r_max_depth = 1000;

// Returns a new, unprotected R object. Throws std::runtime_error or the JSON
// library's type_error before any R object is made; an R error while the
// objects are made (memory exhausted) arrives as Rcpp::LongjumpException,
// what was built left to R's garbage collector. R's main thread only.
SEXP json_to_r(const nlohmann::json& value);
