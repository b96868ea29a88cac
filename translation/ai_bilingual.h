#pragma once
// Subtitles into a top and a bottom language: each side that differs from
// the source is translated chunk by chunk, a side already in the source
// language is filled from it, and the two are merged block by block.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "records/command_result.h"
#include "records/result.h"
#include "translation/run_support.h"

namespace quorle::translation {

struct TranslateBilingualInput {
  std::optional<std::uint64_t> concurrency_limit;  // none: 5
  std::string srt_content;
  std::string source_language;  // "auto" and the like: detected from the text
  std::string top_language;
  std::string bottom_language;
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::string api_token;
  std::string task_type;
  std::optional<std::string> top_custom_prompt;
  std::optional<std::string> bottom_custom_prompt;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  EmitFn emit;  // none: no progress events
  LogFn log;
  bool use_custom_llm_endpoint = false;  // no service task
};

// One side's blocks (numbered 1..n) and its token sums.
struct SideResult {
  Blocks blocks;
  std::uint32_t tokens = 0, input_tokens = 0, output_tokens = 0;
};

struct SideRequest {
  std::optional<std::string> custom_prompt;
  std::string target_language;
  RunSettings settings;
  std::size_t progress_chunks = 0;  // C of the whole run
  std::size_t progress_offset = 0;
  std::optional<std::uint64_t> concurrency_limit;
};

Result<SideResult> translate_srt_to_language(const SideRequest& side, const Blocks& blocks, const EmitFn& emit);
// The reply blocks paired one to one with the chunk's blocks: reply times,
// cleaned text, the chunk block's index.
Blocks pair_translated_blocks(const Blocks& reply, const Blocks& chunk);

Result<TranslationResult> translate_bilingual_srt(TranslateBilingualInput in);

}  // namespace quorle::translation
