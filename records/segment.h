#pragma once
// Transcript segments and their timed words.

#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

namespace quorle {

struct WordTimestamp {
  std::string word;
  double start = 0;
  double end = 0;
  std::optional<float> confidence;

  bool operator==(const WordTimestamp&) const = default;
};

struct Segment {
  std::optional<std::string> speaker_id;
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::vector<WordTimestamp>> words;

  bool operator==(const Segment&) const = default;
};

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<WordTimestamp> {
  static constexpr std::string_view name = "WordTimestamp";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("word", &WordTimestamp::word).alias("text"),
      field<Millis>("start", &WordTimestamp::start),
      field<Millis>("end", &WordTimestamp::end),
      field("confidence", &WordTimestamp::confidence).alias("probability"),
  };
};

template <>
struct Record<Segment> {
  static constexpr std::string_view name = "Segment";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("speaker_id", &Segment::speaker_id),
      field<Millis>("start", &Segment::start),
      field<Millis>("end", &Segment::end),
      field("text", &Segment::text),
      field("words", &Segment::words),
  };
};

}  // namespace quorle::records
