/*
 * Writes a line and its newline in one fwrite, because stdio locks the stream per call and another
 * thread could slip between two.
 */
#include "platform/log_lines.h"

#include <cstdio>
#include <string>

namespace quorle::platform {

namespace {

void write_line(std::FILE* to, std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), to);
  std::fflush(to);
}

}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }
void print_error_line(std::string_view line) { write_line(stderr, line); }

}  // namespace quorle::platform
