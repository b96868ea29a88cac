#pragma once
// The wire side of an online transcription: compress the audio to a small
// WAV, start the "new_transcribe" task, ask for an upload target, post the
// file to object storage, ask the service to transcribe it, and read its
// segments. Every step returns a value or its error text; the flows put
// their own prefix in front. Nothing is retried.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/result.h"
#include "records/segment.h"
#include "records/service.h"

namespace quorle::online {

inline constexpr std::string_view kCompressPrefix = "quorle_audio_compress_";

// Which flow is asking: the two word a refused transcription differently and
// run ffmpeg through different doors.
enum class Flow { Desktop, CommandLine };

// A random version-4 UUID, lower-case and hyphenated.
std::string random_uuid_v4();

// The compressed file: removed when this goes away, whatever path the flow
// took, so the user's audio never lingers in the temp folder.
class CompressedAudio {
 public:
  CompressedAudio() = default;
  explicit CompressedAudio(std::filesystem::path path) : path_(std::move(path)) {}
  CompressedAudio(CompressedAudio&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  CompressedAudio& operator=(CompressedAudio&& o) noexcept;
  CompressedAudio(const CompressedAudio&) = delete;
  CompressedAudio& operator=(const CompressedAudio&) = delete;
  ~CompressedAudio() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Deletes the file now; a failure is ignored.
  void remove();

 private:
  std::filesystem::path path_;
};

// The ten ffmpeg arguments: 16 kHz mono 16-bit PCM WAV, overwriting `output`.
std::vector<std::string> compress_arguments(const std::string& input, const std::string& output);

// 16 kHz mono PCM WAV of `input` in the private temp folder, created 0600
// before ffmpeg writes it. Desktop: ffmpeg through the media runner;
// command line: located and run here, with its own error texts.
Result<CompressedAudio> compress_audio_for_upload(const std::string& input);
Result<CompressedAudio> compress_audio_cli(const std::string& input);

// The task id as decimal text.
Result<std::string> start_transcribe_task(const std::string& token, const std::string& model_name);

// The whole reply; its result is checked by the steps that use it.
Result<UploadUrlResponse> request_upload_target(const std::string& token, const std::filesystem::path& compressed);

// The object key of the storage's reply.
Result<std::string> upload_to_object_storage(const UploadUrlResponse& target, const std::filesystem::path& compressed);

// One call per started three minutes, saturating; NaN gives 0.
std::int32_t call_nums_for(double audio_duration);

struct TranscriptionRequest {
  std::string token;
  std::string language;
  std::string task_id;
  std::string upload_key;
  double audio_duration = 0;
  std::uint32_t max_line_length = 0;
  std::string model;
  std::string audio_file_format;
};

Result<TranscriptResult> call_transcription_api(const TranscriptionRequest& request, const UploadUrlResponse& target,
                                                Flow flow);

// "error" when it is a string; nothing when it is there but is not one;
// otherwise "message" when that is a string.
std::optional<std::string> service_error_text(const std::optional<json::Json>& body);

// Segments of the service's values; an end that is missing or not a number
// is filled from the next value's start or the audio's duration.
std::vector<Segment> segments_from_service_result(const std::vector<json::Json>& values, double audio_duration);

}  // namespace quorle::online
