/*
 * Builds a small streaming speech model in memory: metadata keys, audio encoder, projector,
 * vocabulary blob and decoder. voxtral4b_model reads and checks the parameters, then fills one
 * GgufModel in that order. Tensors made by its add helper carry a shape and a scale but no values.
 * With hi set, a last step finds tensors by name and gives them exact values, so it has to run
 * after all of them are added. The static entry at the end ties the builder to its layout name and
 * parameter text.
 */
#include "testing/voxtral4b_model.h"

#include <algorithm>
#include <cmath>

#include "testing/decoder_layout.h"
#include "testing/voxtral_model.h"
#include "testing/whisper_encoder_layout.h"

namespace quorle::testing {
namespace {

constexpr int kSpecials = 1000;

// Each index is a token id. The hand-set stream below uses 32 for the pad and 2 for the end, so
// moving those texts means changing its embedding rows too.
std::vector<std::string> specials() {
  std::vector<std::string> s(kSpecials);
  for (int i = 0; i < kSpecials; ++i) s[static_cast<size_t>(i)] = "<SPECIAL_" + std::to_string(i) + ">";
  s[0] = "<unk>";
  s[1] = "<s>";
  s[2] = "</s>";
  s[24] = "[AUDIO]";
  s[32] = "[STREAMING_PAD]";
  return s;
}

// The count-and-char constructor keeps byte 0 as a one-byte string. "hi" follows the 256 bytes as
// entry 256, a place voxtral4b_layout_hi_id relies on.
std::vector<std::string> entries() {
  std::vector<std::string> e;
  for (int b = 0; b < 256; ++b) e.emplace_back(1, static_cast<char>(b));
  e.emplace_back("hi");
  return e;
}

// The pointer goes into m.tensors, so adding or erasing a tensor can invalidate it; the uses below
// write through it at once. A name has to match an added tensor exactly, as null is the answer for
// any other.
GgufTensor* find(GgufModel& m, const std::string& name) {
  for (GgufTensor& t : m.tensors)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

int voxtral4b_layout_hi_id() { return kSpecials + 256; }

Result<GgufModel> voxtral4b_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"audio_layers", 1},
                                 {"audio_d", 16},
                                 {"audio_heads", 2},
                                 {"audio_head_dim", 8},
                                 {"audio_ff", 32},
                                 {"window", 750},
                                 {"layers", 2},
                                 {"d", 16},
                                 {"heads", 2},
                                 {"kv_heads", 1},
                                 {"head_dim", 16},
                                 {"ff", 32},
                                 {"ada", 8},
                                 {"vocab", 0},
                                 {"hi", 0},
                                 {"words", 0},
                                 {"mel", 1},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  const bool hi = v["hi"] != 0;
  // This replaces any ff given, and does so before ff is checked, written as a key or used in a
  // shape.
  if (hi) v["ff"] = v["d"];  // the hand-set feed-forward is square
  const int64_t d = v["d"], heads = v["heads"], kv_heads = v["kv_heads"], D = v["audio_d"], H = v["ada"];
  // kv_heads < 1 is tested before the remainder, so heads % 0 is never evaluated. The hi stream
  // uses dimensions 0 to 2, which the lower bound on d leaves room for.
  if (d < 4 || d % 2 != 0 || heads < 1 || kv_heads < 1 || v["head_dim"] < 2 || v["ff"] < 1 || heads % kv_heads != 0 ||
      D < 1 || v["audio_heads"] < 1 || v["audio_head_dim"] < 2 || v["audio_ff"] < 1 || H < 1 || v["window"] < 1)
    return fail("widths and head counts must be positive (d even, at least 4), heads a multiple of kv_heads");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto audio_type = parse_ggml_type(param_str(p, "audio_type", "f32"));
  if (!audio_type) return fail(audio_type.error());

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  std::vector<std::string> vocab = entries();
  // V never falls below the tokenizer's size: vocab=0 or 500 gives 1000 + 257 = 1257, vocab=2000
  // gives 2000.
  const auto V = std::max<int64_t>(v["vocab"], static_cast<int64_t>(kSpecials + vocab.size()));
  // the rows past the tokenizer's as plain words, as the rows of a full vocabulary are text
  if (v["words"] != 0)
    while (static_cast<int64_t>(kSpecials + vocab.size()) < V) {
      // The size is read before the push, so a word carries its own entry index: with vocab=1259,
      // ids 1257 and 1258 become "w257" and "w258".
      std::string word(1, 'w');
      vocab.push_back(word.append(std::to_string(vocab.size())));
    }
  auto key = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("voxtral4b")});
  key("voxtral4b.audio.n_layers", v["audio_layers"]);
  key("voxtral4b.audio.d_model", D);
  key("voxtral4b.audio.n_heads", v["audio_heads"]);
  key("voxtral4b.audio.head_dim", v["audio_head_dim"]);
  key("voxtral4b.audio.ff_dim", v["audio_ff"]);
  key("voxtral4b.audio.sliding_window", v["window"]);
  m.keys.push_back({"voxtral4b.audio.rope_theta", 1000000.0f});
  key("voxtral4b.proj.in_dim", 4 * D);
  key("voxtral4b.proj.out_dim", d);
  key("voxtral4b.llm.n_layers", v["layers"]);
  key("voxtral4b.llm.d_model", d);
  key("voxtral4b.llm.n_heads", heads);
  key("voxtral4b.llm.n_kv_heads", kv_heads);
  key("voxtral4b.llm.head_dim", v["head_dim"]);
  key("voxtral4b.llm.ff_dim", v["ff"]);
  key("voxtral4b.llm.vocab_size", V);
  key("voxtral4b.llm.ada_norm_dim", H);
  m.keys.push_back({"voxtral4b.llm.rope_theta", 1000000.0f});
  m.keys.push_back({"voxtral4b.llm.rms_norm_eps", 1e-5f});
  m.keys.push_back({"tokenizer.tekken.specials", specials()});
  key("tokenizer.tekken.n_specials", kSpecials);
  // Counts the entries that have text. With words=0 it stays 257 however large vocab makes the
  // embedding table.
  key("tokenizer.tekken.n_vocab", static_cast<int64_t>(vocab.size()));

  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale, ggml_type t = GGML_TYPE_F32) {
    m.tensors.push_back({name, t, std::move(shape), {}, scale});
  };
  // The attention width A is heads times head_dim and need not equal D, so attn_out maps A back to
  // D. The key projection alone has no bias among the four.
  const int64_t A = v["audio_heads"] * v["audio_head_dim"], ff = v["audio_ff"];
  add("audio.conv.1.weight", {3, 128, D}, 0.3f);
  add("audio.conv.1.bias", {D}, 0.1f);
  add("audio.conv.2.weight", {3, D, D}, 0.3f);
  add("audio.conv.2.bias", {D}, 0.1f);
  for (int64_t l = 0; l < v["audio_layers"]; ++l) {
    const std::string b = "audio.blk." + std::to_string(l) + ".";
    add(b + "attn_norm.weight", {D}, 1.0f);
    add(b + "attn_q.weight", {D, A}, 0.3f, *audio_type);
    add(b + "attn_q.bias", {A}, 0.1f);
    add(b + "attn_k.weight", {D, A}, 0.3f, *audio_type);
    add(b + "attn_v.weight", {D, A}, 0.3f, *audio_type);
    add(b + "attn_v.bias", {A}, 0.1f);
    add(b + "attn_out.weight", {A, D}, 0.3f, *audio_type);
    add(b + "attn_out.bias", {D}, 0.1f);
    add(b + "ffn_norm.weight", {D}, 1.0f);
    add(b + "ffn_gate.weight", {D, ff}, 0.3f, *audio_type);
    add(b + "ffn_up.weight", {D, ff}, 0.3f, *audio_type);
    add(b + "ffn_down.weight", {ff, D}, 0.2f, *audio_type);
    add(b + "ffn_down.bias", {D}, 0.1f);
  }
  add("audio.ln_post.weight", {D}, 1.0f);
  add("proj1.weight", {4 * D, d}, 0.2f, *audio_type);
  add("proj2.weight", {d, d}, 0.3f, *audio_type);
  if (v["mel"] != 0) add_mel_tables(m, 128);

  const std::string blob = voxtral_blob(vocab);
  std::vector<float> bytes(blob.size());
  // Going through unsigned char keeps bytes from 128 up positive where char is signed: 0xFF is
  // stored as 255, not -1.
  for (size_t i = 0; i < blob.size(); ++i) bytes[i] = static_cast<float>(static_cast<unsigned char>(blob[i]));
  m.tensors.push_back(
      {"tokenizer.tekken.vocab_tensor", GGML_TYPE_F32, {static_cast<int64_t>(bytes.size())}, bytes, 1.0f});

  // With hi the type parameter is not applied to the decoder, so the exact values set below are
  // kept as f32 and not quantized.
  DecoderLayout lm{v["layers"], d, heads, kv_heads, v["head_dim"], v["ff"], V, hi ? GGML_TYPE_F32 : *type, false};
  if (auto added = add_decoder_tensors(m, lm, {}, 1.0f); !added) return fail(added.error());
  // This has to follow add_decoder_tensors. With the table tied, the hi rows set below serve both
  // to read a token and to score the next one.
  std::erase_if(m.tensors, [](const GgufTensor& t) { return t.name == "output.weight"; });  // tied
  for (int64_t l = 0; l < v["layers"]; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    add(b + "ada_norm_down.weight", {d, H}, 0.3f);
    add(b + "ada_norm_up.weight", {H, d}, 0.3f);
  }
  if (!hi) return m;

  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  find(m, "proj2.weight")->values = zeros(d * d);
  std::vector<float> embd = zeros(d * V);
  const int64_t pad = 32, text = voxtral4b_layout_hi_id(), end = 2;
  // Row times d plus dimension: pad 32 points along dimension 0, "hi" along 1, "</s>" along 2. The
  // other rows stay zero and score 0.
  embd[static_cast<size_t>(pad * d + 0)] = 1.0f;
  embd[static_cast<size_t>(text * d + 1)] = 1.0f;
  embd[static_cast<size_t>(end * d + 2)] = 1.0f;
  find(m, "token_embd.weight")->values = embd;
  // one-hot rows normed to r, through silu(r)·r: k brings the step to exactly one
  const double r = 1.0 / std::sqrt(1.0 / static_cast<double>(d) + 1e-5);
  // The mean square of a one-hot row is 1/d, and 1e-5 repeats the rms_norm_eps key, so both must
  // change together. For d=16, r is about 4.0 and silu(r)·r about 15.7, giving k of about 0.0637.
  const auto k = static_cast<float>(1.0 / (r / (1.0 + std::exp(-r)) * r));
  std::vector<float> eye = zeros(d * d), down = zeros(d * d);
  for (int64_t i = 0; i < d; ++i) eye[static_cast<size_t>(i * d + i)] = 1.0f;
  for (int64_t i = 0; i < 3; ++i) {  // P: dimension i to (i + 1) mod 3
    // Rows are outputs and columns inputs. An input along dimension 0 gains -1 there and +1 along
    // dimension 1; added to the residual, pad becomes "hi". The same step takes "hi" to "</s>".
    down[static_cast<size_t>(i * d + i)] = -k;
    down[static_cast<size_t>(((i + 1) % 3) * d + i)] = k;
  }
  for (int64_t l = 0; l < v["layers"]; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    find(m, b + "attn_output.weight")->values = zeros(d * heads * v["head_dim"]);
    find(m, b + "ffn_gate.weight")->values = eye;
    find(m, b + "ffn_up.weight")->values = eye;
    // Only layer 0 may move the state. A second moving layer would carry pad past "hi" to "</s>"
    // in one pass.
    find(m, b + "ffn_down.weight")->values = l == 0 ? down : zeros(d * d);
    find(m, b + "ada_norm_down.weight")->values = zeros(d * H);
    find(m, b + "ada_norm_up.weight")->values = zeros(d * H);
  }
  return m;
}

// The text repeats the defaults passed to param_counts and has to be changed with them.
static GgufLayoutEntry voxtral4b_entry(
    "voxtral4b",
    "audio_layers=1 audio_d=16 audio_heads=2 audio_head_dim=8 audio_ff=32 audio_type=f32 window=750 layers=2 d=16 "
    "heads=2 kv_heads=1 head_dim=16 ff=32 type=f32 ada=8 vocab=0 hi=0 words=0 mel=1 seed=1: a streaming voxtral4b "
    "model "
    "with a tekken vocabulary of 1000 specials; with hi=1 its stream writes \"hi\"",
    voxtral4b_model);

}  // namespace quorle::testing
