#pragma once
// The two online transcription flows: the desktop command's (progress events,
// the AI steps, a JSON reply) and the command-line runs' (progress lines, a
// fixed model, a result file like a local transcription's).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "online/progress_ticker.h"
#include "records/command_result.h"
#include "records/hot_word.h"
#include "records/json.h"
#include "records/result.h"
#include "records/subtitle.h"
#include "records/transcript_options.h"

namespace quorle::online {

inline constexpr std::string_view kProgressEvent = "online-transcript-progress";

// The language-model hot-word replacement, as the desktop flow calls it: the
// segments as JSON text of subtitle segments, the maker's token (also as the
// model key: the user's own key never goes to the maker's proxy) and the
// entries to look for.
struct HotWordReplaceOutcome {
  std::vector<SubtitleSegment6> segments;
  std::uint64_t corrected_count = 0;
};
using HotWordReplaceStep = std::function<Result<HotWordReplaceOutcome>(
    const std::string& segments_json, const std::string& service_token, const std::vector<HotWordEntry>& entries)>;

struct AppFlowHooks {
  EmitProgress emit;                       // one "online-transcript-progress" payload
  HotWordReplaceStep replace_hot_words;    // empty: the language-model replacement itself
};

// The language-model replacement (its own "hot_words" task, the maker's proxy).
Result<HotWordReplaceOutcome> model_hot_word_replace(const std::string& segments_json, const std::string& service_token,
                                                     const std::vector<HotWordEntry>& entries);

// The reply object, or the error text the front end shows.
Result<json::Json> online_transcribe_app_flow(const TranscriptOptions& options, const AppFlowHooks& hooks);

// The command-line flow: "qwen3-asr-flash", ".wav", no language-model step.
Result<TranscriptionResultFile> online_transcribe_flow(const std::string& audio_path, const std::string& language,
                                                       const std::string& api_token, double audio_duration,
                                                       std::uint32_t max_subtitle_length);

// "3.05s": elapsed seconds with two decimals.
std::string seconds_text(double seconds);

}  // namespace quorle::online
