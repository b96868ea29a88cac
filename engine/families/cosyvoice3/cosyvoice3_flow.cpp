// The two companions that turn speech tokens into sound: the flow-matching model (its DiT
// estimator's blocks) and the HiFT vocoder. Each attach reads its keys with their exact
// types, loads its file onto the context's CPU backend and binds by name; a failed attach
// releases what it loaded, so the group stays as it was.

#include <cstdio>
#include <cstring>

#include "engine/core/gguf_loader.h"
#include "engine/families/cosyvoice3/cosyvoice3_impl.h"

namespace {

// Name tables drive both halves of the code: the same key rows fill a group's settings on load and
// print them in the describe JSON, and the flow's tensor tables fix which array slot each pointer
// lands in. A load builds a local group in a fixed order, settings first, then weights, then
// pointers, and moves it into the context as its last step that matters. The pointers refer to
// tensors of the group's own weights, so the two travel together. The flow insists on a few
// tensors; the vocoder accepts a null in each slot, which its users have to expect.
constexpr core_key_get U = core_key_get::u32, F = core_key_get::f32;

using FH = cosyvoice3_flow_hparams;
// The third column repeats the member defaults in cosyvoice3_flow_hparams, so change both
// together. Each key must begin with "cosyvoice3.flow.", because the describe function cuts that
// many bytes off it: "cosyvoice3.flow.dit_dim" prints as "dit_dim".
const core_key_row<FH> kFlowKeys[] = {
    {"cosyvoice3.flow.n_dit_layers", &FH::n_dit_layers, 22, U},
    {"cosyvoice3.flow.dit_dim", &FH::dit_dim, 1024, U},
    {"cosyvoice3.flow.dit_heads", &FH::dit_heads, 16, U},
    {"cosyvoice3.flow.dit_head_dim", &FH::dit_head_dim, 64, U},
    {"cosyvoice3.flow.dit_ff_dim", &FH::dit_ff_dim, 2048, U},
    {"cosyvoice3.flow.dit_input_dim", &FH::dit_input_dim, 320, U},
    {"cosyvoice3.flow.mel_dim", &FH::mel_dim, 80, U},
    {"cosyvoice3.flow.spk_dim_in", &FH::spk_dim_in, 192, U},
    {"cosyvoice3.flow.spk_dim_out", &FH::spk_dim_out, 80, U},
    {"cosyvoice3.flow.speech_codebook", &FH::speech_codebook, 6561, U},
    {"cosyvoice3.flow.pre_lookahead_len", &FH::pre_lookahead_len, 3, U},
    {"cosyvoice3.flow.token_mel_ratio", &FH::token_mel_ratio, 2, U},
    {"cosyvoice3.flow.input_frame_rate", &FH::input_frame_rate, 25, U},
    {"cosyvoice3.flow.cfm_n_steps", &FH::cfm_n_steps, 10, U},
    {"cosyvoice3.flow.cfm_inference_cfg_rate", &FH::cfm_inference_cfg_rate, 0.7, F},
    {"cosyvoice3.flow.cfm_sigma_min", &FH::cfm_sigma_min, 1e-6, F},
    {"cosyvoice3.flow.rope_theta", &FH::rope_theta, 10000.0, F},
};

// A tensor name and whether the load fails without it; an absent optional tensor leaves a null in
// its slot.
struct named {
  const char* name;
  bool required;
};

// The position here is the index in cosyvoice3_flow::top, so reordering rows changes what each
// index means to any reader of that array. Only input_embd.w, dit.in_proj.w and dit.proj_out.w are
// required.
const named kFlowTop[kFlowTopTensors] = {
    {"cosyvoice3.flow.input_embd.w", true},       {"cosyvoice3.flow.pre_la.conv1.w", false},
    {"cosyvoice3.flow.pre_la.conv1.b", false},    {"cosyvoice3.flow.pre_la.conv2.w", false},
    {"cosyvoice3.flow.pre_la.conv2.b", false},    {"cosyvoice3.flow.spk_affine.w", false},
    {"cosyvoice3.flow.spk_affine.b", false},      {"cosyvoice3.flow.dit.in_proj.w", true},
    {"cosyvoice3.flow.dit.in_proj.b", false},     {"cosyvoice3.flow.dit.conv_pos.c1.w", false},
    {"cosyvoice3.flow.dit.conv_pos.c1.b", false}, {"cosyvoice3.flow.dit.conv_pos.c2.w", false},
    {"cosyvoice3.flow.dit.conv_pos.c2.b", false}, {"cosyvoice3.flow.dit.time_mlp.0.w", false},
    {"cosyvoice3.flow.dit.time_mlp.0.b", false},  {"cosyvoice3.flow.dit.time_mlp.2.w", false},
    {"cosyvoice3.flow.dit.time_mlp.2.b", false},  {"cosyvoice3.flow.dit.rope_inv_freq", false},
    {"cosyvoice3.flow.dit.norm_out.w", false},    {"cosyvoice3.flow.dit.norm_out.b", false},
    {"cosyvoice3.flow.dit.proj_out.w", true},     {"cosyvoice3.flow.dit.proj_out.b", false},
};

// Suffixes appended to "cosyvoice3.flow.dit.blk.N"; the position is the index within a
// cosyvoice3_dit_block.
const named kDitBlock[kDitBlockTensors] = {
    {".adaln.w", true},   {".adaln.b", false},  {".attn.q.w", true},  {".attn.q.b", false}, {".attn.k.w", false},
    {".attn.k.b", false}, {".attn.v.w", false}, {".attn.v.b", false}, {".attn.o.w", false}, {".attn.o.b", false},
    {".ffn.l1.w", true},  {".ffn.l1.b", false}, {".ffn.l2.w", false}, {".ffn.l2.b", false},
};
// Must equal the number of rows marked true above: .adaln.w, .attn.q.w and .ffn.l1.w. A larger
// value could make the layer cap cut blocks off a valid file without an error; a smaller one only
// loosens the cap.
constexpr size_t kDitRequired = 3;

using HH = cosyvoice3_hift_hparams;
// Holds the scalar settings only; the upsample rates and kernels have one key per stage and are
// read by read_hift_indexed. The shared prefix matters here as it does for the flow's rows.
const core_key_row<HH> kHiftKeys[] = {
    {"cosyvoice3.hift.sample_rate", &HH::sample_rate, 24000, U},
    {"cosyvoice3.hift.mel_dim", &HH::mel_dim, 80, U},
    {"cosyvoice3.hift.base_channels", &HH::base_channels, 512, U},
    {"cosyvoice3.hift.nb_harmonics", &HH::nb_harmonics, 8, U},
    {"cosyvoice3.hift.istft_n_fft", &HH::istft_n_fft, 16, U},
    {"cosyvoice3.hift.istft_hop", &HH::istft_hop, 4, U},
    {"cosyvoice3.hift.n_upsample_stages", &HH::n_upsample_stages, 3, U},
};

const char* const kFlowTag = "cosyvoice3_tts:flow";
const char* const kHiftTag = "cosyvoice3_tts:hift";

// Runs after the key table, which supplies n_upsample_stages. It only ever lowers `ok`, so a
// failure found earlier survives, and it goes on after a bad key.
void read_hift_indexed(const gguf_context* meta, HH& h, bool& ok) {
  // The lists have three entries, so a larger count from the file must not index past them: with 5
  // stages, only indices 0 to 2 are read. The setting itself keeps the 5. With 1 stage, entries 1
  // and 2 keep their defaults.
  const uint32_t stages = h.n_upsample_stages < 3 ? h.n_upsample_stages : 3;
  for (uint32_t i = 0; i < stages; ++i) {
    for (auto [pattern, list] : {std::pair{"cosyvoice3.hift.upsample_rate.%u", &h.upsample_rate},
                                 std::pair{"cosyvoice3.hift.upsample_kernel.%u", &h.upsample_kernel}}) {
      char key[64];
      std::snprintf(key, sizeof key, pattern, i);
      core_key_value v;
      // Starts from the present value because the result is written back whatever the read
      // returned.
      v.integer = (*list)[i];
      if (!core_key_read(meta, key, U, core_key_mode::exact_refuse, kCosyVoice3Tag, v)) ok = false;
      (*list)[i] = static_cast<uint32_t>(v.integer);
    }
  }
}

// Fills the 18 slots of one block, six for each dilation index. The index sits between part and
// ending: prefix "cosyvoice3.hift.resblocks.4" with j = 2 gives
// "cosyvoice3.hift.resblocks.4.c1.2.w" and "cosyvoice3.hift.resblocks.4.a1.2.alpha". A name the
// file lacks leaves null.
void bind_resblock(const std::map<std::string, ggml_tensor*>& tensors, const char* prefix,
                   cosyvoice3_hift_resblock& r) {
  for (int j = 0; j < 3; ++j) {
    char dil[8];
    std::snprintf(dil, sizeof dil, ".%d", j);
    const struct {
      const char* part;
      const char* ending;
      ggml_tensor** slot;
    } parts[] = {{".c1", ".w", &r.c1_w[j]}, {".c1", ".b", &r.c1_b[j]},   {".c2", ".w", &r.c2_w[j]},
                 {".c2", ".b", &r.c2_b[j]}, {".a1", ".alpha", &r.a1[j]}, {".a2", ".alpha", &r.a2[j]}};
    for (const auto& p : parts) {
      const std::string name = std::string(prefix) + p.part + dil + p.ending;
      *p.slot = core_gguf_require_tensor(tensors, name.c_str(), kHiftTag);
    }
  }
}

// `pattern` must hold exactly one integer conversion, for `i`. The numbered part has to fit in 47
// characters, or snprintf cuts it and the lookup uses a wrong name; the ending is added afterwards
// and is not limited.
std::string pair_name(const char* pattern, int i, const char* ending) {
  char buf[48];
  std::snprintf(buf, sizeof buf, pattern, i);
  return std::string(buf) + ending;
}

// At most 18, when every slot of the block is bound.
size_t resblock_bound(const cosyvoice3_hift_resblock& r) {
  size_t n = 0;
  for (int j = 0; j < 3; ++j)
    n += cosyvoice3_count_bound({r.c1_w[j], r.c1_b[j], r.c2_w[j], r.c2_b[j], r.a1[j], r.a2[j]});
  return n;
}

}  // namespace

// Returns 0 on success and also when a flow is already loaded, in which case the file at `path` is
// not opened and the present group stays. Returns -1 on failure.
int cosyvoice3_load_flow(cosyvoice3_context* c, const char* path) {
  if (const int rc =
          cosyvoice3_attach_check(c, path, "flow", [](const cosyvoice3_context* x) { return x->flow.loaded; });
      rc < 1)
    return rc;
  // Everything is built in this local, so each early return below destroys it and its weights
  // while c->flow is untouched.
  cosyvoice3_flow g;
  auto keys = [&](const gguf_context* meta) {
    return core_read_key_table<FH>(meta, g.hp, kFlowKeys, core_key_mode::exact_refuse, kCosyVoice3Tag);
  };
  if (!cosyvoice3_open_weights(c, "flow", path, keys, g.weights)) return -1;
  const auto& tensors = g.weights.map.tensors;
  // Only noted at this point; the verdict comes after the blocks. A file that lacks both a block
  // tensor and a top-level one therefore reports the block.
  bool top_complete = true;
  for (size_t i = 0; i < kFlowTopTensors; ++i) {
    g.top[i] = core_gguf_require_tensor(tensors, kFlowTop[i].name, kFlowTag);
    if (kFlowTop[i].required && g.top[i] == nullptr) top_complete = false;
  }
  // The layer count comes from the file, so it is capped before it sizes memory. A file with 45
  // tensors that claims 1000 layers gets 45 / 3 + 1 = 16 blocks; 16 blocks would need 48 required
  // tensors, so one of them fails to bind and the load is refused instead of being silently
  // shortened.
  g.blocks.resize(cosyvoice3_layer_cap(g.hp.n_dit_layers, tensors.size(), kDitRequired));
  for (uint32_t b = 0; b < g.blocks.size(); ++b) {
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "cosyvoice3.flow.dit.blk.%u", b);
    bool complete = true;
    for (size_t i = 0; i < kDitBlockTensors; ++i) {
      const std::string name = std::string(prefix) + kDitBlock[i].name;
      g.blocks[b][i] = core_gguf_require_tensor(tensors, name.c_str(), kFlowTag);
      if (kDitBlock[i].required && g.blocks[b][i] == nullptr) complete = false;
    }
    if (!complete) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "init_flow: missing tensors in %s.*", prefix);
      return -1;
    }
  }
  if (!top_complete) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "init_flow: missing top-level flow tensors");
    return -1;
  }
  g.loaded = true;
  // Moving the weights swaps the maps, so `g` now holds the context's former one and releases it
  // on return. From here on, read through c->flow: the reference `tensors` still names the map
  // inside `g`.
  c->flow = std::move(g);
  const FH& h = c->flow.hp;
  if (c->params.verbosity > 0) {
    sonus_log(GGML_LOG_LEVEL_INFO,
              "cosyvoice3_tts:flow loaded %zu tensors  dit=%uL d=%u h=%u/hd=%u ff=%u in_dim=%u mel=%u spk=%u/%u "
              "codebook=%u cfm_steps=%u cfg=%.2f\n",
              c->flow.weights.map.tensors.size(), h.n_dit_layers, h.dit_dim, h.dit_heads, h.dit_head_dim, h.dit_ff_dim,
              h.dit_input_dim, h.mel_dim, h.spk_dim_in, h.spk_dim_out, h.speech_codebook, h.cfm_n_steps,
              static_cast<double>(h.cfm_inference_cfg_rate));
  }
  return 0;
}

// Same return values as the flow's load. Since no tensor is required, a file that opens and has
// well-typed keys attaches even if none of its names match; the "bound" count of
// cosyvoice3_describe_hift shows how many did.
int cosyvoice3_load_hift(cosyvoice3_context* c, const char* path) {
  if (const int rc =
          cosyvoice3_attach_check(c, path, "hift", [](const cosyvoice3_context* x) { return x->hift.loaded; });
      rc < 1)
    return rc;
  cosyvoice3_hift g;
  auto keys = [&](const gguf_context* meta) {
    bool ok = core_read_key_table<HH>(meta, g.hp, kHiftKeys, core_key_mode::exact_refuse, kCosyVoice3Tag);
    // Called even when the table read failed, so the indexed keys are checked in the same pass.
    read_hift_indexed(meta, g.hp, ok);
    return ok;
  };
  if (!cosyvoice3_open_weights(c, "hift", path, keys, g.weights)) return -1;
  const auto& t = g.weights.map.tensors;
  auto req = [&](const std::string& name) { return core_gguf_require_tensor(t, name.c_str(), kHiftTag); };
  // every name is looked up; none is required
  g.conv_pre_w = req("cosyvoice3.hift.conv_pre.w");
  g.conv_pre_b = req("cosyvoice3.hift.conv_pre.b");
  g.conv_post_w = req("cosyvoice3.hift.conv_post.w");
  g.conv_post_b = req("cosyvoice3.hift.conv_post.b");
  for (int i = 0; i < 3; ++i) {
    g.ups_w[i] = req(pair_name("cosyvoice3.hift.ups.%u", i, ".w"));
    g.ups_b[i] = req(pair_name("cosyvoice3.hift.ups.%u", i, ".b"));
  }
  // The nine blocks are numbered in one flat run, 0 to 8, whatever n_upsample_stages says.
  for (int r = 0; r < 9; ++r) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "cosyvoice3.hift.resblocks.%d", r);
    bind_resblock(t, prefix, g.resblocks[static_cast<size_t>(r)]);
  }
  for (int k = 0; k < 3; ++k) {
    g.source_downs_w[k] = req(pair_name("cosyvoice3.hift.source_downs.%d", k, ".w"));
    g.source_downs_b[k] = req(pair_name("cosyvoice3.hift.source_downs.%d", k, ".b"));
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "cosyvoice3.hift.src_resblk.%d", k);
    bind_resblock(t, prefix, g.src_resblks[static_cast<size_t>(k)]);
  }
  g.m_source_w = req("cosyvoice3.hift.m_source.l_linear.w");
  g.m_source_b = req("cosyvoice3.hift.m_source.l_linear.b");
  for (int k = 0; k < 5; ++k) {
    g.condnet_w[k] = req(pair_name("cosyvoice3.hift.f0.condnet.%d", k, ".w"));
    g.condnet_b[k] = req(pair_name("cosyvoice3.hift.f0.condnet.%d", k, ".b"));
  }
  g.classifier_w = req("cosyvoice3.hift.f0.classifier.w");
  g.classifier_b = req("cosyvoice3.hift.f0.classifier.b");
  g.loaded = true;
  c->hift = std::move(g);
  const HH& h = c->hift.hp;
  if (c->params.verbosity > 0) {
    sonus_log(GGML_LOG_LEVEL_INFO,
              "cosyvoice3_tts:hift loaded %zu tensors  sr=%u mel=%u base_ch=%u n_fft=%u hop=%u up_stages=%u "
              "rates=[%u,%u,%u] kernels=[%u,%u,%u]\n",
              c->hift.weights.map.tensors.size(), h.sample_rate, h.mel_dim, h.base_channels, h.istft_n_fft, h.istft_hop,
              h.n_upsample_stages, h.upsample_rate[0], h.upsample_rate[1], h.upsample_rate[2], h.upsample_kernel[0],
              h.upsample_kernel[1], h.upsample_kernel[2]);
  }
  return 0;
}

// Appends a member that starts with a comma, so the enclosing JSON object must already hold one.
// "tensors" counts what the file contains and "bound" the filled slots; a tensor with an unknown
// name raises only the first. With 22 blocks and nothing missing, bound is 22 + 22 * 14 = 330.
void cosyvoice3_describe_flow(std::string& o, const cosyvoice3_flow& g) {
  o += sonus_format_string(",\"flow\":{\"loaded\":%s,\"hparams\":{", g.loaded ? "true" : "false");
  cosyvoice3_json_keys<FH>(o, g.hp, kFlowKeys, std::strlen("cosyvoice3.flow."));
  size_t bound = 0;
  for (const ggml_tensor* t : g.top) bound += t != nullptr;
  for (const cosyvoice3_dit_block& b : g.blocks)
    for (const ggml_tensor* t : b) bound += t != nullptr;
  o += sonus_format_string("},\"blocks\":%zu,\"tensors\":%zu,\"bound\":%zu}", g.blocks.size(),
                           g.weights.map.tensors.size(), bound);
}

void cosyvoice3_describe_hift(std::string& o, const cosyvoice3_hift& g) {
  o += sonus_format_string(",\"hift\":{\"loaded\":%s,\"hparams\":{", g.loaded ? "true" : "false");
  cosyvoice3_json_keys<HH>(o, g.hp, kHiftKeys, std::strlen("cosyvoice3.hift."));
  const HH& h = g.hp;
  // Added by hand because the key table has no rows for the lists; the "hparams" object is still
  // open here and is closed by the last append. All three entries are printed even when fewer
  // stages are set.
  o += sonus_format_string(",\"upsample_rate\":[%u,%u,%u],\"upsample_kernel\":[%u,%u,%u]", h.upsample_rate[0],
                           h.upsample_rate[1], h.upsample_rate[2], h.upsample_kernel[0], h.upsample_kernel[1],
                           h.upsample_kernel[2]);
  // Each pointer of cosyvoice3_hift has to appear in one of these sums, so a newly added slot
  // needs a line here too. Fully bound, the total is 8 + 3 * 4 + 5 * 2 + 9 * 18 + 3 * 18 = 246.
  size_t bound = cosyvoice3_count_bound({g.conv_pre_w, g.conv_pre_b, g.conv_post_w, g.conv_post_b, g.m_source_w,
                                         g.m_source_b, g.classifier_w, g.classifier_b});
  for (int i = 0; i < 3; ++i)
    bound += cosyvoice3_count_bound({g.ups_w[i], g.ups_b[i], g.source_downs_w[i], g.source_downs_b[i]});
  for (int k = 0; k < 5; ++k) bound += cosyvoice3_count_bound({g.condnet_w[k], g.condnet_b[k]});
  for (const auto& r : g.resblocks) bound += resblock_bound(r);
  for (const auto& r : g.src_resblks) bound += resblock_bound(r);
  o += sonus_format_string("},\"tensors\":%zu,\"bound\":%zu}", g.weights.map.tensors.size(), bound);
}
