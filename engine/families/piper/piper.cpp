// piper model loading: the key tables with their counts checked, the upsample and residual
// kernel lists, the phoneme table reader, the weights on the CPU backend, the tensors of
// the text encoder, duration predictor, flow and decoder, the effective settings, the
// description of a context and the family's row operations.

#include <ggml-cpu.h>

#include <cstdio>
#include <limits>
#include <span>

#include "engine/core/family_describe.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/families/piper/piper_impl.h"

namespace {

using H = piper_hparams;
// The tag in a row says which kind of value the key holds; piper_describe prints the U and F rows
// and passes over the S rows.
constexpr core_key_get U = core_key_get::u32;
constexpr core_key_get F = core_key_get::f32;
constexpr core_key_get S = core_key_get::str;

// Each row gives the key, its member, the default and the tag; string rows carry 0 as the number
// and their default text in a fifth column. The defaults repeat the initializers of piper_hparams,
// so change both together. Keys must start with "piper.", because piper_describe cuts off those
// six characters.
const core_key_row<H> kKeys[] = {
    {"piper.hidden_channels", &H::hidden_channels, 192, U},
    {"piper.inter_channels", &H::inter_channels, 192, U},
    {"piper.filter_channels", &H::filter_channels, 768, U},
    {"piper.n_heads", &H::n_heads, 2, U},
    {"piper.head_dim", &H::head_dim, 96, U},
    {"piper.n_layers_enc", &H::n_layers_enc, 6, U},
    {"piper.n_flow_blocks", &H::n_flow_blocks, 4, U},
    {"piper.n_wn_layers", &H::n_wn_layers, 4, U},
    {"piper.wn_kernel_size", &H::wn_kernel_size, 5, U},
    {"piper.n_upsample_stages", &H::n_upsample_stages, 3, U},
    {"piper.upsample_initial_channel", &H::upsample_initial_channel, 256, U},
    {"piper.num_symbols", &H::num_symbols, 256, U},
    {"piper.num_speakers", &H::num_speakers, 1, U},
    {"piper.sample_rate", &H::sample_rate, 22050, U},
    {"piper.n_sdp_flows", &H::n_sdp_flows, 3, U},
    {"piper.sdp_num_bins", &H::sdp_num_bins, 10, U},
    {"piper.n_sdp_dds_layers", &H::n_sdp_dds_layers, 3, U},
    {"piper.n_sdp_main_dds_layers", &H::n_sdp_main_dds_layers, 3, U},
    {"piper.noise_scale", &H::noise_scale, 0.667, F},
    {"piper.length_scale", &H::length_scale, 1.0, F},
    {"piper.noise_w", &H::noise_w, 0.8, F},
    {"piper.espeak_voice", &H::espeak_voice, 0, S, "en-us"},
    {"piper.phoneme_id_map", &H::phoneme_id_map, 0, S, "{}"},
};

// Layer and stage counts size lists and name lookups; real models stay far below this.
constexpr uint32_t kMaxCount = 64;
// At most the keys numbered 0 to 9 are tried.
constexpr int kMaxResblockKernels = 10;
// Number i in the list is the one used in the tensor names of flow i, so three flows bind
// "dp.flows.3", ".5" and ".7". Number 0 is bound separately as dp_flow0_m and dp_flow0_logs.
constexpr uint32_t kDpFlowNumbers[kPiperMaxSdpFlows] = {3, 5, 7, 9, 11};
constexpr uint32_t kFlowBlockNumbers[kPiperMaxFlowBlocks] = {0, 2, 4, 6, 8, 10};

// Must pass before read_lists or a binder uses a count as a loop bound or list size. It goes
// through all the counts before returning, so one run logs each that is too large. Zero passes and
// leaves the matching list empty.
bool counts_fit(const H& h) {
  bool ok = true;
  const std::pair<const char*, uint32_t> fixed[] = {{"n_sdp_flows", h.n_sdp_flows}, {"n_flow_blocks", h.n_flow_blocks}};
  // Matched to `fixed` by index. These limits are the lengths of kDpFlowNumbers and
  // kFlowBlockNumbers, which the binders index without a further check.
  const uint32_t most[] = {kPiperMaxSdpFlows, kPiperMaxFlowBlocks};
  for (size_t i = 0; i < 2; ++i) {
    if (fixed[i].second > most[i]) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kPiperTag, "piper.%s=%u is above %u", fixed[i].first, fixed[i].second,
                     most[i]);
      ok = false;
    }
  }
  // No fixed number list stands behind these counts, so they share the general limit: 64 passes,
  // 65 fails.
  const std::pair<const char*, uint32_t> counts[] = {{"n_layers_enc", h.n_layers_enc},
                                                     {"n_wn_layers", h.n_wn_layers},
                                                     {"n_upsample_stages", h.n_upsample_stages},
                                                     {"n_sdp_dds_layers", h.n_sdp_dds_layers},
                                                     {"n_sdp_main_dds_layers", h.n_sdp_main_dds_layers}};
  for (const auto& [key, n] : counts) {
    if (n > kMaxCount) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kPiperTag, "piper.%s=%u is above %u", key, n, kMaxCount);
      ok = false;
    }
  }
  return ok;
}

// Appends to the lists, so it expects a fresh context, and its metadata must still be open.
void read_lists(piper_context* c, const gguf_context* meta) {
  char key[64];
  for (uint32_t s = 0; s < c->hp.n_upsample_stages; ++s) {
    std::snprintf(key, sizeof key, "piper.upsample_rate.%u", s);
    // A stage without its own key gets rate 8 and kernel 16, so both lists end up with exactly
    // n_upsample_stages entries.
    c->upsample_rates.push_back(static_cast<int32_t>(core_gguf_get_u32(meta, key, 8)));
    std::snprintf(key, sizeof key, "piper.upsample_kernel.%u", s);
    c->upsample_kernels.push_back(static_cast<int32_t>(core_gguf_get_u32(meta, key, 16)));
  }
  for (int j = 0; j < kMaxResblockKernels; ++j) {
    std::snprintf(key, sizeof key, "piper.resblock_kernel.%d", j);
    const uint32_t k = core_gguf_get_u32(meta, key, 0);
    // With key 0 = 3, key 1 = 7 and no key 2, the list is {3, 7}, and a key 3 would not be read.
    if (k == 0) break;  // a missing key or 0 ends the list
    c->resblock_kernels.push_back(static_cast<int32_t>(k));
  }
  // The length of this list also sets how many residual blocks bind_decoder looks up, so the
  // fallback means three per stage.
  if (c->resblock_kernels.empty()) c->resblock_kernels = {3, 5, 7};
}

// Looks tensors up by name and keeps a record of each attempt in the context. It works only while
// the loader's name map is filled, that is, before piper_init_from_file clears it.
struct binder {
  piper_context* c;
  // A miss returns null and leaves the decision to the caller. With `report` false the miss is not
  // logged, but it is still recorded for piper_describe.
  ggml_tensor* get(const std::string& name, bool report = true) {
    ggml_tensor* t = core_gguf_try_tensor(c->rt.weights.tensors, name.c_str());
    if (t == nullptr && report) sonus_log_from(GGML_LOG_LEVEL_ERROR, kPiperTag, "missing tensor '%s'", name.c_str());
    c->lookups.push_back({name, t});
    return t;
  }
  // `prefix` comes without a trailing dot: "dp.convs" with l = 1 gives
  // "dp.convs.convs_sep.1.weight". What `out` held before is replaced.
  void dds(std::vector<piper_dds_layer>& out, const std::string& prefix, uint32_t n) {
    out.assign(n, piper_dds_layer{});
    for (uint32_t l = 0; l < n; ++l) {
      const std::string i = std::to_string(l);
      piper_dds_layer& d = out[l];
      d.sep_w = get(prefix + ".convs_sep." + i + ".weight");
      d.sep_b = get(prefix + ".convs_sep." + i + ".bias");
      d.w_1x1 = get(prefix + ".convs_1x1." + i + ".weight");
      d.b_1x1 = get(prefix + ".convs_1x1." + i + ".bias");
      d.norm1_gamma = get(prefix + ".norms_1." + i + ".gamma");
      d.norm1_beta = get(prefix + ".norms_1." + i + ".beta");
      d.norm2_gamma = get(prefix + ".norms_2." + i + ".gamma");
      d.norm2_beta = get(prefix + ".norms_2." + i + ".beta");
    }
  }
};

// Tables pair a name suffix with the member it fills, so one loop binds everything:
// "enc_p.encoder.attn_layers." + "2" + ".conv_q.weight" goes to enc_layers[2].q_w. A new tensor
// needs a member and a table row. Missing ones stay null.
void bind_encoder_layers(piper_context* c, binder& b) {
  const uint32_t n = c->hp.n_layers_enc;
  c->enc_layers.assign(n, piper_enc_layer{});
  using E = piper_enc_layer;
  const std::pair<const char*, ggml_tensor * E::*> attn[] = {
      {".conv_q.weight", &E::q_w},  {".conv_q.bias", &E::q_b},   {".conv_k.weight", &E::k_w},
      {".conv_k.bias", &E::k_b},    {".conv_v.weight", &E::v_w}, {".conv_v.bias", &E::v_b},
      {".conv_o.weight", &E::o_w},  {".conv_o.bias", &E::o_b},   {".emb_rel_k", &E::emb_rel_k},
      {".emb_rel_v", &E::emb_rel_v}};
  const std::pair<const char*, ggml_tensor * E::*> norm1[] = {{".gamma", &E::norm1_gamma}, {".beta", &E::norm1_beta}};
  const std::pair<const char*, ggml_tensor * E::*> ffn[] = {{".conv_1.weight", &E::ffn_1_w},
                                                            {".conv_1.bias", &E::ffn_1_b},
                                                            {".conv_2.weight", &E::ffn_2_w},
                                                            {".conv_2.bias", &E::ffn_2_b}};
  const std::pair<const char*, ggml_tensor * E::*> norm2[] = {{".gamma", &E::norm2_gamma}, {".beta", &E::norm2_beta}};
  // The spans only view the arrays above, which must therefore live as long as this table. The
  // order of the groups sets the order of the recorded lookups and of the log lines for missing
  // tensors.
  const std::pair<const char*, std::span<const std::pair<const char*, ggml_tensor * E::*>>> groups[] = {
      {"enc_p.encoder.attn_layers.", attn},
      {"enc_p.encoder.norm_layers_1.", norm1},
      {"enc_p.encoder.ffn_layers.", ffn},
      {"enc_p.encoder.norm_layers_2.", norm2}};
  // group by group, each over every layer
  for (const auto& [prefix, slots] : groups)
    for (uint32_t l = 0; l < n; ++l)
      for (const auto& [suffix, member] : slots) c->enc_layers[l].*member = b.get(prefix + std::to_string(l) + suffix);
}

void bind_duration_predictor(piper_context* c, binder& b) {
  c->dp_pre_w = b.get("dp.pre.weight");
  c->dp_pre_b = b.get("dp.pre.bias");
  c->dp_proj_w = b.get("dp.proj.weight");
  c->dp_proj_b = b.get("dp.proj.bias");
  c->dp_flow0_m = b.get("dp.flows.0.m");
  // Optional: its absence is not logged, and piper_describe passes this name on when it reports
  // the lookups.
  c->dp_flow0_logs = b.get("dp.flows.0.logs", false);
  b.dds(c->dp_convs, "dp.convs", c->hp.n_sdp_main_dds_layers);
  c->dp_flows.assign(c->hp.n_sdp_flows, piper_dp_flow{});
  for (uint32_t i = 0; i < c->hp.n_sdp_flows; ++i) {
    const std::string p = "dp.flows." + std::to_string(kDpFlowNumbers[i]);
    piper_dp_flow& f = c->dp_flows[i];
    f.pre_w = b.get(p + ".pre.weight");
    f.pre_b = b.get(p + ".pre.bias");
    f.proj_w = b.get(p + ".proj.weight");
    f.proj_b = b.get(p + ".proj.bias");
  }
  // A second pass over the same flows, so the record lists the pre and proj names of all flows
  // before the first convs name.
  for (uint32_t i = 0; i < c->hp.n_sdp_flows; ++i)
    b.dds(c->dp_flows[i].convs, "dp.flows." + std::to_string(kDpFlowNumbers[i]) + ".convs", c->hp.n_sdp_dds_layers);
}

// Works in two passes like the duration predictor: the pre and post tensors of all blocks, then
// their inner layers. Block i uses number kFlowBlockNumbers[i], so block 1 is "flow.flows.2".
void bind_flow(piper_context* c, binder& b) {
  c->flows.assign(c->hp.n_flow_blocks, piper_coupling_block{});
  for (uint32_t i = 0; i < c->hp.n_flow_blocks; ++i) {
    const std::string p = "flow.flows." + std::to_string(kFlowBlockNumbers[i]);
    piper_coupling_block& f = c->flows[i];
    f.pre_w = b.get(p + ".pre.weight");
    f.pre_b = b.get(p + ".pre.bias");
    f.post_w = b.get(p + ".post.weight");
    f.post_b = b.get(p + ".post.bias");
  }
  for (uint32_t i = 0; i < c->hp.n_flow_blocks; ++i) {
    const std::string p = "flow.flows." + std::to_string(kFlowBlockNumbers[i]) + ".enc";
    piper_coupling_block& f = c->flows[i];
    // Each block gets its own n_wn_layers entries; block 1, layer 0 reads
    // "flow.flows.2.enc.in_layers.0.weight".
    f.wn.assign(c->hp.n_wn_layers, piper_wn_layer{});
    for (uint32_t l = 0; l < c->hp.n_wn_layers; ++l) {
      const std::string n = std::to_string(l);
      f.wn[l].in_w = b.get(p + ".in_layers." + n + ".weight");
      f.wn[l].in_b = b.get(p + ".in_layers." + n + ".bias");
      f.wn[l].res_skip_w = b.get(p + ".res_skip_layers." + n + ".weight");
      f.wn[l].res_skip_b = b.get(p + ".res_skip_layers." + n + ".bias");
    }
  }
}

void bind_decoder(piper_context* c, binder& b) {
  c->dec_pre_w = b.get("dec.conv_pre.weight");
  c->dec_pre_b = b.get("dec.conv_pre.bias");
  c->dec_post_w = b.get("dec.conv_post.weight");
  for (uint32_t s = 0; s < c->hp.n_upsample_stages; ++s) {
    const std::string p = "dec.ups." + std::to_string(s);
    ggml_tensor* w = b.get(p + ".weight");
    // Appended in stage order, so ups[s] belongs to stage s even when both pointers are null.
    c->ups.push_back({w, b.get(p + ".bias")});
  }
  // Residual blocks are numbered straight through all stages: 3 stages with 3 kernels give
  // "dec.resblocks.0" to "dec.resblocks.8". This needs resblock_kernels to be filled already by
  // read_lists.
  const size_t n = size_t{c->hp.n_upsample_stages} * c->resblock_kernels.size();
  c->resblocks.assign(n, piper_resblock{});
  for (size_t r = 0; r < n; ++r) {
    const std::string p = "dec.resblocks." + std::to_string(r) + ".convs.";
    c->resblocks[r] = {b.get(p + "0.weight"), b.get(p + "0.bias"), b.get(p + "1.weight"), b.get(p + "1.bias")};
  }
}

// The text encoder is required; everything else may be missing.
bool bind(piper_context* c) {
  binder b{c};
  c->emb = b.get("enc_p.emb.weight");
  c->proj_w = b.get("enc_p.proj.weight");
  c->proj_b = b.get("enc_p.proj.bias");
  // Only these two tensors decide failure, and the remaining binders are then not run. A missing
  // proj_b or encoder layer tensor is logged and left null while loading goes on, so code that
  // uses the context has to expect null pointers.
  if (c->emb == nullptr || c->proj_w == nullptr) return false;
  bind_encoder_layers(c, b);
  bind_duration_predictor(c, b);
  bind_flow(c, b);
  bind_decoder(c, b);
  return true;
}

// Plain comparisons do not depend on the locale and also work for negative char values, which
// std::isdigit does not accept.
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

// A single forward scan with `i` as the read position. Entries keep the order of the text, and a
// repeated key gives a second entry. {"a":[5,6]} gives one entry "a" with ids 5 and 6; "{}"
// succeeds with an empty table. On false, `out` may still hold the entries read before the error.
bool piper_parse_phoneme_id_map(std::string_view s, std::vector<piper_phoneme>& out) {
  out.clear();
  size_t i = s.find('{');
  if (s.empty() || i == std::string_view::npos) return false;
  ++i;
  const size_t n = s.size();
  for (;;) {
    while (i < n && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i == n || s[i] == '}') return true;  // whatever follows the brace is not read
    if (s[i] != '"') return false;
    ++i;
    piper_phoneme entry;
    for (;;) {
      if (i == n) return false;
      const char ch = s[i++];
      // An escaped quote never reaches this test, because the character after a backslash is
      // consumed further down.
      if (ch == '"') break;
      if (ch != '\\') {
        entry.phoneme += ch;
        continue;
      }
      if (i == n) return false;
      const char e = s[i++];
      // Backslash n becomes a newline; any other escaped character stands for itself, which covers
      // \" and \\.
      entry.phoneme += e == 'n' ? '\n' : e;
    }
    while (i < n && (s[i] == ':' || s[i] == ' ')) ++i;
    if (i == n || s[i] != '[') return false;
    ++i;
    for (;;) {
      if (i == n || s[i] == ']') break;
      while (i < n && (s[i] == ' ' || s[i] == ',')) ++i;
      if (i == n || s[i] == ']') break;
      const bool negative = s[i] == '-';
      if (negative) {
        ++i;
      } else if (!is_digit(s[i])) {
        return false;  // no other character belongs in an array
      }
      int64_t v = 0;
      for (; i < n && is_digit(s[i]); ++i) {
        v = v * 10 + (s[i] - '0');
        // The limit is one above the int32 maximum because -2147483648 is valid. Testing after
        // each digit keeps v small enough that the next multiplication by 10 cannot overflow
        // int64.
        if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
      }
      // 2147483648 passes the test in the loop but fits only with a minus sign.
      if (!negative && v > std::numeric_limits<int32_t>::max()) return false;
      entry.ids.push_back(static_cast<int32_t>(negative ? -v : v));
    }
    out.push_back(std::move(entry));
    if (i < n) ++i;  // the "]"
  }
}

piper_context_params piper_context_default_params() { return piper_context_params{}; }

// Also the cleanup path of a failed load, so it has to cope with a context that is only partly
// filled. The runtime is a member of the context and must be released before the delete.
void piper_free(piper_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

// The order matters: metadata gives the counts, the checked counts allow the lists, and the lists
// and weights are needed for binding. The caller owns the result and releases it with piper_free.
piper_context* piper_init_from_file(const char* path, piper_context_params params) {
  auto* c = new piper_context;
  c->verbosity = params.verbosity;
  c->n_threads = params.n_threads;
  auto fail = [&]() -> piper_context* {
    piper_free(c);
    return nullptr;
  };
  c->rt.tag = kPiperTag;
  c->rt.cpu = ggml_backend_cpu_init();
  if (c->rt.cpu == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kPiperTag, "failed to init CPU backend");
    return fail();
  }
  // Both fields refer to the same backend; no second one is created.
  c->rt.main = c->rt.cpu;
  c->rt.n_threads = params.n_threads;
  ggml_backend_cpu_set_n_threads(c->rt.cpu, params.n_threads);
  // A null path is turned into a null metadata handle and so fails like a file that cannot be
  // opened.
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return fail();
  core_read_key_table<H>(meta, c->hp, kKeys, core_key_mode::loose, kPiperTag);
  // The result is kept instead of returning at once, so that the metadata is freed on both
  // outcomes, after read_lists has used it.
  const bool fit = counts_fit(c->hp);
  if (fit) read_lists(c, meta);
  core_gguf_free(meta);
  if (!fit) return fail();
  // Done before the weights are loaded, so a bad table fails early.
  if (!piper_parse_phoneme_id_map(c->hp.phoneme_id_map, c->phoneme_table)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kPiperTag, "failed to parse phoneme_id_map");
    return fail();
  }
  if (!core_gguf_load_weights(path, c->rt.cpu, "piper", c->rt.weights)) return fail();
  // Held back until the name map has been counted and cleared. The count has to be taken before
  // the clear, and it covers all tensors in the map, not just those that were looked up.
  const bool bound = bind(c);
  c->n_tensors = c->rt.weights.tensors.size();
  c->rt.weights.tensors.clear();
  if (!bound) return fail();
  const H& h = c->hp;
  // Zero counts as an override: -1 with a model value of 0.667 gives 0.667, while 0 gives 0. NaN
  // fails the comparison and also falls back to the model's value.
  c->noise_scale = params.noise_scale >= 0.0f ? params.noise_scale : h.noise_scale;
  c->length_scale = params.length_scale >= 0.0f ? params.length_scale : h.length_scale;
  c->noise_w = params.noise_w >= 0.0f ? params.noise_w : h.noise_w;
  c->speaker_id = params.speaker_id;
  c->voice = h.espeak_voice;
  if (c->verbosity > 0) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kPiperTag,
                   "loaded %s (hidden=%u, enc=%u layers, flow=%u blocks, sr=%u, speakers=%u)", path, h.hidden_channels,
                   h.n_layers_enc, h.n_flow_blocks, h.sample_rate, h.num_speakers);
  }
  return c;
}

char* piper_describe(piper_context* c) {
  if (c == nullptr) return nullptr;
  const H& h = c->hp;
  std::string o = "{\"family\":\"piper\",\"hparams\":{";
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    const core_key_row<H>& r = kKeys[i];
    // The separator depends on the row index, not on what was printed, so the first row of kKeys
    // must be a U or F row or the object would begin with a comma.
    const char* sep = i ? "," : "";
    // The tag and the type of the member pointer must agree, since std::get throws when asked for
    // another alternative.
    if (r.get == U) o += sonus_format_string("%s\"%s\":%u", sep, r.key + 6, h.*std::get<uint32_t H::*>(r.member));
    if (r.get == F)
      o += sonus_format_string("%s\"%s\":%.9g", sep, r.key + 6, static_cast<double>(h.*std::get<float H::*>(r.member)));
  }
  o += "}";
  core_json_int_list(o, "upsample_rates", c->upsample_rates);
  core_json_int_list(o, "upsample_kernels", c->upsample_kernels);
  core_json_int_list(o, "resblock_kernels", c->resblock_kernels);
  o += ",\"voice\":";
  core_json_string(o, c->voice);
  // These are the effective values after overrides, unlike those under "hparams". Nine significant
  // digits are enough to restore a float exactly.
  o += sonus_format_string(
      ",\"settings\":{\"noise_scale\":%.9g,\"length_scale\":%.9g,\"noise_w\":%.9g,\"speaker_id\":%d,\"n_threads\":%d},"
      "\"phonemes\":[",
      static_cast<double>(c->noise_scale), static_cast<double>(c->length_scale), static_cast<double>(c->noise_w),
      c->speaker_id, c->n_threads);
  // Written as pairs such as ["a",[5,6]] instead of an object, which keeps the order and any
  // repeated keys.
  for (size_t i = 0; i < c->phoneme_table.size(); ++i) {
    o += i ? ",[" : "[";
    core_json_string(o, c->phoneme_table[i].phoneme);
    const std::vector<int32_t>& ids = c->phoneme_table[i].ids;
    o += ",[";
    for (size_t k = 0; k < ids.size(); ++k) o += sonus_format_string("%s%d", k ? "," : "", ids[k]);
    o += "]]";
  }
  // These are list lengths, so a layer counts even if its tensors were missing.
  o += sonus_format_string(
      "],\"enc_layers\":%zu,\"dp_flows\":%zu,\"flow_blocks\":%zu,\"upsample_layers\":%zu,\"resblocks\":%zu,"
      "\"tensors\":%zu,",
      c->enc_layers.size(), c->dp_flows.size(), c->flows.size(), c->ups.size(), c->resblocks.size(), c->n_tensors);
  // Relies on the recorded lookups, because the loader's name map is empty by now.
  core_describe_found(o, c->lookups, "dp.flows.0.logs");
  o += ",";
  core_describe_backends(o, c->rt);
  o += "}";
  return core_describe_copy(o);
}

// A const object at namespace scope has internal linkage by default; this declaration makes the
// definition below visible to other source files.
extern const sonus_family_ops piper_family_ops;
// constinit requires initialization at compile time, so the table is ready before any dynamic
// initializer runs.
constinit const sonus_family_ops piper_family_ops =
    sonus_load_only_ops<piper_context_default_params, piper_init_from_file, piper_free, piper_describe>();
