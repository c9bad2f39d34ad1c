// The text of kalvo --help.
#pragma once

#include <cstddef>
#include <string>

namespace kalvo_cli {

// The widest line of --help, and the column where the options' descriptions
// start.
constexpr std::size_t help_width = 80;
constexpr std::size_t help_column = 26;

// Every option with what it does, every parameter as an option and as the
// name its parameter strings take, with its values and default, and the exit
// statuses. Laid out as help2man reads it: a usage line, sections whose
// heading ends in ":", entries two spaces in with the description from the
// column.
std::string help_text();

}  // namespace kalvo_cli
