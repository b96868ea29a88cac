/*
 * Builds a small speech model in memory whose language part can be set by hand to give a chosen
 * answer. The vocabulary is made first, because its final token count sizes the language model's
 * tensors and its ids fill the end and padding keys. The builder then checks the parameters,
 * writes keys and tensors into one GgufModel, and turns the chain text into a list of token ids
 * for the decoder weights. A static entry at the end registers the builder, so callers reach it by
 * layout name through gguf_layout.
 */
#include "testing/funasr_model.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "testing/decoder_layout.h"
#include "testing/sanm_model.h"

namespace quorle::testing {
namespace {

// The prompt's words as the tokenizer cuts them, and the hand-set model's text.
const char* const kWords[] = {
    "system",    "\nYou",       " are",  " a",
    " helpful",  " assistant.", "user",  "\n\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x9A",
    "assistant", "hello",       " world"};
// funasr_model looks up the first and last of these with at(), which throws when the text is
// absent, so a changed spelling must be changed there too.
const char* const kSpecials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};

// Code points of a byte-level text, one UTF-8 character each.
std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// Ids follow push order: the 256 bytes take ids 0 to 255, then come merged tokens, specials and
// padding. Reordering these steps changes the ids in the written file. A size below the natural
// count, such as the default 0, adds no padding and cuts nothing.
core_bpe_vocab funasr_layout_vocab(int64_t size) {
  core_bpe_vocab v;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    v.tokens.push_back(core_bpe_byte_encode(&c, 1));
  }
  std::vector<std::string> merges;
  // each word merged from the left, one character at a time
  for (const char* w : kWords) {
    const std::vector<std::string> chars = characters(core_bpe_byte_encode(w, std::strlen(w)));
    std::string left = chars[0];
    for (size_t i = 1; i < chars.size(); ++i) {
      // A space can separate the two halves because byte-level encoding replaces a real space with
      // another character.
      const std::string pair = left + " " + chars[i];
      left += chars[i];
      // Words share beginnings: " are" has already made the pair for " a", so " a" adds nothing
      // and " assistant." starts adding one character later. The left part has grown before this
      // skip, so the next pair is still right. Without the skip a pair would get a second rank and
      // its token a second id.
      if (v.merges.count(pair)) continue;
      v.merges[pair] = static_cast<int32_t>(merges.size());
      merges.push_back(pair);
      v.tokens.push_back(left);
    }
  }
  for (const char* s : kSpecials) v.tokens.push_back(s);
  // The number in a padding token is its own id, which keeps the names distinct.
  while (static_cast<int64_t>(v.tokens.size()) < size)
    v.tokens.push_back("[PAD" + std::to_string(v.tokens.size()) + "]");
  for (size_t i = 0; i < v.tokens.size(); ++i) v.token_to_id[v.tokens[i]] = static_cast<int32_t>(i);
  return v;
}

// Values are text because they pass through the same parsing as parameters given by a user. Names
// left out, such as lfr_m, fsmn_type and qk_norms, take funasr_model's defaults.
GgufParams funasr_default_q8_params() {
  return {{"base", "50"},       {"tp", "20"},       {"d", "512"},         {"heads", "4"},      {"ff", "2048"},
          {"kernel", "11"},     {"n_mels", "80"},   {"enc_type", "q8_0"}, {"ada_ff", "2048"},  {"ada_layers", "2"},
          {"ada_inner", "256"}, {"layers", "28"},   {"llm_d", "1024"},    {"llm_heads", "16"}, {"kv_heads", "8"},
          {"head_dim", "128"},  {"llm_ff", "3072"}, {"type", "q8_0"},     {"vocab", "151936"}};
}

// Fails with a message on a bad parameter before tensors are built from it. The defaults give a
// tiny model; the seed is only stored here, and the writer uses it for tensors that carry no
// values.
Result<GgufModel> funasr_model(const GgufParams& p) {
  auto counts = param_counts(
      p, {{"base", 2},     {"tp", 1},     {"d", 16},        {"heads", 2},    {"ff", 32},        {"kernel", 3},
          {"n_mels", 8},   {"lfr_m", 7},  {"lfr_n", 6},     {"ada_ff", 32},  {"ada_layers", 1}, {"ada_inner", 16},
          {"layers", 2},   {"llm_d", 16}, {"llm_heads", 2}, {"kv_heads", 1}, {"head_dim", 32},  {"llm_ff", 32},
          {"qk_norms", 1}, {"lfr", 1},    {"repeat", 0},    {"seed", 1},     {"vocab", 0}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  auto enc_type = parse_ggml_type(param_str(p, "enc_type", "f32"));
  auto fsmn_type = parse_ggml_type(param_str(p, "fsmn_type", "f32"));
  if (!type || !enc_type || !fsmn_type) return fail("type, enc_type and fsmn_type must name ggml types");
  if (v["d"] < 1 || v["heads"] < 1 || v["d"] % v["heads"] != 0 || v["base"] < 1 || v["n_mels"] < 1 || v["lfr_m"] < 1)
    return fail("d must be a multiple of heads; base, n_mels and lfr_m positive");
  if (v["llm_d"] < 8 || v["llm_d"] % 8 != 0 || v["llm_heads"] < 1 || v["kv_heads"] < 1 ||
      v["llm_heads"] % v["kv_heads"] != 0 || v["head_dim"] < 2)
    return fail("llm_d must be a multiple of 8 (the adaptor's heads), llm_heads a multiple of kv_heads");
  const std::string s_text = param_str(p, "s", "2");
  // Both the error code and the end position are checked, so "2x" is refused instead of being read
  // as 2.
  float s = 0.0f;
  if (auto [end, ec] = std::from_chars(s_text.data(), s_text.data() + s_text.size(), s);
      ec != std::errc() || end != s_text.data() + s_text.size())
    return fail("s: not a number: '" + s_text + "'");

  // The vocabulary is built in memory as strings, so its size is bounded before that work starts.
  if (v["vocab"] > (1 << 20)) return fail("vocab: at most 2^20 tokens");
  const core_bpe_vocab vocab = funasr_layout_vocab(v["vocab"]);
  // The real count, which exceeds the vocab parameter when that is smaller than the layout's own
  // tokens. The vocab_size key and the decoder's shapes must use this number to agree with the
  // token list.
  const auto V = static_cast<int64_t>(vocab.tokens.size());
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const std::string& key, int64_t value) {
    m.keys.push_back({"funasr." + key, static_cast<uint32_t>(value)});
  };
  SanmWriter w{m, *enc_type};
  w.scaled_encoder("funasr", v, *fsmn_type);
  u32("ada_d_in", v["d"]);
  u32("ada_ffn", v["ada_ff"]);
  u32("ada_d_out", v["llm_d"]);
  u32("ada_n_layers", v["ada_layers"]);
  u32("ada_ffn_inner", v["ada_inner"]);
  m.keys.push_back({"funasr.use_low_frame_rate", v["lfr"] != 0});
  u32("llm.n_layers", v["layers"]);
  u32("llm.d_model", v["llm_d"]);
  u32("llm.n_heads", v["llm_heads"]);
  u32("llm.n_kv_heads", v["kv_heads"]);
  u32("llm.head_dim", v["head_dim"]);
  u32("llm.ff_dim", v["llm_ff"]);
  m.keys.push_back({"funasr.llm.rope_theta", 1000000.0f});
  m.keys.push_back({"funasr.llm.rms_norm_eps", 1e-6f});
  u32("llm.vocab_size", V);
  u32("eos_token_id", vocab.token_to_id.at("<|im_end|>"));
  u32("pad_token_id", vocab.token_to_id.at("<|endoftext|>"));
  std::vector<std::string> merges(vocab.merges.size());
  // The map is sorted by pair text, while the file needs merges in rank order, so each pair is put
  // at the index its rank names. Ranks were given out as 0, 1, 2 and so on, so no slot stays
  // empty.
  for (const auto& [pair, rank] : vocab.merges) merges[static_cast<size_t>(rank)] = pair;
  m.keys.push_back({"tokenizer.ggml.tokens", vocab.tokens});
  m.keys.push_back({"tokenizer.ggml.merges", merges});

  const int64_t d = v["d"], D = v["llm_d"];
  w.linear("funasr.adaptor.linear1", d, v["ada_ff"]);
  w.linear("funasr.adaptor.linear2", v["ada_ff"], D);
  for (int64_t i = 0; i < v["ada_layers"]; ++i) {
    const std::string b = "funasr.adaptor.blk." + std::to_string(i) + ".";
    w.norm(b + "norm1", D);
    w.norm(b + "norm2", D);
    for (const char* l : {"attn.q", "attn.k", "attn.v", "attn.out"}) w.linear(b + l, D, D);
    w.linear(b + "ffn.l1", D, v["ada_inner"]);
    w.linear(b + "ffn.l2", v["ada_inner"], D);
  }

  std::vector<int32_t> order;
  // The presence of the key decides, not its text: an empty chain still gives the list newline,
  // end token. Without the key the list stays empty.
  if (p.count("chain")) {
    order = vocab.tokenize("\n");
    for (int32_t id : vocab.tokenize(param_str(p, "chain", ""))) order.push_back(id);
    int32_t last = vocab.token_to_id.at("<|im_end|>");
    // For "hello world" the list is newline, "hello", " world", then one closing id: the end token
    // by default, " world" again with repeat=1, "hello" with repeat=2. The size test keeps an
    // empty text on the end token, since it has no token to repeat.
    if (order.size() > 1 && v["repeat"] == 1) last = order.back();
    if (order.size() > 1 && v["repeat"] == 2) last = order[1];
    order.push_back(last);
  }
  DecoderLayout lm{v["layers"], D, v["llm_heads"], v["kv_heads"],     v["head_dim"],
                   v["llm_ff"], V, *type,          v["qk_norms"] != 0};
  if (auto added = add_decoder_tensors(m, lm, order, s); !added) return fail(added.error());
  return m;
}

// The constructor runs during static initialization and adds the builder to the layout table. The
// description repeats the defaults by hand, so a changed default in funasr_model must be changed
// here as well.
static GgufLayoutEntry funasr_entry(
    "funasr",
    "base=2 tp=1 d=16 heads=2 ff=32 kernel=3 n_mels=8 lfr_m=7 lfr_n=6 enc_type=f32 fsmn_type=f32 ada_ff=32 "
    "ada_layers=1 ada_inner=16 layers=2 llm_d=16 llm_heads=2 kv_heads=1 head_dim=32 llm_ff=32 type=f32 qk_norms=1 "
    "lfr=1 chain=TEXT repeat=0 s=2 vocab=0 seed=1: a funasr model; with chain=TEXT it answers TEXT, repeat=1 repeats "
    "its "
    "last token",
    funasr_model);

}  // namespace quorle::testing
