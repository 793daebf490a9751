// R lists as JSON values: named lists become objects, unnamed ones arrays.
#pragma once

#include <Rinternals.h>

#include <nlohmann/json.hpp>

#include <cstddef>

// Elements of a character vector equal to this are left out of its JSON
// array, so that R code can force a one-element array.
constexpr const char* r_to_json_vec_ignore_marker = "__corvane_vec_ignore_hack__";

// Deeper lists are refused: the JSON serialiser recurses once per level.
constexpr std::size_t r_to_json_max_depth = 1000;

// `list` must be a generic vector (VECSXP). Reads it only and keeps no
// reference to it. Throws std::runtime_error. R's main thread only.
nlohmann::json r_to_json(SEXP list);
