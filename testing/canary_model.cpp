#include "testing/canary_model.h"

#include <cmath>

#include "testing/parakeet_model.h"

namespace quorle::testing {

std::vector<std::string> canary_layout_vocab() {
  return {"<unk>",
          "<|endoftext|>",
          "<|startofcontext|>",
          "<|startoftranscript|>",
          "<|emo:undefined|>",
          "<|en|>",
          "<|de|>",
          "<|pnc|>",
          "<|nopnc|>",
          "<|notimestamp|>",
          "<|nodiarize|>",
          "\xE2\x96\x81hello",
          "\xE2\x96\x81world",
          "\xE2\x96\x81" "a",
          "\xE2\x96\x81Hello",
          "."};
}

namespace {

struct EncoderParams {
  std::map<std::string, int64_t> v;
  FastConformerSizes sizes{};
  ggml_type type = GGML_TYPE_F32, dw_type = GGML_TYPE_F32;
};

// The encoder's parameters, with those of the layout added to the table.
Result<EncoderParams> encoder_params(const GgufParams& p, std::initializer_list<ParamDefault> more) {
  auto counts = param_counts(p, {{"layers", 2},   {"d", 16},      {"heads", 2},   {"ff", 32},   {"kernel", 5},
                                 {"channels", 4}, {"n_mels", 16}, {"n_fft", 512}, {"hop", 160}, {"win", 400},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto extra = param_counts(p, more);
  if (!extra) return fail(extra.error());
  EncoderParams e;
  e.v = *counts;
  e.v.insert(extra->begin(), extra->end());
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto dw_type = parse_ggml_type(param_str(p, "dw_type", "f32"));
  if (!dw_type) return fail(dw_type.error());
  e.type = *type;
  e.dw_type = *dw_type;
  auto& v = e.v;
  e.sizes = {v["layers"], v["d"], v["heads"], v["ff"], v["kernel"], v["channels"], v["n_mels"], v["n_fft"], v["win"]};
  if (v["d"] < 1 || v["heads"] < 1 || v["d"] % v["heads"] != 0 || v["kernel"] < 1 || v["channels"] < 1 ||
      v["n_mels"] < 1 || v["win"] < 1)
    return fail("widths, heads, kernel and channels must be positive, d a multiple of heads");
  return e;
}

}  // namespace

Result<GgufModel> canary_ctc_model(const GgufParams& p) {
  auto e = encoder_params(p, {{"xscaling", 0}, {"frame_cs", 8}, {"tokens", 1}});
  if (!e) return fail(e.error());
  auto pick = param_int(p, "pick", -1);
  if (!pick) return fail(pick.error());
  std::map<std::string, int64_t>& v = e->v;
  const std::vector<std::string> vocab = canary_layout_vocab();
  const auto pieces = static_cast<int64_t>(vocab.size());
  if (*pick >= pieces) return fail("pick must name a piece");

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  FastConformerWriter::keys(m, "canary_ctc.", e->sizes, v["hop"]);
  auto u32 = [&](const char* key, int64_t value) {
    m.keys.push_back({std::string("canary_ctc.") + key, static_cast<uint32_t>(value)});
  };
  u32("vocab_size", pieces);
  u32("blank_id", pieces);
  u32("frame_dur_cs", v["frame_cs"]);
  u32("xscaling", v["xscaling"]);
  if (v["tokens"]) m.keys.push_back({"tokenizer.ggml.tokens", vocab});

  FastConformerWriter w(m, *pick >= 0);
  w.encoder(e->sizes, e->type, e->dw_type, -1);
  const int64_t d = v["d"], V = pieces + 1;
  w.add("ctc.weight", {d, V}, e->type, 1.0f / std::sqrt(static_cast<float>(d)));
  std::vector<float> bias;
  if (*pick >= 0) {
    bias.assign(static_cast<size_t>(V), 0.0f);
    bias[static_cast<size_t>(*pick)] = 5.0f;
  }
  w.add("ctc.bias", {V}, GGML_TYPE_F32, 0.1f, bias);
  return m;
}

static GgufLayoutEntry canary_ctc_entry(
    "canary_ctc",
    "layers=2 d=16 heads=2 ff=32 kernel=5 channels=4 n_mels=16 n_fft=512 hop=160 win=400 xscaling=0 frame_cs=8 "
    "type=f32 dw_type=f32 pick=-1 tokens=1 seed=1: a canary-ctc model; pick=ID makes it hand-set (zero weights, the "
    "CTC bias picking piece ID), tokens=0 leaves out the vocabulary",
    canary_ctc_model);

}  // namespace quorle::testing
