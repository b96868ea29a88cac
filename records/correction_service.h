#pragma once
// Bodies of the service's remote correction, fast correction and manuscript
// matching calls. Replies follow the service envelope: a required `success`
// and optional members that read null as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/ai_segment.h"
#include "records/record.h"

namespace quorle {

struct CorrectionResult {
  std::string type;
  std::string srt;
  std::string old_srt;  // the subtitles before the change
  std::optional<std::int64_t> task_id;
  std::optional<std::string> token;
  std::optional<std::int32_t> call_nums;
  std::optional<double> duration;
  std::optional<std::int32_t> remain_call_nums;
  std::optional<std::int32_t> change_points;
  bool operator==(const CorrectionResult&) const = default;
};

struct CorrectionResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<CorrectionResult> result;
};

struct FastCorrectionResult {
  std::vector<SegmentOutput> segments;
};

// Also the reply shape of the manuscript-matching call.
struct FastCorrectionResponse {
  bool success = false;
  std::optional<FastCorrectionResult> result;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

struct FastCorrectionRequest {
  std::vector<SegmentInput> segments;
  std::uint32_t max_subtitle_length = 0;
  std::string from;
};

struct ManuscriptMatchRequest {
  std::vector<SegmentInput> segments;
  std::string manuscript;
};

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<CorrectionResult> {
  using T = CorrectionResult;
  static constexpr std::string_view name = "CorrectionResult";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("type", &T::type),
      field("srt", &T::srt),
      field("old_srt", &T::old_srt),
      field("task_id", &T::task_id),
      field("token", &T::token),
      field("call_nums", &T::call_nums),
      field("duration", &T::duration),
      field("remain_call_nums", &T::remain_call_nums),
      field("changePoints", &T::change_points),
  };
};

template <>
struct Record<CorrectionResponse> {
  static constexpr std::string_view name = "CorrectionResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("success", &CorrectionResponse::success),
      field("error", &CorrectionResponse::error),
      field("result", &CorrectionResponse::result),
  };
};

template <>
struct Record<FastCorrectionResult> {
  static constexpr std::string_view name = "FastCorrectionResult";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("segments", &FastCorrectionResult::segments)};
};

template <>
struct Record<FastCorrectionResponse> {
  using T = FastCorrectionResponse;
  static constexpr std::string_view name = "FastCorrectionResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("success", &T::success),
      field("result", &T::result),
      field("message", &T::message),
      field("error", &T::error),
  };
};

template <>
struct Record<FastCorrectionRequest> {
  using T = FastCorrectionRequest;
  static constexpr std::string_view name = "FastCorrectionRequest";
  static constexpr auto fields = std::tuple{
      field("segments", &T::segments),
      field("maxSubtitleLength", &T::max_subtitle_length),
      field("from", &T::from),
  };
};

template <>
struct Record<ManuscriptMatchRequest> {
  static constexpr std::string_view name = "ManuscriptMatchRequest";
  static constexpr auto fields = std::tuple{
      field("segments", &ManuscriptMatchRequest::segments),
      field("manuscript", &ManuscriptMatchRequest::manuscript),
  };
};

}  // namespace quorle::records
