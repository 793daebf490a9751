// R lists as JSON values: named lists become objects, unnamed ones arrays.
#pragma once

#include <Rinternals.h>

#include <nlohmann/json.hpp>

#include <cstddef>

// Elements of a character vector equal to this are left out of its JSON
// array, so that R code can force a one-element array.
constexpr const char* r_to_json_vec_ignore_marker = "__corvane_vec_ignore_hack__";

// A character string of this class is JSON text: it converts to the value
// the text spells (arrays, objects, null as they are), wherever it stands.
// R code reaches what the list rules cannot say: an empty array, a null
// inside an array, a one-element array of numbers.
constexpr const char* r_to_json_text_class = "corvane_json";

// Deeper lists are refused: the JSON serialiser recurses once per level.
constexpr std::size_t r_to_json_max_depth = 1000;

// `list` must be a generic vector (VECSXP). Reads it only and keeps no
// reference to it. Throws std::runtime_error. R's main thread only.
nlohmann::json r_to_json(SEXP list);

// Whether `value` is a string of the JSON-text class; its value then. A text
// that is no JSON throws the JSON library's parse error.
bool is_r_json_text(SEXP value);
nlohmann::json r_json_text(SEXP value);
