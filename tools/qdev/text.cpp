// qdev text ROUTINE ...: runs one transcript text routine on a string (or on
// standard input where noted) and prints the result.

#include <charconv>
#include <cstdio>
#include <map>
#include <string>

#include "records/segment.h"
#include "text/chinese_cleanup.h"
#include "text/chinese_numerals.h"
#include "text/dates.h"
#include "text/number_passes.h"
#include "text/segment_helpers.h"
#include "text/spacing.h"
#include "text/units.h"
#include "tools/qdev/qdev.h"

namespace {

namespace t = quorle::text;
using quorle::Segment;

using TextFn = std::string (*)(const std::string&);

// Runs transcript routines by name. Routines that turn one string into another sit in this table,
// those with other inputs are branches in text(), and a name that neither handles is looked up
// among the routines registered from other files. The lambdas capture nothing, so they convert to
// the plain function pointer TextFn. usage() lists the table by walking it, so a new entry shows
// up by itself, whereas a new branch needs its own usage line.
const std::map<std::string, std::pair<const char*, TextFn>>& string_routines() {
  static const std::map<std::string, std::pair<const char*, TextFn>> m = {
      {"zh-numbers",
       {"Chinese numerals to digits", [](const std::string& s) { return t::convert_chinese_numbers(s); }}},
      {"numeral-value",
       {"the digit form of one numeral run", [](const std::string& s) { return t::chinese_numeral_value(s); }}},
      {"cn2num",
       {"the plain value of a Chinese numeral, or 'none'",
        [](const std::string& s) {
          // A table routine can only return text, so an unreadable numeral prints none and the
          // command still exits with 0.
          auto v = t::read_chinese_numeral(s);
          return v ? std::to_string(*v) : std::string("none");
        }}},
      {"dates",
       {"dates kept intact, other numerals converted", [](const std::string& s) { return t::normalize_dates(s); }}},
      {"zh-dates",
       {"Chinese date phrases with digit fields", [](const std::string& s) { return t::convert_chinese_dates(s); }}},
      {"digit-runs",
       {"runs of Chinese digits digit by digit", [](const std::string& s) { return t::convert_digit_runs(s); }}},
      {"units", {"unit words after numbers as symbols", [](const std::string& s) { return t::normalize_units(s); }}},
      {"normalize",
       {"a segment text through numbers, dates and units",
        [](const std::string& s) {
          // The number pass works on a Segment, so the string is wrapped in one that has only its
          // text set. Units come second because unit words are recognised after numbers, which the
          // first pass may just have converted.
          Segment seg;
          seg.text = s;
          return t::normalize_units(t::normalize_numbers_in_segments(std::move(seg)).text);
        }}},
      {"spacing",
       {"spaces between English and CJK", [](const std::string& s) { return t::collapse_spaces_between_cjk(s); }}},
      {"trim-word",
       {"trimmed to letters, numbers and % , .",
        [](const std::string& s) { return std::string(t::trim_to_word_chars(s)); }}},
  };
  return m;
}

void usage() {
  std::fprintf(stderr, "usage: qdev text ROUTINE TEXT\n");
  // The width of 14 keeps the descriptions aligned; the longest name now, numeral-value, has 13
  // characters.
  for (const auto& [name, r] : string_routines()) std::fprintf(stderr, "  %-14s %s\n", name.c_str(), r.first);
  std::fprintf(stderr,
               "  clean TEXT [LANG]   recogniser clean-up (LANG defaults to zh)\n"
               "  is-chinese LANG     the Chinese language test\n"
               "  segment < JSON      number normalisation of one Segment (text and words)\n"
               "  segment-spacing < JSON   spacing of a Segment list\n"
               "  srt-lines [N] < SRT the first N (20) text lines of an SRT text\n");
  qdev::print_text_routines();
}

int text(const qdev::Args& args) {
  if (args.empty()) {
    usage();
    return 2;
  }
  const std::string& routine = args[0];
  // The table is tried first, so its names hide registered routines of the same name. Only args[1]
  // is used, which means a text with spaces must be quoted in the shell.
  if (auto it = string_routines().find(routine); it != string_routines().end()) {
    if (args.size() < 2) {
      usage();
      return 2;
    }
    std::printf("%s\n", it->second.second(args[1]).c_str());
    return 0;
  }
  // With the text missing, this test fails and control runs on to the registered routines, then to
  // the usage message and exit code 2. The is-chinese branch behaves the same way.
  if (routine == "clean" && args.size() >= 2) {
    std::printf("%s\n", t::clean_chinese_transcript_text(args[1], args.size() > 2 ? args[2] : "zh").c_str());
    return 0;
  }
  if (routine == "is-chinese" && args.size() >= 2) {
    std::printf("%s\n", t::is_chinese_language(args[1]) ? "true" : "false");
    return 0;
  }
  if (routine == "segment") {
    auto seg = quorle::records::from_text<Segment>(qdev::read_stdin());
    if (!seg) {
      std::printf("error: %s\n", seg.error().c_str());
      return 1;
    }
    // The segment is moved out of the result, so seg must not be read after this call.
    std::printf("%s\n", quorle::records::to_text(t::normalize_numbers_in_segments(std::move(*seg))).c_str());
    return 0;
  }
  if (routine == "segment-spacing") {
    auto segs = quorle::records::from_text<std::vector<Segment>>(qdev::read_stdin());
    if (!segs) {
      std::printf("error: %s\n", segs.error().c_str());
      return 1;
    }
    std::printf("%s\n", quorle::records::to_text(t::format_segments_spacing(std::move(*segs))).c_str());
    return 0;
  }
  if (routine == "srt-lines") {
    std::size_t n = 20;
    if (args.size() > 1) {
      // The count is checked before standard input is read. Since n is unsigned, -3 is rejected,
      // and so are 5x and a number too large for the type.
      auto r = std::from_chars(args[1].data(), args[1].data() + args[1].size(), n);
      if (r.ec != std::errc() || r.ptr != args[1].data() + args[1].size()) {
        usage();
        return 2;
      }
    }
    // The input stays in a named variable for the whole loop, since the lines are printed by
    // pointer and length and may point into it.
    const std::string srt = qdev::read_stdin();
    for (auto line : t::srt_text_lines(srt, n)) std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    return 0;
  }
  // The routine's own name is dropped, so with `qdev text NAME a b` it receives a and b as
  // arguments 0 and 1. Its return value becomes the exit code unchanged.
  if (auto run = qdev::find_text_routine(routine)) return run(qdev::Args(args.begin() + 1, args.end()));
  usage();
  return 2;
}

qdev::Subcommand text_cmd("text", "ROUTINE TEXT (qdev text for the list)", text);

}  // namespace
