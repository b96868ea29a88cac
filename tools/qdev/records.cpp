// qdev record read NAME [--value]: reads standard input as the named record and
// prints it written back compact, or "error: MESSAGE".
// qdev f64|f32 N...: the float forms of the record writer.

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "records/json.h"
#include "records/record.h"
#include "records/segment.h"
#include "tools/qdev/qdev.h"

namespace {

using quorle::Result;
using quorle::records::Json;
using Reader = std::function<Result<std::string>(const std::string& text, bool via_value)>;

template <class T>
Result<std::string> read_as(const std::string& text, bool via_value) {
  namespace r = quorle::records;
  if (via_value) {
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

// NAME reads one record, NAME[] a list of them.
template <class T>
void add(std::map<std::string, Reader>& m, const std::string& name) {
  m[name] = read_as<T>;
  m[name + "[]"] = read_as<std::vector<T>>;
}

std::map<std::string, Reader> catalog() {
  std::map<std::string, Reader> m;
  m["Value"] = read_as<Json>;
  add<quorle::records::StringOrNumber>(m, "StringOrNumber");
  add<quorle::Segment>(m, "Segment");
  add<quorle::WordTimestamp>(m, "WordTimestamp");
  return m;
}

int record(const qdev::Args& args) {
  if (args.size() < 2 || args[0] != "read") {
    std::fprintf(stderr, "usage: qdev record read NAME [--value]\n");
    return 2;
  }
  auto m = catalog();
  auto it = m.find(args[1]);
  if (it == m.end()) {
    std::fprintf(stderr, "unknown record %s; known:", args[1].c_str());
    for (const auto& [name, _] : m) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  bool via_value = args.size() > 2 && args[2] == "--value";
  auto out = it->second(qdev::read_stdin(), via_value);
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

qdev::Subcommand record_cmd("record", "read NAME [--value] < json", record);
qdev::Subcommand f64_cmd("f64", "N...", floats<double>);
qdev::Subcommand f32_cmd("f32", "N...", floats<float>);

}  // namespace
