#pragma once
// Synthetic whisper models in the legacy "lmgg" container, for tests and benchmarks:
// seeded random weights of any shape, a zero-weight file without tensors, and a hand-set
// model whose logits follow a short chain of tokens that can be worked out by hand.

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/result.h"

namespace quorle::testing {

struct WhisperShape {
  int32_t n_vocab = 51865;
  int32_t n_audio_ctx = 12;
  int32_t n_audio_state = 16;
  int32_t n_audio_head = 2;
  int32_t n_audio_layer = 2;
  int32_t n_text_ctx = 16;
  int32_t n_text_state = 16;
  int32_t n_text_head = 2;
  int32_t n_text_layer = 2;
  int32_t n_mels = 8;
  int32_t ftype = 0;  // 0 f32 weights, 1 f16, 7 q8_0 ... (ggml's ftype values)
};

struct WhisperTensor {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  std::vector<int64_t> ne;    // innermost first
  std::vector<float> values;  // row-major in ggml order; written in `type`
};

struct WhisperFile {
  uint32_t magic = 0x67676D6C;
  WhisperShape shape;
  int32_t filter_n_mel = 0;
  int32_t filter_n_fft = 0;
  std::vector<float> filters;
  std::vector<std::string> vocab;
  std::vector<WhisperTensor> tensors;
};

// The tensors a model of this shape has, in the loader's order, values empty.
std::vector<WhisperTensor> whisper_tensor_list(const WhisperShape& shape);

// A small vocabulary: letters, digits, a few punctuation marks and words, among them
// " hello" (kHelloId) and " world" (kWorldId).
std::vector<std::string> whisper_test_vocab();
constexpr int32_t kHelloId = 66;
constexpr int32_t kWorldId = 67;

// Seeded random weights (scaled so activations stay near 1), real mel filters (n_mels x 201).
WhisperFile whisper_random_model(const WhisperShape& shape, uint64_t seed);
// The same header, filters and vocabulary with no tensor records.
WhisperFile whisper_empty_model(const WhisperShape& shape);

// The hand-set model: 16 wide, one block each side, every attention weight and the
// encoder zero, unit norms, no positional embedding. The embedding is tied: chain token
// number k has row kEmbedScale * e_k, all other rows are zero; the decoder MLP sends the
// token in dimension k to its successor's dimension. After SOT the most likely tokens are
// then BEG, " hello", " world", the timestamp BEG + kHandTimestamp, EOT (EOT follows
// itself); TRANSCRIBE is followed by BEG. With `language` (a code), SOT is followed by
// that language's token and the language token by TRANSCRIBE.
constexpr int kHandTimestamp = 50;
constexpr float kEmbedScale = 4.0f;
constexpr float kMlpIn = 50.0f;
constexpr float kMlpOut = 0.1f;
WhisperFile whisper_hand_model(const std::string& language = "");
// The chain tokens of the hand-set model by dimension (ids for n_vocab 51865).
std::vector<int32_t> whisper_hand_chain(const std::string& language = "");
// The successor dimension of each chain dimension.
std::vector<int> whisper_hand_successors(const std::string& language = "");

Result<void> write_whisper_file(const std::string& path, const WhisperFile& file);
std::vector<uint8_t> whisper_file_bytes(const WhisperFile& file);

}  // namespace quorle::testing
