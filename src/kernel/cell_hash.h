// The name front ends give a cell's code: JupyterLab's debugger names a
// cell's source prefix + murmur2(code, seed) + suffix, with the MurmurHash2
// (32 bits) of murmurhash-js, which reads a string's UTF-16 code units and
// keeps the low byte of each. The kernel must name the cell as the front end
// does, or breakpoints and stops would name files the front end never shows.
#pragma once

#include <cstdint>
#include <string>

// `utf8`: the code as UTF-8 (invalid bytes count as U+FFFD).
std::uint32_t cell_hash(const std::string& utf8, std::uint32_t seed);
