#pragma once
// Replies of the long-running transcription, manuscript and translation
// commands. They are only written: the front end keeps what it gets.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/record.h"
#include "records/segment.h"

namespace quorle {

// A speech span found by voice-activity detection. `duration` is kept as the
// plain difference, without the millisecond rounding of segments.
struct VadSpan {
  double start = 0;
  double end = 0;
  double duration = 0;

  static VadSpan between(double start, double end) { return {start, end, end - start}; }
  bool operator==(const VadSpan&) const = default;
};

struct SpeakerSample {
  double start = 0;
  double end = 0;
  bool operator==(const SpeakerSample&) const = default;
};

struct RgbaColor {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  bool operator==(const RgbaColor&) const = default;
};

struct SpeakerInfo {
  std::string name;
  SpeakerSample sample;
  RgbaColor fill;
  RgbaColor outline;
  RgbaColor border;
  bool operator==(const SpeakerInfo&) const = default;
};

// A default-constructed file is the reply of a run cancelled before the engine
// returned anything.
struct TranscriptionResultFile {
  std::uint64_t processing_time_sec = 0;
  std::vector<Segment> segments;
  std::vector<VadSpan> vad_segments;
  std::vector<SpeakerInfo> speakers;
  std::string srt;
  std::string last_updated;
};

struct ManuscriptMatchResult {
  std::vector<Segment> segments;
  double confidence = 0;
};

// One subtitle block of a bilingual translation reply.
struct TranslationBlock {
  std::int64_t index = 0;
  double start = 0;
  double end = 0;
  std::string text;
  bool operator==(const TranslationBlock&) const = default;
};

struct TranslationResult {
  std::string srt;
  std::uint32_t tokens = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint64_t duration = 0;  // milliseconds
  std::vector<TranslationBlock> top_language_segments;
  std::vector<TranslationBlock> bottom_language_segments;
  std::vector<TranslationBlock> segments;
  // Lines of which a translated side kept the source text.
  std::uint64_t fallback_count = 0;
};

// Where "now" comes from, so that tests can fix it.
using UtcClock = std::function<std::chrono::system_clock::time_point()>;
UtcClock system_utc_clock();

// "2025-03-04T05:06:07+00:00", with ".mmm", ".uuuuuu" or ".nnnnnnnnn" before
// the offset when the time has a fraction (the fewest digits that hold it).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_now(const UtcClock& clock = system_utc_clock());

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<VadSpan> {
  static constexpr std::string_view name = "VadSpan";
  static constexpr auto fields = std::tuple{
      field("start", &VadSpan::start),
      field("end", &VadSpan::end),
      field("duration", &VadSpan::duration),
  };
};

template <>
struct Record<SpeakerSample> {
  static constexpr std::string_view name = "SpeakerSample";
  static constexpr auto fields = std::tuple{
      field("start", &SpeakerSample::start),
      field("end", &SpeakerSample::end),
  };
};

template <>
struct Record<RgbaColor> {
  static constexpr std::string_view name = "RgbaColor";
  static constexpr auto fields = std::tuple{
      field("r", &RgbaColor::r),
      field("g", &RgbaColor::g),
      field("b", &RgbaColor::b),
      field("a", &RgbaColor::a),
  };
};

template <>
struct Record<SpeakerInfo> {
  static constexpr std::string_view name = "SpeakerInfo";
  static constexpr auto fields = std::tuple{
      field("name", &SpeakerInfo::name),       field("sample", &SpeakerInfo::sample), field("fill", &SpeakerInfo::fill),
      field("outline", &SpeakerInfo::outline), field("border", &SpeakerInfo::border),
  };
};

template <>
struct Record<TranscriptionResultFile> {
  using T = TranscriptionResultFile;
  static constexpr std::string_view name = "TranscriptionResultFile";
  static constexpr auto fields = std::tuple{
      field("processing_time_sec", &T::processing_time_sec),
      field("segments", &T::segments),
      field("vad_segments", &T::vad_segments),
      field("speakers", &T::speakers),
      field("srt", &T::srt),
      field("last_updated", &T::last_updated),
  };
};

template <>
struct Record<ManuscriptMatchResult> {
  static constexpr std::string_view name = "ManuscriptMatchResult";
  static constexpr auto fields = std::tuple{
      field("segments", &ManuscriptMatchResult::segments),
      field("confidence", &ManuscriptMatchResult::confidence),
  };
};

// The reply has always built its blocks as free-form values, whose keys come
// out in byte order; the declaration keeps that order.
template <>
struct Record<TranslationBlock> {
  static constexpr std::string_view name = "TranslationBlock";
  static constexpr auto fields = std::tuple{
      field("end", &TranslationBlock::end),
      field("index", &TranslationBlock::index),
      field("start", &TranslationBlock::start),
      field("text", &TranslationBlock::text),
  };
};

template <>
struct Record<TranslationResult> {
  using T = TranslationResult;
  static constexpr std::string_view name = "TranslationResult";
  static constexpr auto fields = std::tuple{
      field("srt", &T::srt),
      field("tokens", &T::tokens),
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
      field("duration", &T::duration),
      field("top_language_segments", &T::top_language_segments),
      field("bottom_language_segments", &T::bottom_language_segments),
      field("segments", &T::segments),
      field("fallback_count", &T::fallback_count),
  };
};

}  // namespace quorle::records
