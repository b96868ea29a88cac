#include "testing/orpheus_model.h"

#include "testing/decoder_layout.h"

namespace quorle::testing {

Result<GgufModel> orpheus_model(const GgufParams& p) {
  auto counts = param_counts(p, {{"layers", 2},
                                 {"d", 32},
                                 {"heads", 2},
                                 {"kv_heads", 1},
                                 {"head_dim", 16},
                                 {"ff", 48},
                                 {"vocab", 64},
                                 {"tokens", 8},
                                 {"speakers", 0},
                                 {"tied", 0},
                                 {"seed", 1}});
  if (!counts) return fail(counts.error());
  auto& v = *counts;
  for (const char* k : {"d", "heads", "kv_heads", "head_dim", "ff", "vocab"})
    if (v[k] < 1) return fail(std::string(k) + ": must be at least 1");
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  GgufModel m;
  m.seed = static_cast<uint64_t>(v["seed"]);
  auto u32 = [&](const char* name, int64_t value) { m.keys.push_back({name, static_cast<uint32_t>(value)}); };
  m.keys.push_back({"general.architecture", std::string("orpheus")});
  u32("orpheus.talker.n_layers", v["layers"]);
  u32("orpheus.talker.d_model", v["d"]);
  u32("orpheus.talker.n_heads", v["heads"]);
  u32("orpheus.talker.n_kv_heads", v["kv_heads"]);
  u32("orpheus.talker.head_dim", v["head_dim"]);
  u32("orpheus.talker.ff_dim", v["ff"]);
  u32("orpheus.talker.vocab_size", v["vocab"]);
  m.keys.push_back({"orpheus.talker.rope_theta", 10000.0f});
  u32("orpheus.custom_token_offset", 10);
  u32("orpheus.custom_token_count", 48);
  std::vector<std::string> speakers;
  for (int64_t i = 0; i < v["speakers"]; ++i) speakers.push_back(std::string("voice").append(std::to_string(i)));
  if (!speakers.empty()) m.keys.push_back({"orpheus.spk_names", speakers});
  if (v["tokens"] > 0) {
    std::vector<std::string> tokens(static_cast<size_t>(v["tokens"]));
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = std::string("t").append(std::to_string(i));
    m.keys.push_back({"tokenizer.ggml.tokens", tokens});
    m.keys.push_back({"tokenizer.ggml.merges", std::vector<std::string>{"t 0", "t 1"}});
  }
  DecoderLayout talker{v["layers"], v["d"],     v["heads"], v["kv_heads"], v["head_dim"],
                       v["ff"],     v["vocab"], *type,      false};
  if (auto added = add_decoder_tensors(m, talker, {}, 1.0f); !added) return fail(added.error());
  for (GgufTensor& t : m.tensors) t.name.insert(0, "talker.");
  if (v["tied"] != 0) std::erase_if(m.tensors, [](const GgufTensor& t) { return t.name == "talker.output.weight"; });
  return m;
}

static GgufLayoutEntry orpheus_entry(
    "orpheus",
    "layers=2 d=32 heads=2 kv_heads=1 head_dim=16 ff=48 vocab=64 tokens=8 speakers=0 tied=0 type=f32 seed=1: an "
    "orpheus talker",
    orpheus_model);

}  // namespace quorle::testing
