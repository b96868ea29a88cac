#pragma once
// Japanese parakeet runs can leave whole spoken sentences without text; those speech
// spans are recognised again with a qwen3-asr model and added as new segments.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/result.h"
#include "records/segment.h"
#include "transcription/transcription_log.h"
#include "transcription/vad_chunking.h"

namespace quorle::transcription {

std::vector<Span> collect_missed_spans(const std::vector<Span>& spans, const std::vector<Segment>& segments);
std::size_t recover_missed_sentences(const EventSink* app, const std::vector<float>& samples,
                                     std::vector<Segment>& segments, const std::vector<Span>& spans,
                                     const std::string& language, const std::atomic<bool>& cancel);
// Loads the run's audio and recovers; the only failure is unreadable audio.
Result<std::size_t> recover_missed_sentences_for_run(const EventSink* app, const std::string& audio_path,
                                                     std::vector<Segment>& segments, const std::vector<Span>& spans,
                                                     const std::string& language, const std::atomic<bool>& cancel);

}  // namespace quorle::transcription
