/*
 * Builds a small speech-to-text model in memory and supplies the vocabulary that goes with it. The
 * specials and entries functions are the one source for the model's tokenizer keys, its blob and
 * the tokenizer used here, so ids agree among them. voxtral_model checks its parameters, then adds
 * keys, encoder, blob and decoder. When a chain text is given, it is tokenized with that same
 * vocabulary and the ids are handed to the decoder builder.
 */
#include "testing/voxtral_model.h"

#include <algorithm>

#include "engine/families/voxtral/tekken.h"
#include "testing/decoder_layout.h"
#include "testing/whisper_encoder_layout.h"

namespace quorle::testing {
namespace {

constexpr int kSpecials = 32;

// Loads the vocabulary into the engine's own tokenizer class, through the same blob bytes the
// model stores. Specials and both counts are set before the blob.
tekken_vocab layout_vocab() {
  tekken_vocab v;
  v.specials = voxtral_layout_specials();
  v.n_specials = kSpecials;
  const std::vector<std::string> entries = voxtral_layout_entries();
  v.n_vocab = static_cast<int32_t>(entries.size());
  v.set_blob(voxtral_blob(entries));
  return v;
}

}  // namespace

std::vector<std::string> voxtral_layout_specials() {
  std::vector<std::string> s(kSpecials);
  for (int i = 0; i < kSpecials; ++i) s[static_cast<size_t>(i)] = "<SPECIAL_" + std::to_string(i) + ">";
  s[0] = "<unk>";
  s[1] = "<s>";
  s[2] = "</s>";
  s[3] = "[INST]";
  s[4] = "[/INST]";
  s[5] = "[BEGIN_AUDIO]";
  s[6] = "[TRANSCRIBE]";
  s[24] = "[AUDIO]";
  return s;
}

// Order matters, as a tekken entry's place is its merge rank. Each longer piece joins two earlier
// entries: "hello" is "hell" and "o", "lang" is "la" and "ng". Adding an entry in the middle
// shifts the ids after it.
std::vector<std::string> voxtral_layout_entries() {
  std::vector<std::string> e;
  for (int b = 0; b < 256; ++b) e.emplace_back(1, static_cast<char>(b));
  for (const char* m : {"he", "ll", "lo", "hel", "hell", "hello", "la", "an", "ng", "lang", "en", "hi", " w", "wo"})
    e.emplace_back(m);
  return e;
}

// The length goes low byte first, so "hello" becomes 05 00 and its five bytes. An entry may hold
// at most 65535 bytes. Since the length is explicit, the entry for byte 0 survives as 01 00 00.
std::string voxtral_blob(const std::vector<std::string>& entries) {
  std::string blob;
  for (const std::string& e : entries) {
    blob += static_cast<char>(e.size() & 0xFF);
    blob += static_cast<char>((e.size() >> 8) & 0xFF);
    blob += e;
  }
  return blob;
}

std::vector<int32_t> voxtral_layout_tokens(const std::string& text) { return layout_vocab().tokenize(text); }

// 32 specials and 256 + 14 entries make 302. Ids of entries start after the specials, so "hi",
// entry 267, has id 299.
int voxtral_layout_vocab_size() { return kSpecials + static_cast<int>(voxtral_layout_entries().size()); }

Result<GgufModel> voxtral_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"audio_layers", 1}, {"audio_d", 16}, {"audio_heads", 2}, {"audio_head_dim", 8},
                                 {"audio_ff", 32}, {"layers", 2}, {"d", 16}, {"heads", 2}, {"kv_heads", 1},
                                 {"head_dim", 32}, {"ff", 32}, {"vocab", 0}, {"mel", 1}, {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  const int64_t d = v["d"], heads = v["heads"], kv_heads = v["kv_heads"];
  // The order of the tests matters: kv_heads is known to be at least 1 before it divides heads.
  if (d < 1 || heads < 1 || kv_heads < 1 || v["head_dim"] < 1 || v["ff"] < 1 || heads % kv_heads != 0 ||
      v["audio_d"] < 1 || v["audio_heads"] < 1 || v["audio_head_dim"] < 1 || v["audio_ff"] < 1)
    return fail("widths and head counts must be positive, heads a multiple of kv_heads");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto audio_type = parse_ggml_type(param_str(p, "audio_type", "f32"));
  if (!audio_type) return fail(audio_type.error());
  auto s = param_float(p, "s", 2.0f);
  if (!s) return fail(s.error());

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  const std::vector<std::string> entries = voxtral_layout_entries();
  // a larger vocabulary pads the language model's rows past the tokenizer's
  const auto V = std::max<int64_t>(v["vocab"], static_cast<int64_t>(kSpecials + entries.size()));
  // The lambda narrows to 32 bits unsigned; string, float and list keys are pushed directly
  // instead.
  auto key = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("voxtral")});
  key("voxtral.n_mels", 128);
  key("voxtral.audio.n_layers", v["audio_layers"]);
  key("voxtral.audio.d_model", v["audio_d"]);
  key("voxtral.audio.n_heads", v["audio_heads"]);
  key("voxtral.audio.head_dim", v["audio_head_dim"]);
  key("voxtral.audio.ff_dim", v["audio_ff"]);
  key("voxtral.audio.max_pos", 1500);
  // The projector takes four encoder frames side by side, 4 * 16 = 64 values by default.
  key("voxtral.proj.in_dim", 4 * v["audio_d"]);
  key("voxtral.proj.out_dim", d);
  key("voxtral.llm.n_layers", v["layers"]);
  key("voxtral.llm.d_model", d);
  key("voxtral.llm.n_heads", heads);
  key("voxtral.llm.n_kv_heads", kv_heads);
  key("voxtral.llm.head_dim", v["head_dim"]);
  key("voxtral.llm.ff_dim", v["ff"]);
  key("voxtral.llm.vocab_size", V);
  key("voxtral.llm.max_pos", 4096);
  m.keys.push_back({"voxtral.llm.rope_theta", 1000000.0f});
  m.keys.push_back({"voxtral.llm.rms_norm_eps", 1e-5f});
  // A run of letters may take one leading character that is no letter, digit or line break, so "
  // world" stays whole and the " w" entry can apply. Digits are split one by one.
  m.keys.push_back({"tokenizer.tekken.pattern", std::string("[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+")});
  m.keys.push_back({"tokenizer.tekken.specials", voxtral_layout_specials()});
  key("tokenizer.tekken.n_specials", kSpecials);
  key("tokenizer.tekken.n_vocab", static_cast<int64_t>(entries.size()));

  // The projector's output width is the decoder's d, so audio embeddings fit among the token
  // embeddings.
  WhisperEncoderShape enc{128, v["audio_layers"], v["audio_d"], v["audio_heads"], v["audio_head_dim"], v["audio_ff"], d,
                          *audio_type, v["mel"] != 0};
  WhisperEncoderNames names;
  names.positions = "audio.embed_positions";
  add_whisper_encoder(m, enc, names);

  const std::string blob = voxtral_blob(entries);
  std::vector<float> bytes(blob.size());
  for (size_t i = 0; i < blob.size(); ++i) bytes[i] = static_cast<float>(static_cast<unsigned char>(blob[i]));
  m.tensors.push_back({"tokenizer.tekken.vocab_tensor", GGML_TYPE_F32, {static_cast<int64_t>(bytes.size())}, bytes, 1.0f});

  // The chain: the prompt's last token ("[TRANSCRIBE]"), the text, the end token.
  std::vector<int32_t> order;
  // The test is for presence, so an empty chain still gives 6, 2: the end follows the prompt at
  // once. chain=hi gives 6, the ids of "hi", then 2. Without the parameter the order stays empty.
  // The 6 and 2 are indexes in voxtral_layout_specials.
  if (p.count("chain") > 0) {
    order.push_back(6);
    for (int32_t id : voxtral_layout_tokens(param_str(p, "chain", ""))) order.push_back(id);
    order.push_back(2);
  }
  DecoderLayout lm{v["layers"], d, heads, kv_heads, v["head_dim"], v["ff"], V, *type, false};
  if (auto added = add_decoder_tensors(m, lm, order, *s); !added) return fail(added.error());
  return m;
}

// Unlike the others listed, chain has no default: leaving it out differs from giving it empty.
static GgufLayoutEntry voxtral_entry(
    "voxtral",
    "audio_layers=1 audio_d=16 audio_heads=2 audio_head_dim=8 audio_ff=32 audio_type=f32 layers=2 d=16 heads=2 "
    "kv_heads=1 head_dim=32 ff=32 type=f32 vocab=0 chain=TEXT s=2 mel=1 seed=1: a voxtral model with a tekken vocabulary; "
    "with chain=TEXT it answers TEXT",
    voxtral_model);

}  // namespace quorle::testing
