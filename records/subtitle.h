#pragma once
// Subtitle lines and their timed words.
//
// A word comes in three shapes that share one name and one key order; each
// consumer declares the shape it needs, and a word read into a smaller shape
// drops the keys that shape lacks. Lines are the same in every shape except
// for their word type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

namespace quorle {

struct WordLevel4 {
  std::optional<std::string> text;
  std::optional<std::string> word;
  double start = 0;
  double end = 0;

  bool operator==(const WordLevel4&) const = default;
};

struct WordLevel6 {
  std::optional<std::string> text;
  std::optional<std::string> word;
  double start = 0;
  double end = 0;
  std::optional<double> confidence;
  std::optional<double> probability;

  bool operator==(const WordLevel6&) const = default;
};

struct WordLevel7 {
  std::optional<std::string> text;
  std::optional<std::string> word;
  double start = 0;
  double end = 0;
  std::optional<double> confidence;
  std::optional<double> probability;
  std::optional<std::string> punctuation;

  bool operator==(const WordLevel7&) const = default;
};

template <class Word>
struct SubtitleSegment {
  std::uint64_t id = 0;
  std::string text;
  double start = 0;
  double end = 0;
  std::vector<Word> words;

  bool operator==(const SubtitleSegment&) const = default;
};

using SubtitleSegment4 = SubtitleSegment<WordLevel4>;
using SubtitleSegment6 = SubtitleSegment<WordLevel6>;
using SubtitleSegment7 = SubtitleSegment<WordLevel7>;

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<WordLevel4> {
  static constexpr std::string_view name = "WordLevel";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("text", &WordLevel4::text),
      field("word", &WordLevel4::word),
      field("start", &WordLevel4::start),
      field("end", &WordLevel4::end),
  };
};

template <>
struct Record<WordLevel6> {
  static constexpr std::string_view name = "WordLevel";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("text", &WordLevel6::text),
      field("word", &WordLevel6::word),
      field("start", &WordLevel6::start),
      field("end", &WordLevel6::end),
      field("confidence", &WordLevel6::confidence),
      field("probability", &WordLevel6::probability),
  };
};

template <>
struct Record<WordLevel7> {
  static constexpr std::string_view name = "WordLevel";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("text", &WordLevel7::text),
      field("word", &WordLevel7::word),
      field("start", &WordLevel7::start),
      field("end", &WordLevel7::end),
      field("confidence", &WordLevel7::confidence),
      field("probability", &WordLevel7::probability),
      // Six-key writers leave it off, so the array form may end before it.
      field("punctuation", &WordLevel7::punctuation).defaulted(),
  };
};

template <class Word>
struct Record<SubtitleSegment<Word>> {
  using S = SubtitleSegment<Word>;
  static constexpr std::string_view name = "SubtitleSegment";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field<Usize>("id", &S::id),
      field("text", &S::text),
      field("start", &S::start),
      field("end", &S::end),
      field("words", &S::words).defaulted(),
  };
};

}  // namespace quorle::records
