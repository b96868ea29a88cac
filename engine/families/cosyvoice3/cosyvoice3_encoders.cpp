// The two companions that read speech: the CAM++ speaker encoder (no keys, a fixed shape,
// every tensor bound silently) and the S3 speech tokenizer (its blocks with their FSMN
// memory). A failed attach releases what it loaded, so a later one starts clean and the
// context never holds two weight sets of a group.

#include <cstdio>
#include <cstring>

#include "engine/core/gguf_loader.h"
#include "engine/families/cosyvoice3/cosyvoice3_impl.h"

namespace {

using tensor_map = std::map<std::string, ggml_tensor*>;

// Silent lookups that count what they bind.
struct finder {
  // A reference, not a copy: the map must outlive the finder, and lookups have to be finished
  // before the map is cleared or moved.
  const tensor_map& tensors;
  size_t bound = 0;
  // A missing name gives null and is not counted, so the caller decides which tensors it cannot do
  // without.
  ggml_tensor* operator()(const std::string& name) {
    ggml_tensor* t = core_gguf_try_tensor(tensors, name.c_str());
    bound += t != nullptr;
    return t;
  }
  void bn(const std::string& prefix, cosyvoice3_batch_norm& b) {
    b.weight = (*this)(prefix + ".weight");
    b.bias = (*this)(prefix + ".bias");
    b.running_mean = (*this)(prefix + ".running_mean");
    b.running_var = (*this)(prefix + ".running_var");
  }
  // The shortcut is looked up for every block; where the file has none, its fields stay null and
  // bound does not grow. Index 0 under "shortcut" is the convolution and index 1 its batch norm.
  void resblock(const char* prefix, cosyvoice3_campplus_resblock& r) {
    const std::string p = prefix;
    r.conv1_w = (*this)(p + ".conv1.weight");
    r.conv1_b = (*this)(p + ".conv1.bias");
    bn(p + ".bn1", r.bn1);
    r.conv2_w = (*this)(p + ".conv2.weight");
    r.conv2_b = (*this)(p + ".conv2.bias");
    bn(p + ".bn2", r.bn2);
    r.shortcut_conv_w = (*this)(p + ".shortcut.0.weight");
    r.shortcut_conv_b = (*this)(p + ".shortcut.0.bias");
    bn(p + ".shortcut.1", r.shortcut_bn);
  }
  void unit(const std::string& p, cosyvoice3_campplus_unit& u) {
    u.linear_w = (*this)(p + ".linear.weight");
    u.linear_b = (*this)(p + ".linear.bias");
    bn(p + ".nl.bn", u.nl_bn);
  }
  // cam.ll is looked up by weight alone, while the l1, cam.l1 and cam.l2 layers also have a bias.
  void layer(const char* prefix, cosyvoice3_campplus_layer& l) {
    const std::string p = prefix;
    bn(p + ".nonl1.bn", l.nonl1_bn);
    l.l1_w = (*this)(p + ".l1.weight");
    l.l1_b = (*this)(p + ".l1.bias");
    bn(p + ".nonl2.bn", l.nonl2_bn);
    l.cam_ll_w = (*this)(p + ".cam.ll.weight");
    l.cam_l1_w = (*this)(p + ".cam.l1.weight");
    l.cam_l1_b = (*this)(p + ".cam.l1.bias");
    l.cam_l2_w = (*this)(p + ".cam.l2.weight");
    l.cam_l2_b = (*this)(p + ".cam.l2.bias");
  }
};

// Stands in for file keys: the CAM++ file is read without any, so the depth and dilation of its
// three blocks are fixed here.
struct block_shape {
  int32_t n_layers, dilation;
  const char* transit;
};
const block_shape kBlocks[3] = {
    {12, 1, "s3.se.xv.transit1"}, {24, 2, "s3.se.xv.transit2"}, {16, 2, "s3.se.xv.transit3"}};

// Fills every field it can and reports nothing; the caller checks a few core tensors afterwards.
// The layer lists are sized from kBlocks and not from the file, so they come out as 12, 24 and 16
// even when tensors are missing.
void bind_campplus(finder& f, cosyvoice3_campplus& g) {
  g.head_conv1_w = f("s3.se.head.conv1.weight");
  g.head_conv1_b = f("s3.se.head.conv1.bias");
  f.bn("s3.se.head.bn1", g.head_bn1);
  g.head_conv2_w = f("s3.se.head.conv2.weight");
  g.head_conv2_b = f("s3.se.head.conv2.bias");
  f.bn("s3.se.head.bn2", g.head_bn2);
  for (int i = 0; i < 2; ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "s3.se.head.layer1.%d", i);
    f.resblock(prefix, g.head_layer1[static_cast<size_t>(i)]);
    std::snprintf(prefix, sizeof prefix, "s3.se.head.layer2.%d", i);
    f.resblock(prefix, g.head_layer2[static_cast<size_t>(i)]);
  }
  // the first block of each head layer halves the frequency axis
  g.head_layer1[0].stride = 2;
  g.head_layer2[0].stride = 2;
  f.unit("s3.se.xv.tdnn", g.tdnn);
  for (size_t b = 0; b < 3; ++b) f.unit(kBlocks[b].transit, g.blocks[b].transit);
  f.bn("s3.se.xv.out_nl.bn", g.out_nl.nl_bn);
  f.unit("s3.se.xv.dense", g.dense);
  for (size_t b = 0; b < 3; ++b) {
    cosyvoice3_campplus_block& blk = g.blocks[b];
    blk.n_layers = kBlocks[b].n_layers;
    blk.dilation = kBlocks[b].dilation;
    blk.layers.resize(static_cast<size_t>(blk.n_layers));
    for (int32_t i = 0; i < blk.n_layers; ++i) {
      char prefix[80];
      // Names count from 1 while the arrays count from 0: b = 0, i = 0 gives
      // "s3.se.xv.block1.tdnnd1", and the last layer is "s3.se.xv.block3.tdnnd16".
      std::snprintf(prefix, sizeof prefix, "s3.se.xv.block%d.tdnnd%d", static_cast<int>(b + 1), i + 1);
      f.layer(prefix, blk.layers[static_cast<size_t>(i)]);
    }
  }
}

using SH = cosyvoice3_s3tok_hparams;
constexpr core_key_get U = core_key_get::u32;
// Shared by the attach and by describe. The presets give 1280 / 20 = 64 dimensions per head.
const core_key_row<SH> kS3Keys[] = {
    {"cosyvoice3.s3tok.n_blocks", &SH::n_blocks, 12, U},
    {"cosyvoice3.s3tok.d_model", &SH::d_model, 1280, U},
    {"cosyvoice3.s3tok.n_heads", &SH::n_heads, 20, U},
    {"cosyvoice3.s3tok.fsmn_kernel", &SH::fsmn_kernel, 31, U},
    {"cosyvoice3.s3tok.codebook_size", &SH::codebook_size, 6561, U},
};

// The flag decides whether a missing tensor fails the attach; an optional one just leaves a null
// in its slot.
struct block_slot {
  const char* suffix;
  bool required;
};
// The row number is the index into a cosyvoice3_s3tok_block, so reordering rows changes which
// tensor sits in which slot.
const block_slot kS3Block[kS3BlockTensors] = {
    {".attn_ln.w", true}, {".attn_ln.b", false}, {".attn_q.b", false}, {".attn_q.w", true},
    {".attn_k.w", true},  {".attn_v.b", false},  {".attn_v.w", false}, {".attn_o.b", false},
    {".attn_o.w", false}, {".mlp_ln.w", false},  {".mlp_ln.b", false}, {".mlp_up.b", false},
    {".mlp_up.w", true},  {".mlp_dn.b", false},  {".mlp_dn.w", false}, {".attn.fsmn_block.w", true},
};
// The number of rows marked true above; keep the two in step. It is the divisor of the block cap
// because a file may leave out the optional tensors. Twelve blocks of five plus six others make 66
// tensors: 66 / 5 + 1 = 14 lets all twelve through, while dividing by 16 would give 5 and cut off
// valid blocks.
constexpr size_t kS3Required = 5;

const char* const kS3Tag = "cosyvoice3_tts:s3tok";

}  // namespace

// Works on a local group and moves it into the context at the very end, so an early return leaves
// the context's own group untouched.
int cosyvoice3_load_campplus(cosyvoice3_context* c, const char* path) {
  if (const int rc = cosyvoice3_attach_check(
          c, path, "campplus", [](const cosyvoice3_context* x) { return x->campplus.weights.map.ctx != nullptr; });
      rc < 1)
    return rc;
  cosyvoice3_campplus g;
  if (!cosyvoice3_open_weights(
          c, "campplus", path, [](const gguf_context*) { return true; }, g.weights))
    return -1;
  finder f{g.weights.map.tensors};
  bind_campplus(f, g);
  // These three stand for the head, the first unit and the final projection. Any other tensor may
  // be null after a successful attach, which shows as a gap between n_bound and n_file_tensors.
  if (g.head_conv1_w == nullptr || g.tdnn.linear_w == nullptr || g.dense.linear_w == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "init_campplus: missing core tensors");
    return -1;
  }
  // Has to be taken before the clear below, which would make it zero; describe reports this saved
  // number.
  g.n_file_tensors = g.weights.map.tensors.size();
  g.n_bound = f.bound;
  // Drops the index of names only. The tensors themselves belong to the ggml context, so the
  // pointers bound above stay valid.
  g.weights.map.tensors.clear();
  g.loaded = true;
  c->campplus = std::move(g);
  if (c->params.verbosity > 0) {
    sonus_log(GGML_LOG_LEVEL_INFO, "cosyvoice3_tts:campplus loaded %zu tensors\n", c->campplus.n_file_tensors);
  }
  return 0;
}

// Follows the same local-then-move scheme as the CAM++ attach, but reads keys first and keeps its
// name index, since describe takes the tensor count from it.
int cosyvoice3_load_s3tokenizer(cosyvoice3_context* c, const char* path) {
  if (const int rc =
          cosyvoice3_attach_check(c, path, "s3tok", [](const cosyvoice3_context* x) { return x->s3tok.loaded; });
      rc < 1)
    return rc;
  cosyvoice3_s3tok g;
  // Writes into the local hparams, so refused keys never reach the context.
  auto keys = [&](const gguf_context* meta) {
    return core_read_key_table<SH>(meta, g.hp, kS3Keys, core_key_mode::exact_refuse, kCosyVoice3Tag);
  };
  if (!cosyvoice3_open_weights(c, "s3tok", path, keys, g.weights)) return -1;
  const auto& tensors = g.weights.map.tensors;
  // Used for optional tensors too; whether a null is fatal is decided by the caller.
  auto req = [&](const std::string& name) { return core_gguf_require_tensor(tensors, name.c_str(), kS3Tag); };
  g.conv0_w = req("cosyvoice3.s3tok.subsample.conv0.w");
  g.conv0_b = req("cosyvoice3.s3tok.subsample.conv0.b");
  g.conv1_w = req("cosyvoice3.s3tok.subsample.conv1.w");
  g.conv1_b = req("cosyvoice3.s3tok.subsample.conv1.b");
  // A block count from the file larger than its tensors could fill is cut to one more than fits,
  // and that extra block then fails the required check.
  g.blocks.resize(cosyvoice3_layer_cap(g.hp.n_blocks, tensors.size(), kS3Required));
  for (uint32_t b = 0; b < g.blocks.size(); ++b) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "cosyvoice3.s3tok.blk.%u", b);
    bool complete = true;
    for (size_t i = 0; i < kS3BlockTensors; ++i) {
      g.blocks[b][i] = req(std::string(prefix) + kS3Block[i].suffix);
      if (kS3Block[i].required && g.blocks[b][i] == nullptr) complete = false;
    }
    if (!complete) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "init_s3tok: missing tensors in %s.*", prefix);
      return -1;
    }
  }
  g.fsq_proj_w = req("cosyvoice3.s3tok.fsq.proj.w");
  g.fsq_proj_b = req("cosyvoice3.s3tok.fsq.proj.b");
  // The three biases are left out, so a file without them still attaches.
  if (g.conv0_w == nullptr || g.conv1_w == nullptr || g.fsq_proj_w == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "init_s3tok: missing core tensors");
    return -1;
  }
  g.loaded = true;
  c->s3tok = std::move(g);
  // Taken from the stored group, because g has been moved from by now.
  const SH& h = c->s3tok.hp;
  if (c->params.verbosity > 0) {
    sonus_log(GGML_LOG_LEVEL_INFO,
              "cosyvoice3_tts:s3tok loaded %zu tensors  blocks=%u d=%u h=%u kernel=%u codebook=%u\n",
              c->s3tok.weights.map.tensors.size(), h.n_blocks, h.d_model, h.n_heads, h.fsmn_kernel, h.codebook_size);
  }
  return 0;
}

void cosyvoice3_describe_campplus(std::string& o, const cosyvoice3_campplus& g) {
  o += sonus_format_string(",\"campplus\":{\"loaded\":%s,\"layers\":[%d,%d,%d],\"tensors\":%zu,\"bound\":%zu}",
                           g.loaded ? "true" : "false", g.blocks[0].n_layers, g.blocks[1].n_layers,
                           g.blocks[2].n_layers, g.n_file_tensors, g.n_bound);
}

// Nothing is counted during the attach, so the bound pointers are counted here. A full file of
// twelve blocks gives 6 + 12 * 16 = 198; before an attach there are no blocks and the count is 0.
void cosyvoice3_describe_s3tok(std::string& o, const cosyvoice3_s3tok& g) {
  o += sonus_format_string(",\"s3tok\":{\"loaded\":%s,\"hparams\":{", g.loaded ? "true" : "false");
  cosyvoice3_json_keys<SH>(o, g.hp, kS3Keys, std::strlen("cosyvoice3.s3tok."));
  size_t bound = cosyvoice3_count_bound({g.conv0_w, g.conv0_b, g.conv1_w, g.conv1_b, g.fsq_proj_w, g.fsq_proj_b});
  for (const cosyvoice3_s3tok_block& b : g.blocks)
    for (const ggml_tensor* t : b) bound += t != nullptr;
  o += sonus_format_string("},\"blocks\":%zu,\"tensors\":%zu,\"bound\":%zu}", g.blocks.size(),
                           g.weights.map.tensors.size(), bound);
}
