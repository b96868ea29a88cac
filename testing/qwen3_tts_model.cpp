/*
 * Assembles a talker, a code predictor and optionally a speaker encoder into one GgufModel. Both
 * transformers come from the shared decoder layout, which appends tensors under bare names; each
 * batch is then renamed with its own prefix before the next begins, so the two sets cannot
 * collide. The text tables, projections and per-group tables that the shared layout lacks are
 * added by hand around them. No chain order is passed, so the weights are random.
 */
#include "testing/qwen3_tts_model.h"

#include <cmath>

#include "testing/decoder_layout.h"

namespace quorle::testing {
namespace {

// The shared decoder layout's tensors from `first` on, renamed under `prefix`.
void prefix_names(GgufModel& m, size_t first, const std::string& prefix) {
  // Only tensors from `first` on are touched, so the caller must note the tensor count before
  // appending a batch and rename it before appending another.
  for (size_t i = first; i < m.tensors.size(); ++i) m.tensors[i].name.insert(0, prefix);
}

// Every convolution has kernel 3 and 8 channels in and out, whatever the other parameters are; the
// 8 agrees with the speaker.enc_dim key written by qwen3_tts_model.
void add_speaker(GgufModel& m) {
  auto conv = [&](const std::string& name) {
    m.tensors.push_back({name + ".weight", GGML_TYPE_F32, {3, 8, 8}, {}, 0.2f});
    m.tensors.push_back({name + ".bias", GGML_TYPE_F32, {8}, {}, 0.1f});
  };
  conv("speaker.blocks.0.conv");
  // Block 0 is a lone convolution, while blocks 1 to 3 hold eleven each. With the four closing
  // ones that makes 1 + 33 + 4 = 38 convolutions, or 76 tensors.
  for (int b = 1; b <= 3; ++b) {
    const std::string p = "speaker.blocks." + std::to_string(b) + ".";
    conv(p + "tdnn1.conv");
    conv(p + "tdnn2.conv");
    for (int r = 0; r < 7; ++r) conv(p + "res2net_block.blocks." + std::to_string(r) + ".conv");
    conv(p + "se_block.conv1");
    conv(p + "se_block.conv2");
  }
  for (const char* h : {"speaker.mfa.conv", "speaker.asp.tdnn.conv", "speaker.asp.conv", "speaker.fc"}) conv(h);
}

}  // namespace

Result<GgufModel> qwen3_tts_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"layers", 2},
                                 {"d", 64},
                                 {"heads", 2},
                                 {"kv_heads", 1},
                                 {"head_dim", 32},
                                 {"ff", 96},
                                 {"vocab", 64},
                                 {"text_vocab", 64},
                                 {"text_hidden", 32},
                                 {"cp_layers", 2},
                                 {"cp_d", 64},
                                 {"cp_heads", 2},
                                 {"cp_kv_heads", 1},
                                 {"cp_ff", 96},
                                 {"groups", 4},
                                 {"cp_vocab", 32},
                                 {"speaker", 0},
                                 {"tokens", 0},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  // These size tensors, and the square roots below divide by some of them. layers, cp_layers and
  // groups are left out, as zero there only empties a loop or a layer list.
  for (const char* k : {"d", "heads", "kv_heads", "head_dim", "ff", "vocab", "text_vocab", "text_hidden", "cp_d",
                        "cp_heads", "cp_kv_heads", "cp_ff", "cp_vocab"})
    if (v[k] < 1) return fail(std::string(k) + ": must be at least 1");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  auto cp_type = parse_ggml_type(param_str(p, "cp_type", "f32"));
  // Both names are parsed before either is checked, so one message covers both parameters.
  if (!type || !cp_type) return fail("type, cp_type: ggml type names");

  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  // The cast fixes the key's stored type as uint32; floats, booleans, strings and arrays are
  // pushed directly with their own types.
  auto u32 = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("qwen3tts")});
  u32("qwen3tts.talker.n_layers", v["layers"]);
  u32("qwen3tts.talker.d_model", v["d"]);
  u32("qwen3tts.talker.n_heads", v["heads"]);
  u32("qwen3tts.talker.n_kv_heads", v["kv_heads"]);
  u32("qwen3tts.talker.head_dim", v["head_dim"]);
  u32("qwen3tts.talker.ff_dim", v["ff"]);
  u32("qwen3tts.talker.vocab_size", v["vocab"]);
  u32("qwen3tts.talker.text_vocab_size", v["text_vocab"]);
  u32("qwen3tts.talker.text_hidden_size", v["text_hidden"]);
  u32("qwen3tts.talker.n_code_groups", v["groups"]);
  u32("qwen3tts.talker.max_pos", 4096);
  m.keys.push_back({"qwen3tts.talker.rope_theta", 10000.0f});
  m.keys.push_back({"qwen3tts.talker.rms_norm_eps", 1e-6f});
  m.keys.push_back({"qwen3tts.talker.rope_interleaved", false});
  m.keys.push_back({"qwen3tts.talker.mrope_section", std::vector<int32_t>{8, 4, 4}});
  u32("qwen3tts.code_pred.n_layers", v["cp_layers"]);
  u32("qwen3tts.code_pred.d_model", v["cp_d"]);
  u32("qwen3tts.code_pred.n_heads", v["cp_heads"]);
  u32("qwen3tts.code_pred.n_kv_heads", v["cp_kv_heads"]);
  u32("qwen3tts.code_pred.n_code_groups", v["groups"]);
  u32("qwen3tts.code_pred.vocab_size", v["cp_vocab"]);
  u32("qwen3tts.code_pred.max_length", v["groups"] + 4);
  u32("qwen3tts.speaker.enc_dim", 8);
  m.keys.push_back({"qwen3tts.tts_model_type", param_str(p, "model_type", "base")});
  m.keys.push_back({"qwen3tts.spk_names", std::vector<std::string>{"alto", "tenor"}});
  // Paired with spk_names by position: "alto" is 3000 and "tenor" 3001.
  m.keys.push_back({"qwen3tts.spk_token_ids", std::vector<int32_t>{3000, 3001}});
  // With tokens=0 neither tokenizer key is written at all, rather than written empty. The third
  // merge repeats the first, so a reader of this model meets a duplicate entry.
  if (v["tokens"] > 0) {
    std::vector<std::string> tokens(static_cast<size_t>(v["tokens"]));
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = std::string("t").append(std::to_string(i));
    m.keys.push_back({"tokenizer.ggml.tokens", tokens});
    m.keys.push_back({"tokenizer.ggml.merges", std::vector<std::string>{"t 0", "t 1", "t 0"}});
  }

  const int64_t d = v["d"], th = v["text_hidden"];
  // Marks where the talker's batch starts, for prefix_names.
  size_t first = m.tensors.size();
  DecoderLayout talker{v["layers"], d, v["heads"], v["kv_heads"], v["head_dim"], v["ff"], v["vocab"], *type, true};
  if (auto added = add_decoder_tensors(m, talker, {}, 1.0f); !added) return fail(added.error());
  prefix_names(m, first, "talker.");
  auto add = [&](const std::string& name, std::vector<int64_t> shape, ggml_type t, float scale) {
    m.tensors.push_back({name, t, std::move(shape), {}, scale});
  };
  add("talker.token_embd_text.weight", {th, v["text_vocab"]}, *type, 1.0f);
  // Dividing by the square root of the input width keeps the size of a sum over th inputs about
  // the same for any width: th=32 gives a scale of about 0.18.
  add("talker.text_proj.fc1.weight", {th, th}, *type, 1.0f / std::sqrt(static_cast<float>(th)));
  add("talker.text_proj.fc1.bias", {th}, GGML_TYPE_F32, 0.1f);
  // The second projection moves from the text width to the talker's width d, so projected text can
  // sit beside the talker's own embeddings.
  add("talker.text_proj.fc2.weight", {th, d}, *type, 1.0f / std::sqrt(static_cast<float>(th)));
  add("talker.text_proj.fc2.bias", {d}, GGML_TYPE_F32, 0.1f);

  const int64_t cd = v["cp_d"];
  // Taken again after the talker's tensors, so that they don't receive the second prefix too.
  first = m.tensors.size();
  // The vocabulary of 1 keeps the shared embedding and output tables tiny, because they are
  // dropped right after. head_dim is shared with the talker; there is no separate parameter for
  // it.
  DecoderLayout cp{v["cp_layers"], cd, v["cp_heads"], v["cp_kv_heads"], v["head_dim"], v["cp_ff"], 1, *cp_type, true};
  if (auto added = add_decoder_tensors(m, cp, {}, 1.0f); !added) return fail(added.error());
  // Must run before the renaming, while the names are still bare. The talker's own tables already
  // start with "talker." and so survive, and since only entries past `first` go, that index stays
  // valid.
  std::erase_if(m.tensors,
                [](const GgufTensor& t) { return t.name == "token_embd.weight" || t.name == "output.weight"; });
  prefix_names(m, first, "code_pred.");
  // One group fewer than `groups`: groups=4 gives tables 0, 1 and 2, and groups=1 gives none.
  for (int64_t g = 0; g + 1 < v["groups"]; ++g) {
    const std::string n = std::to_string(g);
    // Embedding rows have the talker's width d, not the predictor's cd; small_to_mtp below maps d
    // to cd. The output heads read the predictor's states and so take cd.
    add("code_pred.token_embd." + n + ".weight", {d, v["cp_vocab"]}, *cp_type, 1.0f);
    add("code_pred.output." + n + ".weight", {cd, v["cp_vocab"]}, *cp_type, 1.0f / std::sqrt(static_cast<float>(cd)));
  }
  add("code_pred.small_to_mtp.weight", {d, cd}, *cp_type, 1.0f / std::sqrt(static_cast<float>(d)));
  add("code_pred.small_to_mtp.bias", {cd}, GGML_TYPE_F32, 0.1f);
  if (v["speaker"] != 0) add_speaker(m);
  return m;
}

// The defaults in this help text mirror the param_counts table above and must be kept equal to it.
static GgufLayoutEntry qwen3_tts_entry(
    "qwen3_tts",
    "layers=2 d=64 heads=2 kv_heads=1 head_dim=32 ff=96 vocab=64 text_vocab=64 text_hidden=32 cp_layers=2 cp_d=64 "
    "cp_heads=2 cp_kv_heads=1 cp_ff=96 groups=4 cp_vocab=32 type=f32 cp_type=f32 speaker=0 model_type=base tokens=0 "
    "seed=1: a qwen3-tts talker, code predictor and (speaker=1) speaker encoder",
    qwen3_tts_model);

}  // namespace quorle::testing
