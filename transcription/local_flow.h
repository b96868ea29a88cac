#pragma once
// The local transcription as the desktop program and the command-line runs start it:
// model rules, ffmpeg normalisation, the ASCII-path cache, the engine run and the text
// steps after it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "records/command_result.h"
#include "records/result.h"
#include "transcription/transcription_log.h"

namespace quorle::transcription {

struct LocalTranscriptionArgs {
  std::string audio_path;
  std::string model;
  std::optional<bool> enable_gpu;  // accepted, not used
  std::optional<std::string> lang;
  std::optional<bool> enable_dtw;  // accepted, not used
  std::optional<std::uint64_t> max_subtitle_length;
};

// `app` carries the events; `cancel` is the application's flag (null: one of its own).
Result<TranscriptionResultFile> transcribe_audio_local(const EventSink& app, const LocalTranscriptionArgs& args,
                                                       std::shared_ptr<std::atomic<bool>> cancel);

// The command-line run: no events, no cancellation, "quorle_error=" on its own failures.
Result<TranscriptionResultFile> transcribe_local(std::uint64_t max_line_length, const std::string& audio_path,
                                                 const std::string& model, const std::string& language);
template <class T>
Result<T> prefix_cli_error(Result<T> r) {
  if (r || r.error().rfind("quorle_error=", 0) == 0) return r;
  return fail("quorle_error=" + r.error());
}

}  // namespace quorle::transcription
