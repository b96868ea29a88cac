#pragma once
// The subtitle-line and front-end segment shapes that the text commands take
// and give back, with the fields those commands use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"
#include "records/segment.h"

namespace quorle::text {

// A subtitle word in its four-key form.
struct LineWord {
  std::optional<std::string> text;
  std::optional<std::string> word;
  double start = 0;
  double end = 0;
  bool operator==(const LineWord&) const = default;
};

// One subtitle line with its number.
struct SubtitleLine {
  std::uint64_t id = 0;
  std::string text;
  double start = 0;
  double end = 0;
  std::vector<LineWord> words;
  bool operator==(const SubtitleLine&) const = default;
};

// The page's word and segment.
struct PageWord {
  std::optional<std::string> text;
  std::optional<std::string> word;
  double start = 0;
  double end = 0;
  std::optional<std::string> punctuation;
  bool operator==(const PageWord&) const = default;
};

struct PageSegment {
  std::optional<std::string> id;
  std::string text;
  double start = 0;
  double end = 0;
  std::vector<PageWord> words;
  bool operator==(const PageSegment&) const = default;
};

// Page segments as transcript segments: every segment gets a word list, a
// word's text is its text, else its word; ids and punctuation are dropped.
std::vector<Segment> segments_from_frontend(const std::vector<PageSegment>& segments);
// Back to the page with ids "0", "1", ...; words carry their text only.
std::vector<PageSegment> segments_to_frontend(const std::vector<Segment>& segments);

}  // namespace quorle::text

namespace quorle::records {

template <>
struct Record<text::LineWord> {
  static constexpr std::string_view name = "WordLevel";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("text", &text::LineWord::text),
      field("word", &text::LineWord::word),
      field("start", &text::LineWord::start),
      field("end", &text::LineWord::end),
  };
};

template <>
struct Record<text::SubtitleLine> {
  static constexpr std::string_view name = "SubtitleSegment";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<Usize>("id", &text::SubtitleLine::id),
      field("text", &text::SubtitleLine::text),
      field("start", &text::SubtitleLine::start),
      field("end", &text::SubtitleLine::end),
      field("words", &text::SubtitleLine::words).defaulted(+[] { return std::vector<text::LineWord>{}; }),
  };
};

template <>
struct Record<text::PageWord> {
  static constexpr std::string_view name = "FrontendWord";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("text", &text::PageWord::text).defaulted(),
      field("word", &text::PageWord::word).defaulted(),
      field("start", &text::PageWord::start),
      field("end", &text::PageWord::end),
      field("punctuation", &text::PageWord::punctuation).defaulted(),
  };
};

template <>
struct Record<text::PageSegment> {
  static constexpr std::string_view name = "FrontendSegment";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &text::PageSegment::id),
      field("text", &text::PageSegment::text),
      field("start", &text::PageSegment::start),
      field("end", &text::PageSegment::end),
      field("words", &text::PageSegment::words).defaulted(+[] { return std::vector<text::PageWord>{}; }),
  };
};

}  // namespace quorle::records
