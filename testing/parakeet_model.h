#pragma once
// Synthetic parakeet models (the "parakeet" layout of the GGUF writer): the family's keys,
// its filterbank and window, the subsampling stack, FastConformer layers with batch-norm
// statistics, the LSTM prediction network, the joint network and optionally a CTC head.
// The vocabulary holds "<unk>", a few SentencePiece words ("▁hello", "▁world", "."),
// Japanese pieces without the word marker ("こ", "ん", "に", "ち", "は", "。") and "[PADn]"
// pieces up to `vocab`; the blank follows the last piece.
//
// Hand-set (favour=ID): every weight zero (the encoder's output is then zero), the joint's
// output bias favouring piece ID and duration index `dur`, so TDT emits ID every `dur`
// frames and RNNT (durations=0) ten times a frame. With ctc=1 and pick=ID the CTC head's
// bias picks ID on every frame. Otherwise every weight is seeded random.
//
// Parameters: layers=2 d=16 heads=2 ff=32 kernel=5 channels=4 n_mels=16 n_fft=512 hop=160
// win=400 pred=8 pred_layers=2 joint=8 vocab=0 durations=5 ctc=0 xscaling=1 frame_cs=8
// type=f32 dw_type=f32 favour=-1 dur=4 pick=-1 no_var=-1 (a layer without
// "conv.bn.running_var") seed=1.

#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

// The FastConformer encoder's tensors, shared by every layout built on it.
struct FastConformerSizes {
  int64_t layers, d, heads, ff, kernel, channels, n_mels, n_fft, win;
};
class FastConformerWriter {
 public:
  // hand: every tensor without given values is zero
  FastConformerWriter(GgufModel& m, bool hand);
  void add(const std::string& name, std::vector<int64_t> shape, ggml_type t, float scale, std::vector<float> values = {});
  void linear(const std::string& name, int64_t in, int64_t out, ggml_type t);  // NAME.weight [in, out], NAME.bias
  void norm(const std::string& name, int64_t n);
  // The filterbank, window, subsampling stack and layers with batch-norm statistics; layer
  // `no_var` goes without "conv.bn.running_var".
  void encoder(const FastConformerSizes& z, ggml_type type, ggml_type dw_type, int64_t no_var);
  // PREFIX + n_mels, n_fft, win_length, hop_length, d_model, LAYERS_KEY, n_heads, head_dim,
  // ff_dim, subsampling_channels, conv_kernel
  static void keys(GgufModel& m, const std::string& prefix, const FastConformerSizes& z, int64_t hop,
                   const char* layers_key = "n_layers");

 private:
  GgufModel& m_;
  bool hand_;
};

Result<GgufModel> parakeet_model(const GgufParams& params);

// The layout's pieces (without padding), in id order.
std::vector<std::string> parakeet_layout_vocab();

}  // namespace quorle::testing
