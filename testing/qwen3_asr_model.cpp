/*
 * Extends the audio tower's model with a language model and a byte-level vocabulary, so that one
 * GgufModel holds the whole recogniser. The tower is built first from translated parameters, then
 * the language model's keys, the tokenizer and the decoder tensors are appended to it. One
 * vocabulary builder serves both the model and the two token helpers, which keeps ids used by a
 * test in step with those stored in a default model. With a chain, the token order of the wanted
 * answer is passed to the decoder layout.
 */
#include "testing/qwen3_asr_model.h"

#include <charconv>
#include <cmath>
#include <map>

#include "engine/core/bpe.h"
#include "testing/audio_tower_model.h"
#include "testing/decoder_layout.h"

namespace quorle::testing {
namespace {

// A merge's position is its rank, and later merges build on earlier results: "sys tem" needs both
// "sys" and "tem" to exist. "Ġ" is the byte-level spelling of a space.
const char* const kMerges[] = {"s y", "sy s", "t e", "te m", "sys tem", "u s", "us e", "use r", "Ġ w"};
// Same order as kSpecialIds, since the two arrays are paired by index.
const char* const kSpecials[] = {"<|endoftext|>",   "<|im_start|>",  "<|im_end|>",
                                 "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"};
// where a full-size vocabulary keeps them
const int32_t kSpecialIds[] = {151643, 151644, 151645, 151669, 151670, 151676};

// The byte tokens, the merged tokens and the specials; padded to `size` when larger, with
// pad tokens or (`words`) with plain words, as the rows of a full vocabulary are text.
core_bpe_vocab layout_vocab(int64_t size, bool words = false) {
  // Ids 0 to 255 equal the byte values, so "\n" is token 10.
  core_bpe_vocab v;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    v.tokens.push_back(core_bpe_byte_encode(&c, 1));
  }
  // The merged token is the pair without its space, taking ids 256 to 264 in rank order. An entry
  // without a space would make erase throw.
  for (const char* m : kMerges) {
    std::string pair = m;
    v.tokens.push_back(pair.erase(pair.find(' '), 1));
  }
  // The real positions are used only if the highest of them fits, so size must be at least 151677.
  // Otherwise the specials follow the merges as ids 265 to 270.
  const bool full = size > kSpecialIds[5];
  if (!full)
    for (const char* s : kSpecials) v.tokens.push_back(s);
  // Putting the id in the text keeps padding tokens distinct, as the reverse map needs. A size of
  // 271 or less adds none.
  while (static_cast<int64_t>(v.tokens.size()) < size) {
    std::string token = words ? "w" : "[PAD";
    token += std::to_string(v.tokens.size());
    if (!words) token += ']';
    v.tokens.push_back(std::move(token));
  }
  // Runs before token_to_id is filled, so the padding texts replaced here never enter that map.
  if (full)
    for (size_t i = 0; i < 6; ++i) v.tokens[static_cast<size_t>(kSpecialIds[i])] = kSpecials[i];
  for (size_t i = 0; i < v.tokens.size(); ++i) v.token_to_id[v.tokens[i]] = static_cast<int32_t>(i);
  for (size_t i = 0; i < std::size(kMerges); ++i) v.merges[kMerges[i]] = static_cast<int32_t>(i);
  return v;
}

}  // namespace

// Byte and merge ids hold for any vocabulary size, but the specials' ids are those of a small
// vocabulary; a full-size model keeps them elsewhere.
std::vector<int32_t> qwen3_asr_layout_tokens(const std::string& text) { return layout_vocab(0).tokenize(text); }

// 256 bytes, 9 merges and 6 specials make 271.
int qwen3_asr_layout_vocab_size() { return static_cast<int>(layout_vocab(0).tokens.size()); }

// The vocabulary of 151936 is large enough for layout_vocab to put the specials at their full-size
// ids.
GgufParams qwen3_asr_06b_q8_params() {
  return {{"mels", "128"},          {"audio_layers", "18"}, {"audio_d", "896"}, {"audio_heads", "14"},
          {"audio_head_dim", "64"}, {"audio_ff", "3584"},   {"conv", "480"},    {"audio_type", "q8_0"},
          {"layers", "28"},         {"d", "1024"},          {"heads", "16"},    {"kv_heads", "8"},
          {"head_dim", "128"},      {"ff", "3072"},         {"type", "q8_0"},   {"vocab", "151936"}};
}

Result<GgufModel> qwen3_asr_model(const GgufParams& p) {
  struct Int {
    const char* key;
    int64_t def;
    int64_t value = 0;
  };
  Int ints[] = {{"mels", 16},       {"n_fft", 400},        {"hop", 160},     {"audio_layers", 1}, {"audio_d", 16},
                {"audio_heads", 2}, {"audio_head_dim", 8}, {"audio_ff", 32}, {"conv", 4},         {"layers", 2},
                {"d", 16},          {"heads", 2},          {"kv_heads", 1},  {"head_dim", 32},    {"ff", 32},
                {"vocab", 0},       {"words", 0},          {"seed", 1}};
  // Reading v with a key absent from `ints` silently inserts 0, so a new parameter must be added
  // to that table first.
  std::map<std::string, int64_t> v;
  for (auto& i : ints) {
    auto r = param_int(p, i.key, i.def);
    if (!r) return fail(r.error());
    if (*r < 0) return fail(std::string(i.key) + ": must not be negative");
    v[i.key] = *r;
  }
  const int64_t layers = v["layers"], d = v["d"], heads = v["heads"], kv_heads = v["kv_heads"], hd = v["head_dim"],
                ff = v["ff"];
  // heads must divide evenly because each key/value head serves heads / kv_heads query heads.
  if (d < 1 || heads < 1 || kv_heads < 1 || hd < 1 || ff < 1 || heads % kv_heads != 0)
    return fail("d, heads, kv_heads, head_dim and ff must be positive, heads a multiple of kv_heads");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  const std::string chain_text = param_str(p, "chain", "");
  // Presence decides, not content: an empty chain still makes a model that goes from "\n" straight
  // to the end token.
  const bool chain = p.count("chain") > 0;
  const std::string s_text = param_str(p, "s", "2");
  float s = 0.0f;
  // The whole text must be consumed, so "2x" is refused even though from_chars reads a 2 from it.
  if (auto [end, ec] = std::from_chars(s_text.data(), s_text.data() + s_text.size(), s);
      ec != std::errc() || end != s_text.data() + s_text.size())
    return fail("s: not a number: '" + s_text + "'");

  // The tower has its own parameter names, so "layers" and "type" here carry audio_layers and
  // audio_type. Its output width defaults to d, to match the language model's embeddings.
  GgufParams audio = {{"mels", std::to_string(v["mels"])},
                      {"n_fft", std::to_string(v["n_fft"])},
                      {"hop", std::to_string(v["hop"])},
                      {"layers", std::to_string(v["audio_layers"])},
                      {"d_model", std::to_string(v["audio_d"])},
                      {"heads", std::to_string(v["audio_heads"])},
                      {"head_dim", std::to_string(v["audio_head_dim"])},
                      {"ff", std::to_string(v["audio_ff"])},
                      {"conv", std::to_string(v["conv"])},
                      {"output", param_str(p, "audio_out", std::to_string(d))},
                      {"max_pos", "64"},
                      {"keys", "qwen3asr"},
                      {"type", param_str(p, "audio_type", "f32")},
                      {"seed", std::to_string(v["seed"])}};
  auto model = audio_tower_model(audio);
  if (!model) return fail(model.error());
  GgufModel m = std::move(*model);
  // Replaces a value by position: a key inserted ahead of the tower's first one would be
  // overwritten instead.
  m.keys.front().value = std::string("qwen3asr");
  // the tower layout's front-end keys already sit under "qwen3asr."

  const core_bpe_vocab vocab = layout_vocab(v["vocab"], v["words"] != 0);
  // The real token count, not the requested one: vocab=0 gives 271, and the tensors and the
  // vocab_size key must both use it.
  const auto V = static_cast<int64_t>(vocab.tokens.size());
  auto key = [&](const char* name, uint32_t value) { m.keys.push_back({name, value}); };
  key("qwen3asr.llm.n_layers", static_cast<uint32_t>(layers));
  key("qwen3asr.llm.d_model", static_cast<uint32_t>(d));
  key("qwen3asr.llm.n_heads", static_cast<uint32_t>(heads));
  key("qwen3asr.llm.n_kv_heads", static_cast<uint32_t>(kv_heads));
  key("qwen3asr.llm.head_dim", static_cast<uint32_t>(hd));
  key("qwen3asr.llm.ff_dim", static_cast<uint32_t>(ff));
  key("qwen3asr.llm.vocab_size", static_cast<uint32_t>(V));
  m.keys.push_back({"qwen3asr.llm.rope_theta", 1000000.0f});
  m.keys.push_back({"qwen3asr.llm.rms_norm_eps", 1e-6f});
  m.keys.push_back({"tokenizer.ggml.model", std::string("gpt2")});
  m.keys.push_back({"tokenizer.ggml.tokens", vocab.tokens});
  m.keys.push_back({"tokenizer.ggml.merges", std::vector<std::string>(std::begin(kMerges), std::end(kMerges))});

  // The chain: the prompt's last token ("\n"), the text, the end token.
  std::vector<int32_t> order;
  // chain=user merges into one token and gives the order 10, 263, 267. Without a chain the order
  // stays empty and the decoder gets random weights.
  if (chain) {
    order = vocab.tokenize("\n");
    for (int32_t id : vocab.tokenize(chain_text)) order.push_back(id);
    order.push_back(vocab.token_to_id.at("<|im_end|>"));
  }
  DecoderLayout lm{layers, d, heads, kv_heads, hd, ff, V, *type, true};
  if (auto added = add_decoder_tensors(m, lm, order, s); !added) return fail(added.error());
  return m;
}

static GgufLayoutEntry qwen3_asr_entry(
    "qwen3_asr",
    "mels=16 n_fft=400 hop=160 audio_layers=1 audio_d=16 audio_heads=2 audio_head_dim=8 audio_ff=32 conv=4 "
    "audio_type=f32 audio_out=d layers=2 d=16 heads=2 kv_heads=1 head_dim=32 ff=32 type=f32 vocab=0 words=0 chain=TEXT "
    "s=2 seed=1: "
    "a qwen3-asr model; with chain=TEXT it answers TEXT; words=1 pads the vocabulary with plain words",
    qwen3_asr_model);

}  // namespace quorle::testing
