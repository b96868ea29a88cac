/*
 * Builds an in-memory granite-speech model from text parameters: it checks the sizes, makes a
 * byte-level vocabulary, then appends metadata keys and tensors to one GgufModel. The vocabulary
 * comes first because its length and end-token id go into the keys, the decoder's shape and the
 * chain. Encoder and decoder tensors come from shared layout helpers, while the query projector is
 * written here. granite_speech_layout_tokens uses the same vocabulary function, so its ids for
 * plain text agree with those of a built model. A static entry at the end ties the builder to its
 * layout name.
 */
#include "testing/granite_speech_model.h"

#include <charconv>
#include <cmath>
#include <map>

#include "engine/core/bpe.h"
#include "engine/core/mel.h"
#include "testing/decoder_layout.h"
#include "testing/granite_encoder_layout.h"

namespace quorle::testing {
namespace {

// The array index sets both the merge rank and the token order: entry i has rank i and id 256 + i.
// Later pairs build on earlier ones, so "user" forms as us, use, user and ends as id 258.
const char* const kMerges[] = {"u s", "us e", "use r", "Ġ t", "Ġt h", "Ġth e"};
// These follow the merges, which gives ids 262, 263 and 264 in a vocabulary below full size.
const char* const kSpecials[] = {"<|start_of_role|>", "<|end_of_role|>", "<|end_of_text|>"};
constexpr int32_t kFullEos = 100257;  // where a full-size vocabulary keeps "<|end_of_text|>"

struct Vocab {
  std::vector<std::string> tokens;
  core_bpe_token_map ids;
  core_bpe_merge_map merges;
};

// At least 265 tokens come out however small the size is: 256 bytes, 6 merges and 3 specials.
// Padding goes behind them, so byte, merge and role ids are the same at every size; only the end
// token can move.
Vocab layout_vocab(int64_t size) {
  Vocab v;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    v.tokens.push_back(core_bpe_byte_encode(&c, 1));
  }
  for (const char* m : kMerges) {
    std::string pair = m;
    v.tokens.push_back(pair.erase(pair.find(' '), 1));
  }
  // Strictly greater, because kFullEos must be a valid index for the overwrite below: size 100257
  // still keeps the end token at 264, size 100258 puts it in the last entry.
  const bool full = size > kFullEos;
  for (const char* s : kSpecials)
    if (!full || std::string(s) != "<|end_of_text|>") v.tokens.push_back(s);
  while (static_cast<int64_t>(v.tokens.size()) < size)
    v.tokens.push_back("[PAD" + std::to_string(v.tokens.size()) + "]");
  // Replaces a pad entry, and has to happen before ids is filled, or the lookup would hold the pad
  // text instead.
  if (full) v.tokens[kFullEos] = "<|end_of_text|>";
  for (size_t i = 0; i < v.tokens.size(); ++i) v.ids.emplace(v.tokens[i], static_cast<int32_t>(i));
  for (size_t i = 0; i < std::size(kMerges); ++i) v.merges[kMerges[i]] = static_cast<int32_t>(i);
  return v;
}

std::vector<int32_t> tokenize(const Vocab& v, const std::string& text) {
  return core_bpe_tokenize_words(v.ids, v.merges, core_bpe_specials(v.ids), text);
}

// How many entries of a cat_layers text parse as numbers (as the loader reads them).
int64_t cat_entries(const std::string& text) {
  // Splits at commas and counts the pieces that start, after blanks and an optional sign, with a
  // digit: "1, -1,x" gives 2. Empty text and a trailing comma add nothing.
  int64_t n = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    // After the last piece this is size + 1, which ends the loop.
    start = end + 1;
    const size_t a = piece.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    piece = piece.substr(a);
    size_t digit = piece[0] == '-' || piece[0] == '+' ? 1 : 0;
    if (digit < piece.size() && std::isdigit(static_cast<unsigned char>(piece[digit]))) ++n;
  }
  return n;
}

}  // namespace

std::vector<int32_t> granite_speech_layout_tokens(const std::string& text) { return tokenize(layout_vocab(0), text); }

Result<GgufModel> granite_speech_model(const GgufParams& p) {
  auto counts = param_counts(
      p, {{"enc_layers", 2}, {"enc_d", 16},   {"enc_heads", 2},  {"enc_ff", 32},     {"kernel", 5},  {"context", 4},
          {"max_pos", 8},    {"rel", 1},      {"ctc", 6},        {"proj_layers", 1}, {"proj_d", 16}, {"proj_heads", 2},
          {"proj_ff", 32},   {"window", 15},  {"downsample", 5}, {"queries", 0},     {"layers", 2},  {"d", 16},
          {"heads", 2},      {"kv_heads", 1}, {"head_dim", 8},   {"ff", 32},         {"vocab", 0},   {"audio_id", 300},
          {"filters", 257},  {"seed", 1}});
  if (!counts) return fail(counts.error());
  std::map<std::string, int64_t>& v = *counts;
  const int64_t ed = v["enc_d"], eh = v["enc_heads"], pd = v["proj_d"], d = v["d"], heads = v["heads"],
                kv_heads = v["kv_heads"], hd = v["head_dim"], ff = v["ff"], V_ctc = v["ctc"];
  // Each divisor is tested before its modulo, since || stops at the first true term. head_dim is a
  // parameter of its own, so d is not tested against heads.
  if (ed < 1 || eh < 1 || ed % eh != 0 || pd < 1 || v["proj_heads"] < 1 || pd % v["proj_heads"] != 0 || d < 1 ||
      heads < 1 || kv_heads < 1 || heads % kv_heads != 0 || hd < 1 || ff < 1 || v["kernel"] < 1 || v["window"] < 1 ||
      v["downsample"] < 1)
    return fail("widths, heads, kernel, window and downsample must be positive, widths multiples of their heads");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto enc_type = parse_ggml_type(param_str(p, "enc_type", "f32"));
  if (!enc_type) return fail(enc_type.error());
  const std::string cat = param_str(p, "cat", "");
  const bool chain = p.count("chain") > 0;
  auto s_value = param_float(p, "s", 40.0f);
  if (!s_value) return fail(s_value.error());
  const float s = *s_value;

  const int64_t audio_id = v["audio_id"];
  // The audio id must be a valid token index, so the default audio_id=300 yields 301 tokens even
  // with vocab=0. V below is the real count, which may exceed the vocab parameter.
  const Vocab vocab = layout_vocab(std::max(v["vocab"], audio_id + 1));
  const auto V = static_cast<int64_t>(vocab.tokens.size());
  const int32_t eos = vocab.ids.at("<|end_of_text|>");
  // One query per downsample step of the window, 15 / 5 = 3 by default; the division truncates.
  const int64_t Q = v["queries"] ? v["queries"] : v["window"] / v["downsample"];
  // Concatenated layers widen the projector's input: cat=1,-1 with enc_d=16 gives 16 * (1 + 2) =
  // 48. A number in enc_hidden takes the place of this sum.
  const int64_t hidden = param_str(p, "enc_hidden", "auto") == "auto" ? ed * (1 + cat_entries(cat))
                                                                      : std::stoll(param_str(p, "enc_hidden", "0"));

  const GraniteEncoderLayout enc{.layers = v["enc_layers"],
                                 .d = ed,
                                 .heads = eh,
                                 .ff = v["enc_ff"],
                                 .kernel = v["kernel"],
                                 .context = v["context"],
                                 .max_pos = v["max_pos"],
                                 .ctc = V_ctc,
                                 .filters = v["filters"],
                                 .rel = v["rel"] != 0,
                                 .type = *enc_type};
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* key, int64_t value) {
    m.keys.push_back({std::string("granite_speech.") + key, static_cast<uint32_t>(value)});
  };
  add_granite_encoder_keys(m, "granite_speech.", enc);
  u32("proj.n_layers", v["proj_layers"]);
  u32("proj.d_model", pd);
  u32("proj.n_heads", v["proj_heads"]);
  u32("proj.ff_dim", v["proj_ff"]);
  u32("proj.encoder_hidden_size", hidden);
  // The plain projector form has no such key at all, rather than an empty text.
  if (!cat.empty()) m.keys.push_back({"granite_speech.proj.cat_layers", cat});
  u32("llm.n_layers", v["layers"]);
  u32("llm.d_model", d);
  u32("llm.n_heads", heads);
  u32("llm.n_kv_heads", kv_heads);
  u32("llm.head_dim", hd);
  u32("llm.ff_dim", ff);
  u32("llm.vocab_size", V);
  u32("downsample_rate", v["downsample"]);
  u32("window_size", v["window"]);
  u32("audio_token_index", audio_id);
  u32("llm.eos_token_id", eos);
  u32("llm.bos_token_id", eos);
  m.keys.push_back({"tokenizer.ggml.model", std::string("gpt2")});
  m.keys.push_back({"tokenizer.ggml.tokens", vocab.tokens});
  m.keys.push_back({"tokenizer.ggml.merges", std::vector<std::string>(std::begin(kMerges), std::end(kMerges))});

  // An empty value list asks for seeded random filling at the given scale.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, std::vector<float> values,
                 float scale) {
    m.tensors.push_back({name, t, std::move(shape), std::move(values), scale});
  };
  auto linear = [&](const std::string& name, int64_t in, int64_t out, ggml_type t) {
    add_seeded_linear(m, name, in, out, t);
  };
  auto norm = [&](const std::string& name, int64_t n) { add_seeded_norm(m, name, n); };

  add_granite_encoder_tensors(m, enc);

  add("proj.query", {pd, Q}, GGML_TYPE_F32, {}, 1.0f);
  norm("proj.ln", pd);
  for (int64_t l = 0; l < v["proj_layers"]; ++l) {
    const std::string b = "proj.blk." + std::to_string(l) + ".";
    for (const char* n : {"sa_query", "sa_key", "sa_value", "sa_out"}) linear(b + n, pd, pd, *enc_type);
    norm(b + "sa_norm", pd);
    linear(b + "ca_query", pd, pd, *enc_type);
    // Cross-attention keys and values read the encoder's output, so their input width is hidden,
    // the same number as in the encoder_hidden_size key; the query comes from the projector's own
    // width.
    linear(b + "ca_key", hidden, pd, *enc_type);
    linear(b + "ca_value", hidden, pd, *enc_type);
    linear(b + "ca_out", pd, pd, *enc_type);
    norm(b + "ca_norm", pd);
    linear(b + "ffn_up", pd, v["proj_ff"], *enc_type);
    linear(b + "ffn_down", v["proj_ff"], pd, *enc_type);
    norm(b + "ffn_norm", pd);
  }
  linear("proj.linear", pd, d, *enc_type);

  // The chain: the prompt's last token, the text, the end token.
  std::vector<int32_t> order;
  // Each entry's successor is the next one: chain=user gives 263, 258, 264. An empty chain= still
  // counts as a chain and leads from the prompt straight to the end token.
  if (chain) {
    order.push_back(audio_id >= 50000 ? 25 : vocab.ids.at("<|end_of_role|>"));
    for (int32_t id : tokenize(vocab, param_str(p, "chain", ""))) order.push_back(id);
    order.push_back(eos);
  }
  // Without a chain the order stays empty and the decoder weights are seeded random; s matters
  // only for a chain's output matrix.
  DecoderLayout lm{v["layers"], d, heads, kv_heads, hd, ff, V, *type, false};
  if (auto added = add_decoder_tensors(m, lm, order, s); !added) return fail(added.error());
  return m;
}

// The defaults in this text repeat those passed to param_counts, param_str and param_float, so a
// changed default has to be changed in both places.
static GgufLayoutEntry granite_speech_entry(
    "granite_speech",
    "enc_layers=2 enc_d=16 enc_heads=2 enc_ff=32 kernel=5 context=4 max_pos=8 rel=1 ctc=6 cat= enc_hidden=auto "
    "proj_layers=1 proj_d=16 proj_heads=2 proj_ff=32 window=15 downsample=5 queries=0 layers=2 d=16 heads=2 kv_heads=1 "
    "head_dim=8 ff=32 type=f32 enc_type=f32 vocab=0 audio_id=300 filters=257 chain=TEXT s=40 seed=1: a granite-speech "
    "model; with chain=TEXT it answers TEXT",
    granite_speech_model);

}  // namespace quorle::testing
