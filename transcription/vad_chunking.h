#pragma once
// Finds the speech of a normalised recording and cuts it into chunk files that the
// engine recognises one by one: spans closer than 2 s join while the chunk stays within
// the limit, and a single span longer than the limit is cut into pieces.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/wav_chunks.h"
#include "records/result.h"

namespace quorle::transcription {

using Span = std::pair<double, double>;

struct SpeechChunks {
  std::vector<media::ChunkFile> chunks;
  std::vector<Span> spans;  // as the detector found them, not joined
};

Result<SpeechChunks> detect_speech_chunks(const std::filesystem::path& audio, double max_chunk_s);
std::vector<Span> join_spans_into_chunks(const std::vector<Span>& spans, double max_chunk_s);

// Places searched for a detector model file: beside the installed program and in the
// application's data folder, never the working folder (a file dropped there must not
// decide what runs).
std::vector<std::filesystem::path> vad_model_places(const std::string& file_name);
std::optional<std::filesystem::path> find_firered_vad_model();
std::optional<std::filesystem::path> find_silero_vad_model();
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> detect_speech_silero(const std::string& model_path,
                                                                              const std::vector<float>& samples);

}  // namespace quorle::transcription
