#pragma once
// The progress events of the batch queues. Each goes to every window; a send
// that fails is not reported.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "records/batch.h"
#include "records/json.h"

namespace quorle::batch {

// Sends one event with its payload to every window of the page. The payload is
// JSON text from the record's writer, so its keys keep their declared order.
using EventSink = std::function<void(const std::string& event, const std::string& payload)>;

// `batch_transcription_progress` about one file, without an error.
void emit_batch_transcription_progress(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                       std::uint32_t total_files, const BatchTranscriptionFileInput& file,
                                       float file_progress, const std::string& stage);
// The same event about the run as a whole (its opening and closing): no file.
void emit_batch_transcription_run_progress(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                           std::uint32_t total_files, float file_progress, const std::string& stage);
// The same event carrying the failure or skip message of a step.
void emit_batch_transcription_step_result(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                          std::uint32_t total_files, const BatchTranscriptionFileInput& file,
                                          float file_progress, const std::string& stage, const std::string& message);
// `batch_translation_progress` about one file; its token counts are 0.
void emit_batch_translation_progress(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                     std::uint32_t total_files, const BatchTranslationFileInput& file,
                                     float file_progress, const std::string& stage);

// The translation loop's own events, which carry the task's token totals:
// about one file, or about the run as a whole when `file` is none.
void emit_batch_translation_totals(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                   std::uint32_t total_files, const BatchTranslationFileInput* file,
                                   float file_progress, const std::string& stage,
                                   const std::optional<std::string>& error, std::uint32_t input_tokens,
                                   std::uint32_t output_tokens);

// `batch_synthesis_progress` about one file, or about the run when `file` is none.
void emit_batch_synthesis_progress(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                   std::uint32_t total_files, const BatchSynthesisFileInput* file, float file_progress,
                                   const std::string& stage, const std::optional<std::string>& error);

}  // namespace quorle::batch
