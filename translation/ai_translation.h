#pragma once
// Subtitles into one target language: chunks translated in groups of
// concurrent model calls, blocks that still look untranslated sent once more,
// the whole run accounted as one task with the maker's service.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/record.h"
#include "records/result.h"
#include "translation/run_support.h"

namespace quorle::translation {

struct SingleTranslationResult {
  std::string srt;
  std::uint32_t tokens = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint64_t duration = 0;  // milliseconds
  std::vector<json::Json> segments;
  // Lines that kept their source text: their reply could not be used, and
  // the second attempt did not mend them.
  std::uint64_t fallback_count = 0;
};

struct TranslateSrtInput {
  std::string srt_content;
  std::string target_language;
  std::optional<std::string> custom_prompt;
  std::string task_type;
  std::string api_token;
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::optional<std::uint64_t> concurrency_limit;  // none: 5
  std::optional<std::vector<json::Json>> source_segments;
  bool use_custom_llm_endpoint = false;  // no service task
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  EmitFn emit;  // none: no progress events
  LogFn log;
};

inline constexpr std::string_view kEmptySrtError = "SRT 内容为空或格式错误";
inline constexpr std::string_view kCancelledError = "用户取消执行";

Result<SingleTranslationResult> translate_srt(TranslateSrtInput in);

}  // namespace quorle::translation

namespace quorle::records {

template <>
struct Record<translation::SingleTranslationResult> {
  using T = translation::SingleTranslationResult;
  static constexpr std::string_view name = "SingleTranslationResult";
  static constexpr auto fields = std::tuple{
      field("srt", &T::srt),
      field("tokens", &T::tokens),
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
      field("duration", &T::duration),
      field("segments", &T::segments),
      field("fallback_count", &T::fallback_count),
  };
};

}  // namespace quorle::records
