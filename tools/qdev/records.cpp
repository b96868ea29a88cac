// qdev record read NAME [--value] [--shape N]: reads standard input as the named
// record and prints it written back compact, or "error: MESSAGE".
// qdev f64|f32 N...: the float forms of the record writer.

#include <charconv>
#include <cstdio>
#include <map>
#include <string>

#include "records/segment.h"
#include "tools/qdev/qdev.h"

namespace qdev {
namespace {
// Keeps one table from record names to reader functions and drives it from standard input; a
// separate pair of subcommands prints numbers the way the record writer does. RecordEntry objects
// fill the table during static initialization, and record() later looks a name up, passes the
// reader the whole input with the options, and prints what comes back. The table is a
// function-local static, so it exists as soon as the first entry needs it, whichever source file
// is initialized first.
std::map<std::string, RecordReader>& readers() {
  static std::map<std::string, RecordReader> m;
  return m;
}
}  // namespace

// A second entry with the same name replaces the first without a message, so names must be unique
// across all source files that register records.
RecordEntry::RecordEntry(const char* name, RecordReader read) { readers()[name] = read; }

}  // namespace qdev

namespace {

using quorle::records::Json;
using quorle::records::StringOrNumber;
using quorle::Segment;
using quorle::WordTimestamp;

QDEV_RECORD(Value, Json);
QDEV_RECORD(StringOrNumber, StringOrNumber);
QDEV_RECORD(Segment, Segment);
QDEV_RECORD(WordTimestamp, WordTimestamp);

int record(const qdev::Args& args) {
  if (args.size() < 2 || args[0] != "read") {
    std::fprintf(stderr, "usage: qdev record read NAME [--value] [--shape N]\n");
    return 2;
  }
  auto& m = qdev::readers();
  auto it = m.find(args[1]);
  if (it == m.end()) {
    std::fprintf(stderr, "unknown record %s; known:", args[1].c_str());
    for (const auto& [name, _] : m) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  qdev::RecordOptions opts;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--value") {
      opts.via_value = true;
    } else if (args[i] == "--shape" && i + 1 < args.size()) {
      opts.shape = args[++i];
    }
  }
  auto out = it->second(qdev::read_stdin(), opts);
  if (!out) {
    std::printf("error: %s\n", out.error().c_str());
    return 1;
  }
  std::printf("%s\n", out->c_str());
  return 0;
}

template <class F>
int floats(const qdev::Args& args) {
  std::string line;
  for (const auto& a : args) {
    F v{};
    auto r = std::from_chars(a.data(), a.data() + a.size(), v);
    // The whole argument has to be consumed: 1.5 passes, while 1.5x stops at the x and returns 2
    // before any number is printed.
    if (r.ec != std::errc() || r.ptr != a.data() + a.size()) {
      std::fprintf(stderr, "not a number: %s\n", a.c_str());
      return 2;
    }
    if (!line.empty()) line += ' ';
    if constexpr (std::is_same_v<F, float>) {
      line += quorle::json::format_f32(v);
    } else {
      line += quorle::json::format_f64(v);
    }
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

qdev::Subcommand record_cmd("record", "read NAME [--value] [--shape N] < json", record);
qdev::Subcommand f64_cmd("f64", "N...", floats<double>);
qdev::Subcommand f32_cmd("f32", "N...", floats<float>);

}  // namespace
