#pragma once
// qdev's subcommand table. Each source file registers its subcommands with a
// static `Subcommand` object, so adding one never touches another file.

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/record.h"

namespace qdev {

using Args = std::vector<std::string>;
using Run = int (*)(const Args& args);

struct Subcommand {
  Subcommand(const char* name, const char* usage, Run run);
};

// `qdev text NAME ...` routines registered from other files; `qdev text`
// tries these after its own.
struct TextRoutine {
  TextRoutine(const char* name, const char* usage, Run run);
};
// The routine named `name`, or null.
Run find_text_routine(const std::string& name);
// Prints the usage lines of the registered routines.
void print_text_routines();

// A whole decimal integer, or false.
inline bool parse_int(const std::string& s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// n samples of a 440 Hz tone at 16 kHz, amplitude 0.5: the engine routines' stand-in audio.
inline std::vector<float> tone(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  return pcm;
}

// Reads all of standard input.
std::string read_stdin();

// Any audio file the engine decodes, as 16 kHz mono; false after a line on stderr.
bool load_audio(const std::string& path, std::vector<float>& pcm);

// `qdev record read NAME [--value] [--shape N]` finds its readers here. A reader
// takes the input text and whether to parse it into a value first, and gives the
// record written back compact or the read error.
struct RecordOptions {
  bool via_value = false;
  std::string shape;  // for records read in one of several shapes
};
using RecordReader = quorle::Result<std::string> (*)(const std::string& text, const RecordOptions& opts);

struct RecordEntry {
  RecordEntry(const char* name, RecordReader read);
};

// The usual reader: T from text, or from a parsed value.
template <class T>
quorle::Result<std::string> read_record(const std::string& text, const RecordOptions& opts) {
  namespace r = quorle::records;
  if (opts.via_value) {
    auto v = quorle::json::parse(text);
    if (!v) return quorle::fail(v.error());
    auto rec = r::from_value<T>(*v);
    if (!rec) return quorle::fail(rec.error());
    return r::to_text(*rec);
  }
  auto rec = r::from_text<T>(text);
  if (!rec) return quorle::fail(rec.error());
  return r::to_text(*rec);
}

// Registers NAME (one record) and NAME[] (a list of them).
#define QDEV_RECORD(NAME, TYPE)                                                   \
  static ::qdev::RecordEntry qdev_record_##NAME(#NAME, ::qdev::read_record<TYPE>); \
  static ::qdev::RecordEntry qdev_record_list_##NAME(#NAME "[]", ::qdev::read_record<std::vector<TYPE>>)

}  // namespace qdev
