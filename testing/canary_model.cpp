/*
 * Builds two kinds of speech model on a shared encoder: one with a CTC head, one with a
 * transformer decoder. Both read their parameters through encoder_params and vocab_of, write the
 * metadata keys, then let a FastConformerWriter add the encoder before their own tensors. Each has
 * a hand-set mode in which chosen biases or matrices fix the output, so a test can know the text
 * in advance. The entries at the end register the two builders as layouts.
 */
#include "testing/canary_model.h"

#include <cmath>

#include "testing/parakeet_model.h"

namespace quorle::testing {

std::vector<std::string> canary_layout_vocab() {
  // A piece's position is its id, and the chain table in canary_model names ids 1 and 10 to 15, so
  // new pieces belong at the end. The bytes E2 96 81 are the "▁" that marks a word start. The
  // literal before "a" is split because a is a hex digit and would otherwise be read as part of
  // the escape.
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

// The layout's pieces, padded with "▁wN" pieces to `vocab` entries when that is larger.
Result<std::vector<std::string>> vocab_of(const GgufParams& p) {
  // A count at or below the layout's own size changes nothing; pieces are never dropped. vocab=18
  // adds "▁w16" and "▁w17", so the number in a padding piece is its id.
  std::vector<std::string> vocab = canary_layout_vocab();
  auto n = param_int(p, "vocab", static_cast<int64_t>(vocab.size()));
  if (!n || *n > (1 << 20)) return fail("vocab must be a count of at most 2^20");
  for (auto i = static_cast<int64_t>(vocab.size()); i < *n; ++i) vocab.push_back("\xE2\x96\x81w" + std::to_string(i));
  return vocab;
}

// The checked parameters of one model. The sizes are copied out of the table once, so a later
// change to the table does not reach them.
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
  // insert keeps an entry that is already there, so a layout cannot replace an encoder default by
  // listing the same name again.
  e.v.insert(extra->begin(), extra->end());
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto dw_type = parse_ggml_type(param_str(p, "dw_type", "f32"));
  if (!dw_type) return fail(dw_type.error());
  e.type = *type;
  e.dw_type = *dw_type;
  // Looking up a name that is in neither table would quietly add it with the value 0, so every
  // name read through v must be listed in one of them.
  auto& v = e.v;
  // Filled by position, so this order must match the members of FastConformerSizes. The hop is not
  // among them and goes to the key writer separately.
  e.sizes = {v["layers"], v["d"], v["heads"], v["ff"], v["kernel"], v["channels"], v["n_mels"], v["n_fft"], v["win"]};
  // The test of heads comes before the remainder, so heads=0 is refused and never divides.
  if (v["d"] < 1 || v["heads"] < 1 || v["d"] % v["heads"] != 0 || v["kernel"] < 1 || v["channels"] < 1 ||
      v["n_mels"] < 1 || v["win"] < 1)
    return fail("widths, heads, kernel and channels must be positive, d a multiple of heads");
  return e;
}

}  // namespace

Result<GgufModel> canary_ctc_model(const GgufParams& p) {
  auto e = encoder_params(p, {{"xscaling", 0}, {"frame_cs", 8}, {"tokens", 1}});
  if (!e) return fail(e.error());
  // Any negative pick means an ordinary model, while 0 is a real choice: piece 0.
  auto pick = param_int(p, "pick", -1);
  if (!pick) return fail(pick.error());
  std::map<std::string, int64_t>& v = e->v;
  auto vocab_or = vocab_of(p);
  if (!vocab_or) return fail(vocab_or.error());
  const std::vector<std::string>& vocab = *vocab_or;
  const auto pieces = static_cast<int64_t>(vocab.size());
  // The blank's id equals the number of pieces, so this bound also keeps the blank from being
  // picked: with 16 pieces, 0 to 15 pass and 16 fails.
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
  // The head has one output more than vocab_size, the last being the blank: 17 outputs for 16
  // pieces.
  const int64_t d = v["d"], V = pieces + 1;
  w.add("ctc.weight", {d, V}, e->type, 1.0f / std::sqrt(static_cast<float>(d)));
  std::vector<float> bias;
  if (*pick >= 0) {
    bias.assign(static_cast<size_t>(V), 0.0f);
    // With zero weights the logits are the bias alone: 5 for the picked piece and 0 for the other
    // 16 outputs, a softmax share of about 0.90 on every frame. A CTC decoder merges such an
    // unbroken run into a single piece.
    bias[static_cast<size_t>(*pick)] = 5.0f;
  }
  w.add("ctc.bias", {V}, GGML_TYPE_F32, 0.1f, bias);
  return m;
}

Result<GgufModel> canary_model(const GgufParams& p) {
  auto e = encoder_params(p, {{"dec_layers", 2}, {"max_ctx", 300}, {"frame_cs", 8}});
  if (!e) return fail(e.error());
  std::map<std::string, int64_t>& v = e->v;
  // The position table can be made longer or shorter than the context length the keys declare.
  // With max_ctx=0 and no pos_rows given, the default is 0 too and is refused here.
  auto pos_rows = param_int(p, "pos_rows", v["max_ctx"]);
  if (!pos_rows || *pos_rows < 1) return fail("pos_rows must be a positive integer");
  const std::string chain = param_str(p, "chain", "");
  auto vocab_or = vocab_of(p);
  if (!vocab_or) return fail(vocab_or.error());
  const std::vector<std::string>& vocab = *vocab_or;
  const auto V = static_cast<int64_t>(vocab.size());
  const int64_t d = v["d"], ff = v["ff"];
  const bool hand = !chain.empty();
  if (hand && chain != "hello" && chain != "alternate" && chain != "endless") return fail("chain: hello, alternate or endless");
  // Each id needs a coordinate of its own in the one-hot embedding, so vocab=20 calls for d of 20
  // or more.
  if (hand && d < V) return fail("a hand-set decoder needs d of at least the vocabulary");

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  const FastConformerSizes& z = e->sizes;
  auto u32 = [&](const char* key, int64_t value) {
    m.keys.push_back({std::string("canary.") + key, static_cast<uint32_t>(value)});
  };
  FastConformerWriter::keys(m, "canary.", z, v["hop"], "enc_n_layers");
  u32("dec_n_layers", v["dec_layers"]);
  u32("vocab_size", V);
  u32("max_dec_ctx", v["max_ctx"]);
  u32("frame_dur_cs", v["frame_cs"]);
  m.keys.push_back({"tokenizer.ggml.tokens", vocab});

  FastConformerWriter w(m, hand);
  w.encoder(z, e->type, e->dw_type, -1);
  auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };
  // Hand-set norms need weights of one, since zeros would wipe out the embedding. A layer norm of
  // a 16-wide one-hot row gives about 3.87 at the hot place and -0.26 elsewhere, so the id stays
  // readable however many norms follow.
  auto norm = [&](const std::string& name) {
    if (!hand) return w.norm(name, d);
    w.add(name + ".weight", {d}, GGML_TYPE_F32, 1.0f, ones(d));
    w.add(name + ".bias", {d}, GGML_TYPE_F32, 0.0f);
  };
  std::vector<float> embed;
  if (hand) {
    embed.assign(static_cast<size_t>(d * V), 0.0f);
    // Row k starts at k * d, so this sets coordinate k of row k: id 3 is found at 3 * 16 + 3 = 51.
    for (int64_t k = 0; k < V; ++k) embed[static_cast<size_t>(k * d + k)] = 1.0f;
  }
  w.add("decoder.embed.weight", {d, V}, e->type, 1.0f, embed);
  w.add("decoder.pos_enc", {d, *pos_rows}, GGML_TYPE_F32, 0.5f);
  norm("decoder.embed_ln");
  for (int64_t l = 0; l < v["dec_layers"]; ++l) {
    const std::string b = "decoder.layers." + std::to_string(l) + ".";
    norm(b + "norm_sa");
    for (const char* n : {"sa_q", "sa_k", "sa_v", "sa_out"}) w.linear(b + n, d, d, e->type);
    norm(b + "norm_ca");
    for (const char* n : {"ca_q", "ca_k", "ca_v", "ca_out"}) w.linear(b + n, d, d, e->type);
    norm(b + "norm_ff");
    w.linear(b + "ff_in", d, ff, e->type);
    w.linear(b + "ff_out", ff, d, e->type);
  }
  norm("decoder.final_norm");
  std::vector<float> head;
  if (hand) {
    // id 10 ends the prompt; 11 "▁hello", 12 "▁world", 1 the end, 13..15 more pieces
    std::map<int64_t, int64_t> next = {{10, 11}, {11, 12}, {12, 1}};
    // This overwrites the step to the end token, so ids 11 and 12 follow each other without a
    // stop.
    if (chain == "alternate") next[12] = 11;
    if (chain == "endless") next = {{10, 11}, {11, 12}, {12, 13}, {13, 14}, {14, 15}, {15, 11}};
    head.assign(static_cast<size_t>(d * V), 0.0f);
    // Row `to` scores the next id and column `from` is the current one: 10 to 11 sets element 11 *
    // 16 + 10 = 186. Two ids may share a successor, as 10 and 12 do in "alternate", because they
    // use different columns of one row.
    for (const auto& [from, to] : next) head[static_cast<size_t>(to * d + from)] = 1.0f;
  }
  w.add("decoder.head.weight", {d, V}, e->type, 1.0f / std::sqrt(static_cast<float>(d)), head);
  w.add("decoder.head.bias", {V}, GGML_TYPE_F32, 0.1f);
  return m;
}

// The defaults in this text are typed by hand, so a default changed in the code must be changed
// here and in the header too.
static GgufLayoutEntry canary_entry(
    "canary",
    "layers=2 dec_layers=2 d=16 heads=2 ff=32 kernel=5 channels=4 n_mels=16 n_fft=512 hop=160 win=400 max_ctx=300 "
    "pos_rows=max_ctx frame_cs=8 type=f32 dw_type=f32 chain= vocab=16 seed=1: a canary model; chain=hello|alternate|endless "
    "makes it hand-set (one-hot embeddings, zero layers, a head mapping each id to its successor)",
    canary_model);

static GgufLayoutEntry canary_ctc_entry(
    "canary_ctc",
    "layers=2 d=16 heads=2 ff=32 kernel=5 channels=4 n_mels=16 n_fft=512 hop=160 win=400 xscaling=0 frame_cs=8 "
    "type=f32 dw_type=f32 pick=-1 tokens=1 vocab=16 seed=1: a canary-ctc model; pick=ID makes it hand-set (zero weights, the "
    "CTC bias picking piece ID), tokens=0 leaves out the vocabulary",
    canary_ctc_model);

}  // namespace quorle::testing
