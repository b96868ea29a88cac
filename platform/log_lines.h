#pragma once
// Plain log lines. Each is written in one piece and flushed, so lines from
// threads running side by side never interleave.

#include <string_view>

namespace quorle::platform {

void print_line(std::string_view line);        // standard output
void print_error_line(std::string_view line);  // standard error

}  // namespace quorle::platform
