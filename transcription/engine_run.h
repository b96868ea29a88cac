#pragma once
// One audio file through the built-in speech engine: model and backend from the name,
// voice-activity chunks, recognition in batches of up to eight through one shared
// session, word timing (the recogniser's own or forced alignment), and the result record.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "records/command_result.h"
#include "records/result.h"
#include "transcription/transcription_log.h"

namespace quorle::transcription {

inline constexpr unsigned kMaxParallelChunks = 8;
inline constexpr const char* kDefaultModel = "qwen3-asr-0.6b-q8_0.gguf";

using Clock = std::chrono::steady_clock;

// `app` null: a command-line run, no events. The cancel flag is only read.
Result<TranscriptionResultFile> transcribe_by_sonus(const EventSink* app, const std::string& audio_path,
                                                    const std::string& language,
                                                    const std::optional<std::string>& model,
                                                    const std::atomic<bool>& cancel);

// The result of a cancelled run: everything empty, processing time 0.
TranscriptionResultFile empty_result();
// Progress after k of n awaited tasks: 20 + floor(50k/n).
unsigned recognition_progress(unsigned k, unsigned n);
// Progress after k of m alignments: min(95, 70 + floor(25k/m)).
unsigned alignment_progress(unsigned k, unsigned m);

}  // namespace quorle::transcription
