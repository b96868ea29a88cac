/*
 * Appends the tensors of a whisper-style audio encoder to a model, under the names the caller
 * gives. The entries carry a shape, a type and a scale but no values, except for the mel
 * filterbank and window, which are computed here. Extents run innermost first, so {D, A} is a
 * matrix from D inputs to A outputs.
 */
#include "testing/whisper_encoder_layout.h"

#include <cmath>

#include "engine/core/mel.h"

namespace quorle::testing {

void add_mel_tables(GgufModel& m, int64_t mels) {
  // frequency-bin rows of mel weights, and a periodic Hann window
  m.tensors.push_back({"audio.mel_filters",
                       GGML_TYPE_F32,
                       {mels, 201},
                       core_mel_filterbank(16000, 400, static_cast<int>(mels), 0.0f, 8000.0f, true),
                       1.0f});
  std::vector<float> window(400);
  // Dividing by 400 rather than 399 is what makes the window periodic: it is 0 at i = 0 and 1 at i
  // = 200, and the closing zero at 400 is left out.
  for (size_t i = 0; i < window.size(); ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / 400.0));
  m.tensors.push_back({"audio.mel_window", GGML_TYPE_F32, {400}, std::move(window), 1.0f});
}

void add_whisper_encoder(GgufModel& m, const WhisperEncoderShape& s, const WhisperEncoderNames& n) {
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale, ggml_type t = GGML_TYPE_F32) {
    m.tensors.push_back({name, t, std::move(shape), {}, scale});
  };
  // A is the attention width and may differ from D, so attn_out maps A back to D; the default
  // shape gives 2 * 8 = 16 for A and 16 for D.
  const int64_t D = s.d, A = s.heads * s.head_dim;
  add(n.conv1 + "weight", {3, s.mels, D}, 0.3f);
  add(n.conv1 + "bias", {D}, 0.1f);
  add(n.conv2 + "weight", {3, D, D}, 0.3f);
  add(n.conv2 + "bias", {D}, 0.1f);
  if (!n.positions.empty()) add(n.positions, {D, 1500}, 0.5f);
  for (int64_t l = 0; l < s.layers; ++l) {
    const std::string b = n.layer + std::to_string(l) + ".";
    add(b + "attn_norm.weight", {D}, 1.0f);
    add(b + "attn_norm.bias", {D}, 0.1f);
    add(b + "attn_q.weight", {D, A}, 0.3f, s.type);
    add(b + "attn_q.bias", {A}, 0.1f);
    add(b + "attn_k.weight", {D, A}, 0.3f, s.type);
    add(b + "attn_v.weight", {D, A}, 0.3f, s.type);
    add(b + "attn_v.bias", {A}, 0.1f);
    add(b + "attn_out.weight", {A, D}, 0.3f, s.type);
    add(b + "attn_out.bias", {D}, 0.1f);
    add(b + "ffn_norm.weight", {D}, 1.0f);
    add(b + "ffn_norm.bias", {D}, 0.1f);
    add(b + n.up + "weight", {D, s.ff}, 0.3f, s.type);
    add(b + n.up + "bias", {s.ff}, 0.1f);
    add(b + n.down + "weight", {s.ff, D}, 0.2f, s.type);
    add(b + n.down + "bias", {D}, 0.1f);
  }
  add(n.norm + "weight", {D}, 1.0f);
  add(n.norm + "bias", {D}, 0.1f);
  // Four frames of D values are joined into one projector input: D = 16 gives 64 inputs.
  add(n.proj1 + "weight", {4 * D, s.out}, 0.2f, s.type);
  if (n.proj_bias) add(n.proj1 + "bias", {s.out}, 0.1f);
  add(n.proj2 + "weight", {s.out, s.out}, 0.3f, s.type);
  if (n.proj_bias) add(n.proj2 + "bias", {s.out}, 0.1f);
  if (s.mel_tables) add_mel_tables(m, s.mels);
}

}  // namespace quorle::testing
