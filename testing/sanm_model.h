#pragma once
// Synthetic models of the two SANM families.
//
// "sensevoice": LFR features of n_mels × lfr_m, four query rows from a table of 16, a scaled
// two-stage SANM stack and a CTC head. With pick=ID the CTC weight is zero and its bias
// favours piece ID at every position. Parameters: base=2 tp=1 d=16 heads=2 ff=32 kernel=3
// n_mels=8 lfr_m=7 lfr_n=6 type=f32 fsmn_type=f32 query_type=f32 pick=-1 tokens=1 vocab=16
// seed=1.
//
// "paraformer": 80 mel bins (rows of 80 × lfr_m), CMVN, a plain two-stage SANM encoder,
// the CIF predictor and a decoder with its post block. With pick=ID the CIF weights and
// bias are zero (every alpha 0.5) and the output bias favours piece ID for every token.
// Parameters: enc0=1 enc=2 dec=2 d=16 heads=2 ff=32 kernel=3 dec_kernel=3 lfr_m=7 lfr_n=6
// type=f32 cif_type=f32 post=1 cmvn=1 pick=-1 tokens=1 vocab=12 seed=1.
//
// type=q8_0 (or another block type) quantises every product whose rows fit its blocks;
// the others stay f16. vocab=N pads the vocabulary to N entries.

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

// Tensors of one model: seeded random unless given, zero where a hand-set model leaves
// them out, block types only where a row fits the block.
struct SanmWriter {
  GgufModel& m;
  ggml_type type;

  void add(const std::string& name, std::vector<int64_t> shape, ggml_type t, float scale,
           std::vector<float> values = {}, bool zero = false) {
    int64_t n = 1;
    for (int64_t s : shape) n *= s;
    if (values.empty() && zero) values.assign(static_cast<size_t>(n), 0.0f);
    if (ggml_blck_size(t) > 1 && shape[0] % ggml_blck_size(t) != 0) t = GGML_TYPE_F16;
    m.tensors.push_back({name, t, std::move(shape), std::move(values), scale});
  }
  void norm(const std::string& name, int64_t n) {
    add(name + ".w", {n}, GGML_TYPE_F32, 1.0f);
    add(name + ".b", {n}, GGML_TYPE_F32, 0.1f);
  }
  void linear(const std::string& name, int64_t in, int64_t out, bool bias = true) {
    add(name + ".w", {in, out}, type, 1.0f / std::sqrt(static_cast<float>(in)));
    if (bias) add(name + ".b", {out}, GGML_TYPE_F32, 0.1f);
  }
  void sanm_block(const std::string& p, int64_t d_in, int64_t d, int64_t ff, int64_t K, ggml_type fsmn_type) {
    norm(p + "norm1", d_in);
    linear(p + "attn.qkv", d_in, 3 * d);
    add(p + "attn.fsmn.w", {K, d}, fsmn_type, 0.3f);
    linear(p + "attn.out", d, d);
    norm(p + "norm2", d);
    linear(p + "ffn.l1", d, ff);
    linear(p + "ffn.l2", ff, d);
  }
  // The keys and tensors of a scaled two-stage encoder under FAMILY ("FAMILY.n_mels" ...,
  // "FAMILY.enc.blk.N."), from the parameters base, tp, d, heads, ff, kernel, n_mels, lfr_m
  // and lfr_n.
  void scaled_encoder(const std::string& family, std::map<std::string, int64_t>& v, ggml_type fsmn_type) {
    auto u32 = [&](const char* key, int64_t value) {
      m.keys.push_back({family + "." + key, static_cast<uint32_t>(value)});
    };
    for (const char* k : {"n_mels", "lfr_m", "lfr_n"}) u32(k, v[k]);
    u32("d_model", v["d"]);
    u32("n_heads", v["heads"]);
    u32("ffn_dim", v["ff"]);
    u32("n_blocks_base", v["base"]);
    u32("n_blocks_tp", v["tp"]);
    u32("sanm_kernel", v["kernel"]);
    const int64_t d = v["d"], d_in = v["n_mels"] * v["lfr_m"];
    for (int64_t i = 0; i < v["base"] + v["tp"]; ++i)
      sanm_block(family + ".enc.blk." + std::to_string(i) + ".", i == 0 ? d_in : d, d, v["ff"], v["kernel"], fsmn_type);
    norm(family + ".enc.after_norm", d);
    norm(family + ".enc.tp_norm", d);
  }
  void ffn_half(const std::string& p, int64_t d, int64_t ff) {
    norm(p + "norm1", d);
    linear(p + "ffn.l1", d, ff);
    norm(p + "ffn.norm", ff);
    linear(p + "ffn.l2", ff, d, false);
  }
};

std::vector<std::string> sensevoice_layout_vocab();
std::vector<std::string> paraformer_layout_vocab();

Result<GgufModel> sensevoice_model(const GgufParams& params);
Result<GgufModel> paraformer_model(const GgufParams& params);

}  // namespace quorle::testing
