// JSON text to values and back, several times faster than the JSON library's
// own parser and writer on long strings and numeric arrays (images and data in
// display messages), and otherwise indistinguishable from them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

// parse_json refuses text nested deeper than this: the JSON library copies,
// compares and writes values recursively, one stack frame per level.
constexpr std::size_t json_max_nesting = 10000;

// The same value as nlohmann::json::parse(data, data + size), and on text
// that parser refuses, the same exception: such text, and the rare valid
// shapes the fast path leaves out, are handed to it. Text nested deeper than
// json_max_nesting throws std::runtime_error.
nlohmann::json parse_json(const char* data, std::size_t size);

inline nlohmann::json parse_json(const std::string& text) {
    return parse_json(text.data(), text.size());
}

// The same text as value.dump(-1, ' ', false, error_handler_t::strict):
// compact, sorted keys, raw UTF-8. A string that is not valid UTF-8 raises the
// library's type error for it.
std::string write_json(const nlohmann::json& value);
