// The words the program writes about the filter's parameters and presets,
// in --help and in its messages, made from the one parameter table
// (core/param_table.h, which the program compiles in itself).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/param_table.h"

namespace kalvo_cli {

// The values a parameter takes: "0 to 31", "8 to 16, or -1", "a real
// number", "true or false".
std::string range_text(const kalvo::param_info& p);

// The library's default of the parameter, as a value of its kind ("15",
// "true", "1").
std::string default_text(const kalvo::param_info& p);

// The parameter-string names, in the table's order, separated by ", ".
std::string parameter_names();

// The preset names, in the table's order, separated by ", ".
std::string preset_names();

// The preset called `name` (ASCII case ignored), or null.
const kalvo::preset_entry* find_preset(std::string_view name);

// The first of `candidates` nearest to `word` (ASCII case ignored), when it
// is a slip or two of the keys away (a letter wrong, missing, added or two
// swapped, about one in three at the most); null when none is that near.
const char* nearest_word(std::string_view word, const std::vector<const char*>& candidates);

}  // namespace kalvo_cli
