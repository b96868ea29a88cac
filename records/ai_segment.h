#pragma once
// Segments of the fast-correction, manuscript and text-processing commands,
// of the service bodies that carry them, and of the command-line project
// entries. The four families look alike but differ in key order, presence
// rules and id type, so each is its own record.

#include <optional>
#include <string>
#include <vector>

#include "records/record.h"
#include "records/segment.h"

namespace quorle {

struct WordInput {
  std::string text;
  double start = 0;
  double end = 0;
  bool operator==(const WordInput&) const = default;
};

struct SegmentInput {
  std::string id;
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::vector<WordInput>> words;
  bool operator==(const SegmentInput&) const = default;
};

// The service's words and segments: same keys as the input ones, but read
// from reply text, and the segment id may come as a number.
struct WordOutput {
  std::string text;
  double start = 0;
  double end = 0;
  bool operator==(const WordOutput&) const = default;
};

struct SegmentOutput {
  std::string id;
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::vector<WordOutput>> words;
  bool operator==(const SegmentOutput&) const = default;
};

struct FrontendWord {
  std::optional<std::string> text;
  std::optional<std::string> word;
  double start = 0;
  double end = 0;
  std::optional<std::string> punctuation;
  bool operator==(const FrontendWord&) const = default;
};

struct FrontendSegment {
  std::optional<std::string> id;
  std::string text;
  double start = 0;
  double end = 0;
  std::vector<FrontendWord> words;
  bool operator==(const FrontendSegment&) const = default;
};

// A segment stored in project files; only ever written to a parsed value.
struct ResultSegment {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::vector<WordTimestamp>> words;
  bool operator==(const ResultSegment&) const = default;
};

}  // namespace quorle

namespace quorle::records {

// Reads one whole JSON value as a segment id: a string as is, a number as the
// writer prints it ("7", "-3", "3.0"), anything else fails.
std::string deserialize_segment_id(TextReader& r);

struct SegmentId {
  static std::string expected() { return "a string or a number"; }
  static std::string read(TextReader& r) { return deserialize_segment_id(r); }
  static std::string read(const Json& v);
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Json to_value(const std::string& s) { return s; }
};

template <>
struct Record<WordInput> {
  static constexpr std::string_view name = "WordInput";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("text", &WordInput::text),
      field("start", &WordInput::start),
      field("end", &WordInput::end),
  };
};

template <>
struct Record<SegmentInput> {
  static constexpr std::string_view name = "SegmentInput";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &SegmentInput::id),
      field("start", &SegmentInput::start),
      field("end", &SegmentInput::end),
      field("text", &SegmentInput::text),
      field("words", &SegmentInput::words).omit_when_none(),
  };
};

template <>
struct Record<WordOutput> {
  static constexpr std::string_view name = "WordOutput";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("text", &WordOutput::text),
      field("start", &WordOutput::start),
      field("end", &WordOutput::end),
  };
};

template <>
struct Record<SegmentOutput> {
  static constexpr std::string_view name = "SegmentOutput";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<SegmentId>("id", &SegmentOutput::id),
      field("start", &SegmentOutput::start),
      field("end", &SegmentOutput::end),
      field("text", &SegmentOutput::text),
      field("words", &SegmentOutput::words).omit_when_none(),
  };
};

template <>
struct Record<FrontendWord> {
  static constexpr std::string_view name = "FrontendWord";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("text", &FrontendWord::text).defaulted(),
      field("word", &FrontendWord::word).defaulted(),
      field("start", &FrontendWord::start),
      field("end", &FrontendWord::end),
      field("punctuation", &FrontendWord::punctuation).defaulted(),
  };
};

template <>
struct Record<FrontendSegment> {
  static constexpr std::string_view name = "FrontendSegment";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &FrontendSegment::id),
      field("text", &FrontendSegment::text),
      field("start", &FrontendSegment::start),
      field("end", &FrontendSegment::end),
      field("words", &FrontendSegment::words).defaulted(),
  };
};

template <>
struct Record<ResultSegment> {
  static constexpr std::string_view name = "ResultSegment";
  static constexpr auto fields = std::tuple{
      field("start", &ResultSegment::start),
      field("end", &ResultSegment::end),
      field("text", &ResultSegment::text),
      field("words", &ResultSegment::words).omit_when_none(),
  };
};

}  // namespace quorle::records
