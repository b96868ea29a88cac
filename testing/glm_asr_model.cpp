/*
 * Turns name=value parameters into an in-memory GgufModel: it checks them, appends the metadata
 * keys, then the audio encoder's tensors, then the decoder's. Both tensor groups come from shared
 * layout helpers. The encoder's names are chosen beforehand through a names struct, while the
 * decoder's are rewritten afterwards by glm_name. That rewrite covers everything behind a
 * remembered index, so the encoder has to be added first. The first parse or check that fails
 * returns its error and no model.
 */
#include "testing/glm_asr_model.h"

#include "engine/core/bpe.h"
#include "testing/decoder_layout.h"
#include "testing/whisper_encoder_layout.h"

namespace quorle::testing {
namespace {

// The shared decoder layout's names as glm-asr spells them.
std::string glm_name(const std::string& name) {
  if (name == "token_embd.weight") return "llm.token_embd.weight";
  if (name == "output_norm.weight") return "llm.norm.weight";
  if (name == "output.weight") return "lm_head.weight";
  std::string out = "llm." + name;
  // The trailing dots keep longer names such as attn_output_norm from matching, and each pattern
  // is replaced once at most: blk.0.ffn_up.weight becomes llm.blk.0.ffn.up.weight.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"attn_output.", "attn_out."},
                                 {"ffn_gate.", "ffn.gate."},
                                 {"ffn_up.", "ffn.up."},
                                 {"ffn_down.", "ffn.down."}}) {
    if (const size_t at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  }
  return out;
}

}  // namespace

Result<GgufModel> glm_asr_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"mels", 16}, {"audio_layers", 1}, {"audio_d", 16}, {"audio_heads", 2},
                                 {"audio_ff", 32}, {"layers", 2}, {"d", 64}, {"heads", 2}, {"kv_heads", 1}, {"ff", 32},
                                 {"vocab", 59264}, {"mel", 1}, {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  const int64_t d = v["d"], heads = v["heads"], kv_heads = v["kv_heads"], ad = v["audio_d"], ah = v["audio_heads"];
  // Each divisor is tested against 1 before its % is reached, so short-circuiting keeps a zero
  // parameter from dividing.
  if (d < 1 || heads < 1 || kv_heads < 1 || heads % kv_heads != 0 || d % heads != 0 || ad < 1 || ah < 1 ||
      ad % ah != 0 || v["mels"] < 1 || v["ff"] < 1 || v["audio_ff"] < 1)
    return fail("widths must be positive multiples of their head counts, heads a multiple of kv_heads");
  if (v["vocab"] < 59263) return fail("vocab: the prompt ids need at least 59263 tokens");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  auto audio_type = parse_ggml_type(param_str(p, "audio_type", "f32"));
  if (!audio_type) return fail(audio_type.error());
  auto s = param_float(p, "s", 2.0f);
  if (!s) return fail(s.error());
  auto rotary = param_float(p, "rotary", 0.5f);
  if (!rotary) return fail(rotary.error());

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  // The cast selects the variant's uint32_t alternative; a bare int64_t would be stored as a
  // 64-bit key.
  auto key = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("glmasr")});
  key("glmasr.audio.hidden_size", ad);
  key("glmasr.audio.num_layers", v["audio_layers"]);
  key("glmasr.audio.num_heads", ah);
  key("glmasr.audio.num_kv_heads", ah);
  key("glmasr.audio.intermediate_size", v["audio_ff"]);
  key("glmasr.audio.num_mel_bins", v["mels"]);
  key("glmasr.audio.max_position_embeddings", 1500);
  m.keys.push_back({"glmasr.audio.partial_rotary_factor", *rotary});
  key("glmasr.llm.hidden_size", d);
  key("glmasr.llm.num_layers", v["layers"]);
  key("glmasr.llm.num_heads", heads);
  key("glmasr.llm.num_kv_heads", kv_heads);
  key("glmasr.llm.intermediate_size", v["ff"]);
  key("glmasr.llm.vocab_size", v["vocab"]);
  key("glmasr.llm.max_position_embeddings", 8192);
  m.keys.push_back({"glmasr.llm.rms_norm_eps", 1e-5f});
  std::vector<std::string> tokens;
  // Tokens are pushed in byte order so that a token's index equals its byte value, which lets the
  // chain below use raw bytes as ids.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    tokens.push_back(core_bpe_byte_encode(&c, 1));
  }
  m.keys.push_back({"tokenizer.ggml.tokens", tokens});

  WhisperEncoderShape enc{v["mels"], v["audio_layers"], ad, ah, ad / ah, v["audio_ff"], d, *audio_type, v["mel"] != 0};
  WhisperEncoderNames names;
  names.conv1 = "audio.conv1.";
  names.conv2 = "audio.conv2.";
  names.up = "ffn.up.";
  names.down = "ffn.down.";
  names.norm = "audio.norm.";
  names.proj1 = "proj.linear_1.";
  names.proj2 = "proj.linear_2.";
  names.proj_bias = true;
  add_whisper_encoder(m, enc, names);

  std::vector<int32_t> order;
  // chain=hi gives 59254, 104, 105, 59246. Presence is tested rather than emptiness, so an empty
  // chain still yields the start and end ids, while an absent one leaves the order empty. The
  // unsigned char keeps bytes from 128 up from becoming negative ids.
  if (p.count("chain") > 0) {
    order.push_back(59254);
    for (unsigned char c : param_str(p, "chain", "")) order.push_back(c);
    order.push_back(59246);
  }
  // Marks where the decoder's tensors begin; without it the renaming loop would also put "llm."
  // before the encoder's names.
  const size_t first_lm = m.tensors.size();
  DecoderLayout lm{v["layers"], d, heads, kv_heads, d / heads, v["ff"], v["vocab"], *type, false};
  if (auto added = add_decoder_tensors(m, lm, order, *s); !added) return fail(added.error());
  for (size_t i = first_lm; i < m.tensors.size(); ++i) m.tensors[i].name = glm_name(m.tensors[i].name);
  return m;
}

// The defaults in this text are not read by the builder, so a default changed in glm_asr_model
// must be changed here as well.
static GgufLayoutEntry glm_asr_entry(
    "glm_asr",
    "mels=16 audio_layers=1 audio_d=16 audio_heads=2 audio_ff=32 audio_type=f32 rotary=0.5 layers=2 d=64 heads=2 "
    "kv_heads=1 ff=32 type=f32 vocab=59264 chain=TEXT s=2 mel=1 seed=1: a glm-asr model; with chain=TEXT it answers "
    "TEXT",
    glm_asr_model);

}  // namespace quorle::testing
