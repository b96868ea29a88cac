/*
 * Appends a granite conformer encoder to a model that the caller is building, with the metadata
 * keys and the tensors added by separate functions. Both must be given the same
 * GraniteEncoderLayout, since the sizes in the keys have to agree with the tensor shapes. Nothing
 * is validated here, so the caller has to pass positive widths and a head count that divides d.
 * The seeded linear and norm helpers are also open to other layout builders.
 */
#include "testing/granite_encoder_layout.h"

#include <cmath>
#include <string>

#include "engine/core/mel.h"

namespace quorle::testing {

namespace {

float inv_sqrt(int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

}  // namespace

// The shape puts the input width first because that is ggml's row length. Empty values ask the
// writer for random ones, so 16 inputs give weights in [-0.25, 0.25), which keeps output size
// roughly independent of the width. The bias stays F32 whatever type the weight has.
void add_seeded_linear(GgufModel& m, const std::string& name, int64_t in, int64_t out, ggml_type t) {
  m.tensors.push_back({name + ".weight", t, {in, out}, {}, inv_sqrt(in)});
  m.tensors.push_back({name + ".bias", GGML_TYPE_F32, {out}, {}, 0.1f});
}

void add_seeded_norm(GgufModel& m, const std::string& name, int64_t n) {
  m.tensors.push_back({name + ".weight", GGML_TYPE_F32, {n}, {}, 1.0f});
  m.tensors.push_back({name + ".bias", GGML_TYPE_F32, {n}, {}, 0.1f});
}

void add_granite_encoder_keys(GgufModel& m, const std::string& prefix, const GraniteEncoderLayout& l) {
  // The prefix is joined as it stands, so it must bring its own trailing dot.
  auto u32 = [&](const char* key, int64_t value) { m.keys.push_back({prefix + key, static_cast<uint32_t>(value)}); };
  u32("enc.n_layers", l.layers);
  u32("enc.d_model", l.d);
  u32("enc.n_heads", l.heads);
  u32("enc.head_dim", l.d / l.heads);
  // Must equal the row length of enc.input in add_granite_encoder_tensors, where the same 160 is
  // written out.
  u32("enc.input_dim", 160);
  u32("enc.conv_kernel", l.kernel);
  u32("enc.ff_dim", l.ff);
  u32("enc.context_size", l.context);
  u32("enc.max_pos_emb", l.max_pos);
}

void add_granite_encoder_tensors(GgufModel& m, const GraniteEncoderLayout& l) {
  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, std::vector<float> values,
                 float scale) {
    m.tensors.push_back({name, t, std::move(shape), std::move(values), scale});
  };
  auto linear = [&](const std::string& name, int64_t in, int64_t out, ggml_type t) {
    add_seeded_linear(m, name, in, out, t);
  };
  auto norm = [&](const std::string& name, int64_t n) { add_seeded_norm(m, name, n); };
  const int64_t ed = l.d;
  // the front end's filterbank: frequency bins of 80 filters each
  std::vector<float> fb = core_mel_filterbank(16000, 512, 80, 0.0f, 8000.0f, true);
  // A 512-point transform has 257 bins, so the default keeps all 257 * 80 = 20560 values. A larger
  // count pads with zeros and a smaller one cuts the tail, which keeps the data in step with the
  // shape.
  fb.resize(static_cast<size_t>(l.filters * 80), 0.0f);
  add("audio.mel_filters", {80, l.filters}, GGML_TYPE_F32, fb, 1.0f);

  // With d=16, ch is 32 and conv_up yields 64 channels, the doubling that a conformer's gated
  // linear unit halves again before the depthwise step. A max_pos of 8 gives 17 rows, one for each
  // offset from -8 to 8.
  const int64_t ch = 2 * ed, ehd = ed / l.heads, rows_rel = 2 * l.max_pos + 1;
  linear("enc.input", 160, ed, l.type);
  if (l.ctc > 0) {
    linear("enc.ctc_out", ed, l.ctc, GGML_TYPE_F32);
    linear("enc.ctc_mid", l.ctc, ed, GGML_TYPE_F32);
  }
  // pointwise convolutions keep their kernel dimension of 1 unless a block type needs whole rows
  auto pointwise = [&](int64_t in, int64_t out) {
    // A q8_0 block holds 32 values, which a row of length 1 can never fill; with the input width
    // first, a row of 64 fills two.
    return ggml_blck_size(l.type) == 1 ? std::vector<int64_t>{1, in, out} : std::vector<int64_t>{in, out};
  };
  for (int64_t i = 0; i < l.layers; ++i) {
    const std::string b = "enc.blk." + std::to_string(i) + ".";
    norm(b + "attn_norm", ed);
    add(b + "attn_q.weight", {ed, ed}, l.type, {}, inv_sqrt(ed));
    add(b + "attn_kv.weight", {ed, 2 * ed}, l.type, {}, inv_sqrt(ed));
    linear(b + "attn_out", ed, ed, l.type);
    if (l.rel) add(b + "attn_rel_pos.weight", {ehd, rows_rel}, GGML_TYPE_F32, {}, 0.5f);
    add(b + "conv_up.weight", pointwise(ed, 2 * ch), l.type, {}, inv_sqrt(ed));
    add(b + "conv_up.bias", {2 * ch}, GGML_TYPE_F32, {}, 0.1f);
    add(b + "conv_dw.weight", {l.kernel, 1, ch}, GGML_TYPE_F32, {}, inv_sqrt(l.kernel));
    add(b + "conv_bn.weight", {ch}, GGML_TYPE_F32, {}, 1.0f);
    add(b + "conv_bn.bias", {ch}, GGML_TYPE_F32, {}, 0.1f);
    add(b + "conv_bn.running_mean", {ch}, GGML_TYPE_F32, {}, 0.2f);
    std::vector<float> var(static_cast<size_t>(ch));
    // The variances are given because random values would include negative ones, which have no
    // square root. They cycle through 0.5 to 1.1 in steps of 0.1, starting again at j = 7.
    for (size_t j = 0; j < var.size(); ++j) var[j] = 0.5f + 0.1f * static_cast<float>(j % 7);
    add(b + "conv_bn.running_var", {ch}, GGML_TYPE_F32, var, 1.0f);
    add(b + "conv_down.weight", pointwise(ch, ed), l.type, {}, inv_sqrt(ch));
    add(b + "conv_down.bias", {ed}, GGML_TYPE_F32, {}, 0.1f);
    norm(b + "conv_norm", ed);
    for (const char* f : {"ff1", "ff2"}) {
      norm(b + f + "_norm", ed);
      linear(b + f + "_up", ed, l.ff, l.type);
      linear(b + f + "_down", l.ff, ed, l.type);
    }
    norm(b + "post_norm", ed);
  }
}

}  // namespace quorle::testing
