#pragma once

#include <string_view>

namespace tessil {

// One log line, written with a single write so that lines of concurrent threads never mix.
// The caller's text starts with its bracket tag ("[db] ...").
void log_error_line(std::string_view line);
void log_output_line(std::string_view line);

} // namespace tessil
