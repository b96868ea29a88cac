/*
 * Builds small synthetic speech models in memory from text parameters, one builder per family.
 * Both builders read counts, types and pick, check the ranges, pad the vocabulary, and then write
 * keys and tensors into a GgufModel through a SanmWriter that refers to it. The checks all come
 * before the first key, so a bad parameter yields an error and not a partial model. The static
 * entries at the end pair each builder with its name and parameter text.
 */
#include "testing/sanm_model.h"

#include <cmath>

namespace quorle::testing {

// A piece's index is the ID that pick names, so pick=12 is the first word piece. Inserting a piece
// renumbers those after it and raises the smallest vocab accepted.
std::vector<std::string> sensevoice_layout_vocab() {
  return {"<blank>",
          "<s>",
          "</s>",
          "<|zh|>",
          "<|en|>",
          "<|yue|>",
          "<|ja|>",
          "<|ko|>",
          "<|nospeech|>",
          "<|Speech|>",
          "<|NEUTRAL|>",
          "<|withitn|>",
          "\xE2\x96\x81hello",
          "\xE2\x96\x81world",
          "\xE4\xBD\xA0",
          "\xE5\xA5\xBD"};
}

// <unk> must stay at the highest ID, so padded() gets keep_last for this list: ID 11 by default,
// 19 with vocab=20.
std::vector<std::string> paraformer_layout_vocab() {
  return {"<blank>",      "<s>",          "</s>",  "hel@@", "lo", "world",
          "\xE4\xBD\xA0", "\xE5\xA5\xBD", "hello", "ok@@",  "ay", "<unk>"};
}

namespace {

constexpr int kQueryRows = 16;

// Filler pieces carry their own ID in the name, which keeps them distinct: 16 pieces and vocab=18
// add w16 and w17 behind the prefix bytes. With keep_last the final piece is lifted off and put
// back, so 12 pieces and vocab=14 give w11, w12 and then the old last piece at 13. A vocab below
// the list's length is refused, not cut.
Result<std::vector<std::string>> padded(std::vector<std::string> vocab, const GgufParams& p, bool keep_last) {
  auto n = param_int(p, "vocab", static_cast<int64_t>(vocab.size()));
  if (!n || *n < static_cast<int64_t>(vocab.size()) || *n > (1 << 20))
    return fail("vocab must be a count from the layout's own pieces up to 2^20");
  std::string last = vocab.back();
  if (keep_last) vocab.pop_back();
  for (auto i = static_cast<int64_t>(vocab.size()); i < *n - (keep_last ? 1 : 0); ++i)
    vocab.push_back(std::string(keep_last ? "w" : "\xE2\x96\x81w").append(std::to_string(i)));
  if (keep_last) vocab.push_back(last);
  return vocab;
}

Result<ggml_type> type_param(const GgufParams& p, const char* key) { return parse_ggml_type(param_str(p, key, "f32")); }

// A head's bias: empty (seeded) unless a piece is picked, then 5 for it and 0 elsewhere.
std::vector<float> picked_bias(int64_t V, int64_t pick) {
  // A negative pick leaves the vector empty, which SanmWriter::add passes on as it is. The index
  // below is not checked here: callers must have refused pick >= V.
  std::vector<float> bias;
  if (pick >= 0) {
    bias.assign(static_cast<size_t>(V), 0.0f);
    bias[static_cast<size_t>(pick)] = 5.0f;
  }
  return bias;
}

void put_u32(GgufModel& m, const char* family, const char* key, int64_t value) {
  m.keys.push_back({std::string(family) + "." + key, static_cast<uint32_t>(value)});
}

}  // namespace

Result<GgufModel> sensevoice_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"base", 2},
                                 {"tp", 1},
                                 {"d", 16},
                                 {"heads", 2},
                                 {"ff", 32},
                                 {"kernel", 3},
                                 {"n_mels", 8},
                                 {"lfr_m", 7},
                                 {"lfr_n", 6},
                                 {"tokens", 1},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  auto pick = param_int(p, "pick", -1);
  auto type = type_param(p, "type");
  auto fsmn_type = type_param(p, "fsmn_type");
  auto query_type = type_param(p, "query_type");
  if (!pick) return fail(pick.error());
  if (!type || !fsmn_type || !query_type) return fail("type, fsmn_type and query_type must name ggml types");
  if (v["d"] < 1 || v["heads"] < 1 || v["d"] % v["heads"] != 0 || v["base"] < 1 || v["n_mels"] < 1 || v["lfr_m"] < 1)
    return fail("d must be a multiple of heads; base, n_mels and lfr_m positive");
  auto vocab = padded(sensevoice_layout_vocab(), p, false);
  if (!vocab) return fail(vocab.error());
  const auto V = static_cast<int64_t>(vocab->size());
  // The bound is the padded size, so the vocabulary must exist first: vocab=16 refuses pick=16,
  // vocab=20 accepts it.
  if (*pick >= V) return fail("pick must name a piece");

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  put_u32(m, "sensevoice", "vocab_size", V);
  // With tokens=0 only the strings go; vocab_size and the CTC shapes keep V.
  if (v["tokens"]) m.keys.push_back({"tokenizer.ggml.tokens", *vocab});

  SanmWriter w{m, *type};
  const int64_t d = v["d"], d_in = v["n_mels"] * v["lfr_m"];
  w.scaled_encoder("sensevoice", v, *fsmn_type);
  // Query rows are as wide as a feature row. The blocks of q8_0 hold 32 values, so the default 8 ×
  // 7 = 56 makes add() fall back to f16, while n_mels=32 gives 224 = 7 × 32 and keeps q8_0.
  w.add("sensevoice.query_embed.w", {d_in, kQueryRows}, *query_type, 1.0f);
  // Weight and bias switch together: with a zero weight the input has no say and the scores are
  // the bias alone.
  const bool hand = *pick >= 0;
  w.add("sensevoice.ctc.w", {d, V}, *type, 1.0f / std::sqrt(static_cast<float>(d)), {}, hand);
  w.add("sensevoice.ctc.b", {V}, GGML_TYPE_F32, 0.1f, picked_bias(V, *pick));
  return m;
}

Result<GgufModel> paraformer_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"enc0", 1},
                                 {"enc", 2},
                                 {"dec", 2},
                                 {"d", 16},
                                 {"heads", 2},
                                 {"ff", 32},
                                 {"kernel", 3},
                                 {"dec_kernel", 3},
                                 {"lfr_m", 7},
                                 {"lfr_n", 6},
                                 {"post", 1},
                                 {"cmvn", 1},
                                 {"tokens", 1},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  auto pick = param_int(p, "pick", -1);
  auto type = type_param(p, "type");
  auto cif_type = type_param(p, "cif_type");
  if (!pick) return fail(pick.error());
  if (!type || !cif_type) return fail("type and cif_type must name ggml types");
  if (v["d"] < 1 || v["heads"] < 1 || v["d"] % v["heads"] != 0 || v["enc0"] < 1 || v["lfr_m"] < 1)
    return fail("d must be a multiple of heads; enc0 and lfr_m positive");
  auto vocab = padded(paraformer_layout_vocab(), p, true);
  if (!vocab) return fail(vocab.error());
  const auto V = static_cast<int64_t>(vocab->size());
  if (*pick >= V) return fail("pick must name a piece");

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* key, int64_t value) { put_u32(m, "paraformer", key, value); };
  // ff and dec_kernel get no key, nor does the 80 in D; they show only in tensor shapes.
  u32("d_model", v["d"]);
  u32("n_heads", v["heads"]);
  u32("n_enc_blocks0", v["enc0"]);
  u32("n_enc_blocks", v["enc"]);
  u32("sanm_kernel", v["kernel"]);
  u32("n_dec_blocks", v["dec"]);
  u32("vocab_size", V);
  u32("lfr_m", v["lfr_m"]);
  u32("lfr_n", v["lfr_n"]);
  if (v["tokens"]) m.keys.push_back({"tokenizer.tokens", *vocab});

  SanmWriter w{m, *type};
  const int64_t d = v["d"], ff = v["ff"], D = 80 * v["lfr_m"];
  const bool hand = *pick >= 0;
  if (v["cmvn"]) {
    w.add("paraformer.cmvn_shift", {D}, GGML_TYPE_F32, 2.0f);
    w.add("paraformer.cmvn_scale", {D}, GGML_TYPE_F32, 0.5f);
  }
  // Only block 0 takes the wide row (560 by default) and brings it down to d. The enc blocks all
  // expect d, which is why enc0 must be at least 1.
  for (int64_t i = 0; i < v["enc0"]; ++i)
    w.sanm_block("paraformer.enc0.blk." + std::to_string(i) + ".", i == 0 ? D : d, d, ff, v["kernel"], GGML_TYPE_F32);
  for (int64_t i = 0; i < v["enc"]; ++i)
    w.sanm_block("paraformer.enc.blk." + std::to_string(i) + ".", d, d, ff, v["kernel"], GGML_TYPE_F32);
  w.norm("paraformer.enc.after_norm", d);
  // Each convolution output sums 3 × d products, so the scale shrinks with the root of that count:
  // d=16 gives 1/√48, about 0.14.
  const float cif_scale = 1.0f / std::sqrt(static_cast<float>(3 * d));
  // A row here is the kernel's 3 values, so a cif_type with blocks of 32 ends as f16 for this
  // tensor whatever d is.
  w.add("paraformer.cif.conv.w", {3, d, d}, *cif_type, cif_scale, {}, hand);
  w.add("paraformer.cif.conv.b", {d}, *cif_type, 0.1f, {}, hand);
  w.add("paraformer.cif.out.w", {d}, *cif_type, 1.0f / std::sqrt(static_cast<float>(d)), {}, hand);
  w.add("paraformer.cif.out.b", {1}, *cif_type, 0.1f, {}, hand);
  for (int64_t i = 0; i < v["dec"]; ++i) {
    const std::string b = "paraformer.dec.blk." + std::to_string(i) + ".";
    w.ffn_half(b, d, ff);
    w.norm(b + "norm2", d);
    w.add(b + "fsmn.w", {v["dec_kernel"], d}, GGML_TYPE_F32, 0.3f);
    w.norm(b + "norm3", d);
    w.linear(b + "cross.q", d, d);
    w.linear(b + "cross.kv", d, 2 * d);
    w.linear(b + "cross.out", d, d);
  }
  if (v["post"]) w.ffn_half("paraformer.dec.post.", d, ff);
  w.norm("paraformer.dec.after_norm", d);
  w.add("paraformer.dec.output.w", {d, V}, *type, 1.0f / std::sqrt(static_cast<float>(d)), {}, hand);
  w.add("paraformer.dec.output.b", {V}, GGML_TYPE_F32, 0.1f, picked_bias(V, *pick));
  // Stays seeded under pick: the output head ignores its input then, so the embeddings cannot
  // change the chosen piece.
  w.add("paraformer.dec.embed.w", {d, V}, *type, 1.0f);
  return m;
}

// The text repeats by hand the defaults given to param_counts, so change both together; vocab=16
// is the length of sensevoice_layout_vocab().
static GgufLayoutEntry sensevoice_entry(
    "sensevoice",
    "base=2 tp=1 d=16 heads=2 ff=32 kernel=3 n_mels=8 lfr_m=7 lfr_n=6 type=f32 fsmn_type=f32 query_type=f32 pick=-1 "
    "tokens=1 vocab=16 seed=1: a sensevoice model; pick=ID makes the CTC head pick piece ID everywhere, tokens=0 "
    "leaves "
    "out the vocabulary",
    sensevoice_model);

static GgufLayoutEntry paraformer_entry(
    "paraformer",
    "enc0=1 enc=2 dec=2 d=16 heads=2 ff=32 kernel=3 dec_kernel=3 lfr_m=7 lfr_n=6 type=f32 cif_type=f32 post=1 cmvn=1 "
    "pick=-1 tokens=1 vocab=12 seed=1: a paraformer model (80 mel bins); pick=ID zeroes the CIF (alpha 0.5 a frame) "
    "and "
    "makes the output pick piece ID, tokens=0 leaves out the vocabulary",
    paraformer_model);

}  // namespace quorle::testing
