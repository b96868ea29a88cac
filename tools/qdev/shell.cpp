// qdev shell HELPER ...: the shell's small helpers on input from the command
// line or standard input, one result a line (JSON where the result is JSON).
//
//   qdev shell srt-lines < file.srt           non-empty trimmed lines
//   qdev shell manuscript-lines < script.txt  one cleaned line per line
//   qdev shell bilingual-merge SRC TOP BOTTOM three JSON arrays of segments
//   qdev shell content-parts JSON             texts of a reply's content parts
//   qdev shell path-except PATH FOLDER        PATH entries without the launcher folder
//   qdev shell app-bundle DIR                 the first application bundle in DIR
//   qdev shell segment-copy < segments.json   subtitle segments of a transcription result
//   qdev shell sanitize NAME                  a file name with the forbidden characters replaced

#include <cstdio>
#include <string>

#include "platform/path_helpers.h"
#include "records/segment_copy.h"
#include "text/bilingual_merge.h"
#include "text/content_parts.h"
#include "text/line_filters.h"
#include "tools/qdev/qdev.h"

namespace {

namespace t = quorle::text;
using quorle::json::Json;

void line(const std::string& s) { std::printf("%s\n", s.c_str()); }

std::optional<Json> json_arg(const std::string& text) {
  auto v = quorle::json::parse(text);
  if (!v) {
    std::fprintf(stderr, "not JSON: %s\n", v.error().c_str());
    return std::nullopt;
  }
  return *v;
}

int usage() {
  std::fprintf(stderr,
               "usage: qdev shell srt-lines | manuscript-lines | segment-copy  (input on stdin)\n"
               "       qdev shell bilingual-merge SRC TOP BOTTOM | content-parts JSON | path-except PATH FOLDER |\n"
               "                  app-bundle DIR | sanitize NAME\n");
  return 2;
}

int shell(const qdev::Args& a) {
  if (a.empty()) return usage();
  const std::string& what = a[0];
  if (what == "srt-lines" && a.size() == 1) {
    std::string in = qdev::read_stdin();
    for (auto l : t::srt_content_lines(in)) line(std::string(l));
    return 0;
  }
  if (what == "manuscript-lines" && a.size() == 1) {
    std::string in = qdev::read_stdin();
    for (const auto& l : t::manuscript_text_lines(in)) line(quorle::json::dump(Json(l)));
    return 0;
  }
  if (what == "bilingual-merge" && a.size() == 4) {
    auto src = json_arg(a[1]), top = json_arg(a[2]), bottom = json_arg(a[3]);
    if (!src || !top || !bottom || !src->is_array() || !top->is_array() || !bottom->is_array()) return 2;
    auto merged = t::merge_bilingual_segment_texts(src->get<std::vector<Json>>(), top->get<std::vector<Json>>(),
                                                   bottom->get<std::vector<Json>>());
    line(quorle::json::dump(Json(merged)));
    return 0;
  }
  if (what == "content-parts" && a.size() == 2) {
    auto parts = json_arg(a[1]);
    if (!parts) return 2;
    std::size_t pos = 0;
    while (auto text = t::next_content_part_text(*parts, pos)) line(quorle::json::dump(Json(*text)));
    return 0;
  }
  if (what == "path-except" && a.size() == 3) {
    for (const auto& e : quorle::platform::path_entries_except(a[1], quorle::platform::cli_tool_path_key(a[2])))
      line(e);
    return 0;
  }
  if (what == "app-bundle" && a.size() == 2) {
    auto found = quorle::platform::find_app_bundle(a[1]);
    line(found ? found->string() : "(none)");
    return 0;
  }
  if (what == "segment-copy" && a.size() == 1) {
    auto segments = quorle::records::from_text<std::vector<quorle::Segment>>(qdev::read_stdin());
    if (!segments) {
      std::fprintf(stderr, "%s\n", segments.error().c_str());
      return 1;
    }
    line(quorle::json::dump(quorle::records::to_value(quorle::cli_segment_copy(*segments))));
    return 0;
  }
  if (what == "sanitize" && a.size() == 2) {
    line(quorle::platform::sanitize_file_name(a[1]));
    return 0;
  }
  return usage();
}

qdev::Subcommand shell_cmd(
    "shell",
    "srt-lines|manuscript-lines|bilingual-merge|content-parts|path-except|app-bundle|segment-copy|sanitize ...", shell);

}  // namespace
