/*
 * Fills a progress record for each report and hands it at once, as JSON text, to the sink under
 * the event name for transcription, translation or synthesis. Reports about a file and reports
 * about the whole run start from two shared builders, and the one for runs leaves the file's id
 * and name at the record's defaults; error text and token counts are added on top. No state is
 * kept between calls. The sink must hold a function, as calling an empty std::function throws.
 */
#include "batch/progress.h"

#include "records/record.h"

namespace quorle::batch {

namespace {

// Fields not set here, such as the file's id and name and the error, keep the record's defaults.
BatchFileProgress run_progress_of(const std::string& task_id, std::uint32_t file_index, std::uint32_t total_files,
                                  float file_progress, const std::string& stage) {
  BatchFileProgress p;
  p.task_id = task_id;
  p.current_file_index = file_index;
  p.total_files = total_files;
  p.file_progress = file_progress;
  p.stage = stage;
  return p;
}

// A template because the transcription, translation and synthesis inputs are separate types; each
// needs an `id` and a `name`.
template <class File>
BatchFileProgress file_progress_of(const std::string& task_id, std::uint32_t file_index, std::uint32_t total_files,
                                   const File& file, float file_progress, const std::string& stage) {
  BatchFileProgress p = run_progress_of(task_id, file_index, total_files, file_progress, stage);
  p.current_file_id = file.id;
  p.current_file_name = file.name;
  return p;
}

}  // namespace

void emit_batch_transcription_progress(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                       std::uint32_t total_files, const BatchTranscriptionFileInput& file,
                                       float file_progress, const std::string& stage) {
  sink("batch_transcription_progress",
       records::to_text(file_progress_of(task_id, file_index, total_files, file, file_progress, stage)));
}

void emit_batch_transcription_run_progress(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                           std::uint32_t total_files, float file_progress, const std::string& stage) {
  sink("batch_transcription_progress",
       records::to_text(run_progress_of(task_id, file_index, total_files, file_progress, stage)));
}

void emit_batch_transcription_step_result(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                          std::uint32_t total_files, const BatchTranscriptionFileInput& file,
                                          float file_progress, const std::string& stage, const std::string& message) {
  auto p = file_progress_of(task_id, file_index, total_files, file, file_progress, stage);
  // The message travels as the error even for a skipped step, after which the file goes on, so an
  // error in this event does not by itself mean that the file failed.
  p.error = message;
  sink("batch_transcription_progress", records::to_text(p));
}

void emit_batch_translation_progress(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                     std::uint32_t total_files, const BatchTranslationFileInput& file,
                                     float file_progress, const std::string& stage) {
  BatchTranslationFileProgress p;
  // Assigns the base part alone, so the token counts keep their defaults.
  static_cast<BatchFileProgress&>(p) = file_progress_of(task_id, file_index, total_files, file, file_progress, stage);
  sink("batch_translation_progress", records::to_text(p));
}

void emit_batch_translation_totals(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                   std::uint32_t total_files, const BatchTranslationFileInput* file,
                                   float file_progress, const std::string& stage,
                                   const std::optional<std::string>& error, std::uint32_t input_tokens,
                                   std::uint32_t output_tokens) {
  BatchTranslationFileProgress p;
  // `file` is dereferenced in the first branch alone, so null is allowed and yields a record that
  // names no file.
  static_cast<BatchFileProgress&>(p) =
      file ? file_progress_of(task_id, file_index, total_files, *file, file_progress, stage)
           : run_progress_of(task_id, file_index, total_files, file_progress, stage);
  p.error = error;
  p.input_tokens = input_tokens;
  p.output_tokens = output_tokens;
  sink("batch_translation_progress", records::to_text(p));
}

void emit_batch_synthesis_progress(const EventSink& sink, const std::string& task_id, std::uint32_t file_index,
                                   std::uint32_t total_files, const BatchSynthesisFileInput* file, float file_progress,
                                   const std::string& stage, const std::optional<std::string>& error) {
  // A null `file` is handled as in the translation totals, but the plain record goes out, without
  // token counts.
  BatchFileProgress p = file ? file_progress_of(task_id, file_index, total_files, *file, file_progress, stage)
                             : run_progress_of(task_id, file_index, total_files, file_progress, stage);
  p.error = error;
  sink("batch_synthesis_progress", records::to_text(p));
}

}  // namespace quorle::batch
