#pragma once
// Constant tables of the whisper recogniser and its voice-activity model, built once at
// start-up and never changed: languages, weight names and the operators that consume
// them, model-size names, alignment-head presets, non-speech token texts and the
// 400-point sine, cosine and window cache of the mel front end.

#include <ggml.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonus {

struct Language {
  int id;
  std::string name;  // English, lower case
};

// Language code -> (id 0..99, name), ordered by code.
const std::map<std::string, Language>& whisper_languages();
// By code first, then by exact name in id order; -1 when neither matches.
int whisper_language_id(std::string_view code_or_name);
// The code or name of an id; null for an unknown id.
const char* whisper_language_code(int id);
const char* whisper_language_name(int id);

// Parts of the whisper model whose weights are named by kind.
enum WhisperPart { kWhisperEncoder = 0, kWhisperDecoder = 1, kWhisperCrossAttention = 2 };

// Weight kind (0..25) -> the operator that consumes the weight.
const std::map<int, ggml_op>& whisper_weight_ops();
// Part -> (weight kind -> tensor name); "%d" stands for the layer number.
const std::map<int, std::map<int, std::string>>& whisper_weight_names();

// The same two tables for the whisper voice-activity model (kinds 0..14, one part).
const std::map<int, ggml_op>& whisper_vad_weight_ops();
const std::map<int, std::string>& whisper_vad_weight_names();

// Model-size number -> name (0 "unknown" .. 5 "large").
const std::map<int, std::string>& whisper_model_size_names();

struct AlignmentHead {
  int text_layer;
  int head;
  bool operator==(const AlignmentHead&) const = default;
};
// Preset number (3..14) -> the cross-attention heads used for timestamp alignment.
const std::map<int, std::vector<AlignmentHead>>& whisper_alignment_heads();

// Texts whose tokens are suppressed when non-speech tokens are to be suppressed.
const std::vector<std::string>& whisper_non_speech_tokens();

constexpr int kSinCosSize = 400;
// Laid out one after another: the mel front end reads them as FFT twiddles and window.
struct SinCosCache {
  float sin[kSinCosSize];
  float cos[kSinCosSize];
  float window[kSinCosSize];  // periodic Hann
};
const SinCosCache& whisper_sin_cos_cache();

}  // namespace sonus
