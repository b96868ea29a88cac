// Batch, media and service records for `qdev record read NAME [--value]`, and
// `qdev record-store NAME < json`: the record read from a parsed value and
// written the way app.json holds it (a JSON value: keys in byte order, 32-bit
// floats widened). `qdev batch-pending-status < json`: the state a burn-in file
// input starts with on this system.

#include <cstdio>
#include <map>
#include <string>

#include "platform/os.h"
#include "records/batch.h"
#include "records/media_settings.h"
#include "records/service.h"
#include "records/subtitle_style.h"
#include "records/timeline.h"
#include "records/transcript_options.h"
#include "tools/qdev/qdev.h"

namespace {

using namespace quorle;

// Registers the batch, media, timeline and service records with qdev's reader table and adds two
// subcommands that convert JSON from standard input. Each QDEV_RECORD line creates two static
// entries, so `qdev record read` accepts both the plain name and the name followed by []. The
// record-store subcommand does not use that table: it picks a function from its own fixed map and
// writes the record by way of a parsed value. The batch-pending-status subcommand reads one
// BatchSynthesisFileInput and prints the status that pending_status derives from it.
QDEV_RECORD(TranscriptOptions, TranscriptOptions);
QDEV_RECORD(BatchTranscriptionConfig, BatchTranscriptionConfig);
QDEV_RECORD(BatchTranslationConfig, BatchTranslationConfig);
QDEV_RECORD(BatchSynthesisConfig, BatchSynthesisConfig);
QDEV_RECORD(BatchTranscriptionFileInput, BatchTranscriptionFileInput);
QDEV_RECORD(BatchTranslationFileInput, BatchTranslationFileInput);
QDEV_RECORD(BatchSynthesisFileInput, BatchSynthesisFileInput);
QDEV_RECORD(BatchTranscriptionFileStatus, BatchTranscriptionFileStatus);
QDEV_RECORD(BatchTranslationFileStatus, BatchTranslationFileStatus);
QDEV_RECORD(BatchSynthesisFileStatus, BatchSynthesisFileStatus);
QDEV_RECORD(BatchTranscriptionTask, BatchTranscriptionTask);
QDEV_RECORD(BatchTranslationTask, BatchTranslationTask);
QDEV_RECORD(BatchSynthesisTask, BatchSynthesisTask);
QDEV_RECORD(BatchFileProgress, BatchFileProgress);
QDEV_RECORD(BatchTranslationFileProgress, BatchTranslationFileProgress);
QDEV_RECORD(SubtitleStyle, SubtitleStyle);
QDEV_RECORD(BatchSynthesisSubtitleStyle, BatchSynthesisSubtitleStyle);
QDEV_RECORD(VideoExportSettings, VideoExportSettings);
QDEV_RECORD(CutPointData, CutPointData);
QDEV_RECORD(MediaFileData, MediaFileData);
QDEV_RECORD(TimelineAudioInfo, TimelineAudioInfo);
QDEV_RECORD(MediaClip, MediaClip);
QDEV_RECORD(TimelineData, TimelineData);
QDEV_RECORD(TraceInfo, TraceInfo);
QDEV_RECORD(TaskStartResult, TaskStartResult);
QDEV_RECORD(TaskStartResponse, TaskStartResponse);
QDEV_RECORD(OnlineTaskStartResponse, OnlineTaskStartResponse);
QDEV_RECORD(TaskEndResponse, TaskEndResponse);
QDEV_RECORD(RunLogResponse, RunLogResponse);
QDEV_RECORD(RunLogRequest, RunLogRequest);
QDEV_RECORD(UploadUrlResult, UploadUrlResult);
QDEV_RECORD(UploadUrlResponse, UploadUrlResponse);
QDEV_RECORD(QiniuUploadResponse, QiniuUploadResponse);
QDEV_RECORD(TranscriptResult, TranscriptResult);
QDEV_RECORD(TranscriptApiResponse, TranscriptApiResponse);
QDEV_RECORD(ModelPriceInfo, ModelPriceInfo);
QDEV_RECORD(SupportedModelsResponse, SupportedModelsResponse);
QDEV_RECORD(LlmReply, LlmReply);
QDEV_RECORD(TranscriptionConcurrencyInfo, TranscriptionConcurrencyInfo);

using StoreReader = Result<std::string> (*)(const std::string& text);

// Goes from text to value to T and back to a value; the first step that fails supplies the error.
// Unlike qdev::read_record it finishes with to_value and an indented dump instead of to_text, and
// that detour through a value is what produces the stored key order and widened floats.
template <class T>
Result<std::string> store_form(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  auto rec = records::from_value<T>(*v);
  if (!rec) return fail(rec.error());
  return json::dump(records::to_value(*rec), json::Style::Indented);
}

// Built on the first call and constant afterwards. A record has to be listed here by hand:
// SubtitleStyle, for example, is known to `qdev record read` but is an unknown name to
// record-store.
const std::map<std::string, StoreReader>& stored_records() {
  static const std::map<std::string, StoreReader> m = {
      {"BatchTranscriptionTask", store_form<BatchTranscriptionTask>},
      {"BatchTranslationTask", store_form<BatchTranslationTask>},
      {"BatchSynthesisTask", store_form<BatchSynthesisTask>},
      {"BatchTranscriptionConfig", store_form<BatchTranscriptionConfig>},
      {"BatchTranslationConfig", store_form<BatchTranslationConfig>},
      {"BatchSynthesisConfig", store_form<BatchSynthesisConfig>},
      {"BatchTranscriptionFileStatus", store_form<BatchTranscriptionFileStatus>},
      {"BatchTranslationFileStatus", store_form<BatchTranslationFileStatus>},
      {"BatchSynthesisFileStatus", store_form<BatchSynthesisFileStatus>},
  };
  return m;
}

int record_store(const qdev::Args& args) {
  const auto& m = stored_records();
  // A wrong argument count is turned into the same miss as an unknown name, so both print the list
  // of names and return 2 before standard input is read.
  auto it = args.size() == 1 ? m.find(args[0]) : m.end();
  if (it == m.end()) {
    std::fprintf(stderr, "usage: qdev record-store NAME < json; NAME one of:");
    for (const auto& [name, _] : m) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  auto out = it->second(qdev::read_stdin());
  if (!out) {
    // The error goes to standard output just like a result, so a calling script has to tell them
    // apart by exit code 1 or the prefix.
    std::printf("error: %s\n", out.error().c_str());
    return 1;
  }
  std::printf("%s\n", out->c_str());
  return 0;
}

qdev::Subcommand record_store_cmd("record-store", "NAME < json", record_store);

int batch_pending_status(const qdev::Args&) {
  auto v = json::parse(qdev::read_stdin());
  // Carries a parse error over into the record's Result type, so the single check below covers
  // both malformed JSON and JSON that does not fit the record. The value is dereferenced only when
  // parsing succeeded.
  auto in = v ? records::from_value<BatchSynthesisFileInput>(*v) : Result<BatchSynthesisFileInput>(fail(v.error()));
  if (!in) {
    std::printf("error: %s\n", in.error().c_str());
    return 1;
  }
  // The platform's path convention is passed in as an argument, so the same input may print a
  // different state on another system.
  std::printf("%s\n", records::to_text(pending_status(*in, platform::windows_paths)).c_str());
  return 0;
}

qdev::Subcommand batch_pending_status_cmd("batch-pending-status", "< BatchSynthesisFileInput json",
                                          batch_pending_status);

}  // namespace
