#pragma once
// Word corrections and the records of the two-stage AI correction: the
// detection reply, the batches sent for correction, the correction reply, and
// what the run reports back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"
#include "records/subtitle.h"

namespace quorle {

// One replacement in a subtitle line. `start` and `end` are character
// positions (code points, end exclusive) in the line's text, not times. Values
// read from a language model are unchecked: check bounds before using them.
struct WordCorrection {
  std::string correct;
  std::string wrong;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const WordCorrection&) const = default;
};

struct LlmSuspiciousItem {
  std::uint64_t i = 0;
  bool operator==(const LlmSuspiciousItem&) const = default;
};

struct LlmSuspiciousResponse {
  std::vector<LlmSuspiciousItem> segments;
};

// A segment of a correction batch as the language model sees it.
struct DetectionSegmentItem {
  std::uint64_t i = 0;  // index within the batch
  std::string start;    // seconds, three decimals
  std::string end;
  std::string text;
  bool is_target = false;
};

struct LlmCorrectionResponse {
  std::optional<std::uint64_t> i;
  std::optional<std::string> t;
  std::vector<std::map<std::string, std::string>> c;
  bool operator==(const LlmCorrectionResponse&) const = default;
};

struct LlmCorrectionBatchResponse {
  std::vector<LlmCorrectionResponse> segments;
};

struct CorrectionSegmentItem {
  std::uint64_t segment_index = 0;
  std::uint64_t id = 0;
  std::string text;
  double start = 0;
  double end = 0;
  bool operator==(const CorrectionSegmentItem&) const = default;
};

struct CorrectedSegmentItem {
  std::uint64_t segment_index = 0;
  std::string start;
  std::string end;
  std::string text;
  std::vector<WordCorrection> corrections;
};

struct CorrectionStageUsage {
  std::uint64_t request_count = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

struct CorrectionStats {
  std::uint64_t suspect_count = 0;
  double elapsed_seconds = 0;
  CorrectionStageUsage detection;
  CorrectionStageUsage correction;
};

// Seconds with exactly three decimals, as the correction batches carry them
// (1.5 -> "1.500"; an exact tie rounds to even: 0.0625 -> "0.062").
std::string three_decimals(double seconds);

// The detection reply (its JSON part): a top-level array is a list of items,
// anything else the object form. Gives the suspicious indices in reply order.
Result<std::vector<std::uint64_t>> read_detection_reply(std::string_view json_text);

// The correction reply (its JSON part): the batch object, a bare list of
// items, or one item.
Result<std::vector<LlmCorrectionResponse>> read_correction_reply(std::string_view json_text);

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<WordCorrection> {
  static constexpr std::string_view name = "WordCorrection";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("correct", &WordCorrection::correct),
      field("wrong", &WordCorrection::wrong),
      field("start", &WordCorrection::start),
      field("end", &WordCorrection::end),
  };
};

template <>
struct Record<LlmSuspiciousItem> {
  static constexpr std::string_view name = "LlmSuspiciousItem";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("i", &LlmSuspiciousItem::i)};
};

template <>
struct Record<LlmSuspiciousResponse> {
  static constexpr std::string_view name = "LlmSuspiciousResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("segments", &LlmSuspiciousResponse::segments).defaulted()};
};

template <>
struct Record<DetectionSegmentItem> {
  using T = DetectionSegmentItem;
  static constexpr std::string_view name = "DetectionSegmentItem";
  static constexpr auto fields = std::tuple{
      field("i", &T::i),       field("start", &T::start),         field("end", &T::end),
      field("text", &T::text), field("is_target", &T::is_target),
  };
};

template <>
struct Record<LlmCorrectionResponse> {
  static constexpr std::string_view name = "LlmCorrectionResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("i", &LlmCorrectionResponse::i).defaulted(),
      field("t", &LlmCorrectionResponse::t).defaulted(),
      field("c", &LlmCorrectionResponse::c).defaulted(),
  };
};

template <>
struct Record<LlmCorrectionBatchResponse> {
  static constexpr std::string_view name = "LlmCorrectionBatchResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("segments", &LlmCorrectionBatchResponse::segments).defaulted()};
};

template <>
struct Record<CorrectionSegmentItem> {
  using T = CorrectionSegmentItem;
  static constexpr std::string_view name = "CorrectionSegmentItem";
  static constexpr auto fields = std::tuple{
      field("segment_index", &T::segment_index),
      field("id", &T::id),
      field("text", &T::text),
      field("start", &T::start),
      field("end", &T::end),
  };
};

template <>
struct Record<CorrectedSegmentItem> {
  using T = CorrectedSegmentItem;
  static constexpr std::string_view name = "CorrectedSegmentItem";
  static constexpr auto fields = std::tuple{
      field("segment_index", &T::segment_index),
      field("start", &T::start),
      field("end", &T::end),
      field("text", &T::text),
      field("corrections", &T::corrections),
  };
};

template <>
struct Record<CorrectionStageUsage> {
  using T = CorrectionStageUsage;
  static constexpr std::string_view name = "CorrectionStageUsage";
  static constexpr auto fields = std::tuple{
      field("request_count", &T::request_count),
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
  };
};

template <>
struct Record<CorrectionStats> {
  using T = CorrectionStats;
  static constexpr std::string_view name = "CorrectionStats";
  static constexpr auto fields = std::tuple{
      field("suspect_count", &T::suspect_count),
      field("elapsed_seconds", &T::elapsed_seconds),
      field("detection", &T::detection),
      field("correction", &T::correction),
  };
};

}  // namespace quorle::records
