/*
 * Three plain value structs, each bound to its JSON keys by a Record whose tuple repeats the
 * member order. ChapterResponse only wraps a list of ChapterItem, and the struct itself allows
 * that list to be empty.
 */
#pragma once
// Chapter generation: the subtitle lines sent for it, the language model's
// reply for one chunk, and the chapters that come back.

#include <string>
#include <vector>

#include "records/record.h"

namespace quorle {

struct ChapterSegment {
  double start = 0;
  double end = 0;
  std::string text;
  bool operator==(const ChapterSegment&) const = default;
};

struct ChapterItem {
  // A chapter has a start but no end, unlike ChapterSegment, so code that needs its extent has to
  // work it out from something else.
  double start = 0;
  std::string title;
  std::string content;
  bool operator==(const ChapterItem&) const = default;
};

struct ChapterResponse {
  std::vector<ChapterItem> chapters;
  bool operator==(const ChapterResponse&) const = default;
};

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<ChapterSegment> {
  static constexpr std::string_view name = "ChapterSegment";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("start", &ChapterSegment::start),
      field("end", &ChapterSegment::end),
      field("text", &ChapterSegment::text),
  };
};

template <>
struct Record<ChapterItem> {
  static constexpr std::string_view name = "ChapterItem";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("start", &ChapterItem::start),
      field("title", &ChapterItem::title),
      field("content", &ChapterItem::content),
  };
};

template <>
struct Record<ChapterResponse> {
  static constexpr std::string_view name = "ChapterResponse";
  static constexpr bool array_form = true;
  // Depends on the ChapterItem record, which therefore has to be specialized before anything reads
  // or writes a response.
  static constexpr auto fields = std::tuple{field("chapters", &ChapterResponse::chapters)};
};

}  // namespace quorle::records
