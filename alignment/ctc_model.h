#pragma once
// Which alignment model is installed, and the vocabulary that maps characters to the
// model's output columns (vocab.json).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "alignment/ctc_align.h"
#include "records/result.h"
#include "transcription/aligner.h"

namespace quorle::alignment {

namespace fs = std::filesystem;
using transcription::AlignModelKind;

inline constexpr const char* kGgufAlignModel = "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf";
inline constexpr const char* kOnnxAlignModel = "wav2vec2.onnx";

// The first of `dirs` holding an entry called `name` (a folder of that name counts).
std::optional<fs::path> find_model_file(const std::vector<fs::path>& dirs, const char* name);
// An installed GGUF model wins over an ONNX model, in whatever folder either lies.
Result<AlignModelKind> find_ctc_model();
// Folder by folder, GGUF before ONNX within each; says on stderr where it looks and
// on stdout what it found.
bool find_wav2vec2_model();

// vocab.json: from QUORLE_WAV2VEC2_VOCAB_PATH, QUORLE_VOCAB_PATH or VOCAB_JSON_PATH
// (the first naming a regular file), else the first of the resource candidates.
Result<fs::path> find_vocab_file();
// A JSON object of non-negative integer ids; each non-empty key gives its first
// character.
Result<CtcVocab> parse_ctc_vocab(const std::string& json_text);
// Never fails: a missing or broken file gives an empty map and a warning on stderr.
CtcVocab load_ctc_vocab();
// The vocabulary of a route (ONNX and GGUF each keep their own), loaded on first use
// and kept for the life of the process.
const CtcVocab& ctc_vocab(AlignModelKind kind);
// Forgets both loaded vocabularies, so a test can point at another file.
void reset_ctc_vocab_for_tests();

}  // namespace quorle::alignment
