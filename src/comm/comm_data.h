// Comm data as R is given it. R's conversion has no form for an array of
// arrays (the widget protocol's buffer_paths, a table of numbers), and a
// request holding one could not reach R at all; in comm data each such
// array arrives instead as a character vector of JSON texts, one per element
// ([["a"],["b",0]] as c('["a"]', '["b",0]')). Everything else is unchanged.
#pragma once

#include <nlohmann/json.hpp>

// Rewrites `data` in place as described.
void comm_data_for_r(nlohmann::json& data);

// The same for the "data" member of a comm request's content, if any.
void comm_content_for_r(nlohmann::json& content);
