#pragma once
// The cosyvoice3 context, for the family's tests and qdev: the language model on the
// shared runtime, and one group per companion file with its settings, tensor pointers and
// own weights.

#include <array>
#include <functional>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/gguf_keys.h"
#include "engine/core/runtime.h"
#include "engine/core/sonus_log.h"
#include "engine/families/cosyvoice3/cosyvoice3.h"

constexpr const char* kCosyVoice3Tag = "cosyvoice3_tts";

// The weights of one companion file; released with the group that holds them.
struct cosyvoice3_weights {
  sonus_tensor_map map;
  cosyvoice3_weights() = default;
  cosyvoice3_weights(const cosyvoice3_weights&) = delete;
  cosyvoice3_weights& operator=(const cosyvoice3_weights&) = delete;
  cosyvoice3_weights(cosyvoice3_weights&& o) noexcept { std::swap(map, o.map); }
  cosyvoice3_weights& operator=(cosyvoice3_weights&& o) noexcept {
    std::swap(map, o.map);
    return *this;
  }
  ~cosyvoice3_weights() { core_gguf_release_buffers(map); }
};

struct cosyvoice3_llm_hparams {
  uint32_t n_layers = 24, d_model = 896, n_heads = 14, n_kv_heads = 2, head_dim = 64, ff_dim = 4864;
  uint32_t vocab_size = 151936, max_pos = 32768, speech_vocab_size = 6761, speech_token_codebook = 6561;
  float rope_theta = 1000000.0f, rms_norm_eps = 1e-6f;
};

struct cosyvoice3_llm_layer {
  ggml_tensor *attn_norm = nullptr, *attn_q = nullptr, *attn_q_bias = nullptr, *attn_k = nullptr;
  ggml_tensor *attn_k_bias = nullptr, *attn_v = nullptr, *attn_v_bias = nullptr, *attn_output = nullptr;
  ggml_tensor *ffn_norm = nullptr, *ffn_gate = nullptr, *ffn_up = nullptr, *ffn_down = nullptr;
};

struct cosyvoice3_flow_hparams {
  uint32_t n_dit_layers = 22, dit_dim = 1024, dit_heads = 16, dit_head_dim = 64, dit_ff_dim = 2048;
  uint32_t dit_input_dim = 320, mel_dim = 80, spk_dim_in = 192, spk_dim_out = 80, speech_codebook = 6561;
  uint32_t pre_lookahead_len = 3, token_mel_ratio = 2, input_frame_rate = 25, cfm_n_steps = 10;
  float cfm_inference_cfg_rate = 0.7f, cfm_sigma_min = 1e-6f, rope_theta = 10000.0f;
};

// Tensors in the order of the name tables of cosyvoice3_flow.cpp: kFlowTop and kDitBlock.
constexpr size_t kFlowTopTensors = 22, kDitBlockTensors = 14;
using cosyvoice3_dit_block = std::array<ggml_tensor*, kDitBlockTensors>;

struct cosyvoice3_flow {
  bool loaded = false;
  cosyvoice3_flow_hparams hp;
  std::array<ggml_tensor*, kFlowTopTensors> top{};
  std::vector<cosyvoice3_dit_block> blocks;
  cosyvoice3_weights weights;
};

// One tensor per dilation index j = 0, 1, 2.
struct cosyvoice3_hift_resblock {
  ggml_tensor *c1_w[3] = {}, *c1_b[3] = {}, *c2_w[3] = {}, *c2_b[3] = {}, *a1[3] = {}, *a2[3] = {};
};

struct cosyvoice3_hift_hparams {
  uint32_t sample_rate = 24000, mel_dim = 80, base_channels = 512, nb_harmonics = 8, istft_n_fft = 16;
  uint32_t istft_hop = 4, n_upsample_stages = 3;
  std::array<uint32_t, 3> upsample_rate{8, 5, 3}, upsample_kernel{16, 11, 7};
};

struct cosyvoice3_hift {
  bool loaded = false;
  cosyvoice3_hift_hparams hp;
  // settings no key sets; the run stage gives them their roles
  float fixed_f32[2] = {0.1f, 0.99f};
  int32_t fixed_i32 = 4;
  ggml_tensor *conv_pre_w = nullptr, *conv_pre_b = nullptr, *conv_post_w = nullptr, *conv_post_b = nullptr;
  ggml_tensor *ups_w[3] = {}, *ups_b[3] = {};
  std::array<cosyvoice3_hift_resblock, 9> resblocks{};
  ggml_tensor *source_downs_w[3] = {}, *source_downs_b[3] = {};
  std::array<cosyvoice3_hift_resblock, 3> src_resblks{};
  ggml_tensor *m_source_w = nullptr, *m_source_b = nullptr;
  ggml_tensor *condnet_w[5] = {}, *condnet_b[5] = {};
  ggml_tensor *classifier_w = nullptr, *classifier_b = nullptr;
  cosyvoice3_weights weights;
};

// weight, bias, running mean, running variance
struct cosyvoice3_batch_norm {
  ggml_tensor *weight = nullptr, *bias = nullptr, *running_mean = nullptr, *running_var = nullptr;
};

struct cosyvoice3_campplus_resblock {
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
  cosyvoice3_batch_norm bn1;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
  cosyvoice3_batch_norm bn2;
  ggml_tensor *shortcut_conv_w = nullptr, *shortcut_conv_b = nullptr;
  cosyvoice3_batch_norm shortcut_bn;
  int32_t stride = 1;
};

struct cosyvoice3_campplus_unit {
  ggml_tensor *linear_w = nullptr, *linear_b = nullptr;
  cosyvoice3_batch_norm nl_bn;
};

struct cosyvoice3_campplus_layer {
  cosyvoice3_batch_norm nonl1_bn;
  ggml_tensor *l1_w = nullptr, *l1_b = nullptr;
  cosyvoice3_batch_norm nonl2_bn;
  ggml_tensor *cam_ll_w = nullptr, *cam_l1_w = nullptr, *cam_l1_b = nullptr, *cam_l2_w = nullptr, *cam_l2_b = nullptr;
};

struct cosyvoice3_campplus_block {
  int32_t n_layers = 0, dilation = 1;
  std::vector<cosyvoice3_campplus_layer> layers;
  cosyvoice3_campplus_unit transit;
};

struct cosyvoice3_campplus {
  bool loaded = false;
  ggml_tensor *head_conv1_w = nullptr, *head_conv1_b = nullptr;
  cosyvoice3_batch_norm head_bn1;
  std::array<cosyvoice3_campplus_resblock, 2> head_layer1{}, head_layer2{};
  ggml_tensor *head_conv2_w = nullptr, *head_conv2_b = nullptr;
  cosyvoice3_batch_norm head_bn2;
  cosyvoice3_campplus_unit tdnn;
  std::array<cosyvoice3_campplus_block, 3> blocks{};
  cosyvoice3_campplus_unit out_nl;  // only its batch norm is bound
  cosyvoice3_campplus_unit dense;
  size_t n_file_tensors = 0;  // the file's name map is dropped after binding
  size_t n_bound = 0;
  cosyvoice3_weights weights;
};

struct cosyvoice3_s3tok_hparams {
  uint32_t d_model = 1280, n_heads = 20, n_blocks = 12, codebook_size = 6561, fsmn_kernel = 31;
  // settings no key sets; the run stage gives them their roles
  std::array<uint32_t, 4> fixed_u32{128, 400, 160, 400};
  std::array<float, 3> fixed_f32{10000.0f, 1e-6f, 1e-5f};
};

// Tensors in the order of the block table of cosyvoice3_s3tok.cpp.
constexpr size_t kS3BlockTensors = 16;
using cosyvoice3_s3tok_block = std::array<ggml_tensor*, kS3BlockTensors>;

struct cosyvoice3_s3tok {
  bool loaded = false;
  cosyvoice3_s3tok_hparams hp;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  std::vector<cosyvoice3_s3tok_block> blocks;
  ggml_tensor *fsq_proj_w = nullptr, *fsq_proj_b = nullptr;
  cosyvoice3_weights weights;
};

struct cosyvoice3_voice {
  std::string name;
  std::vector<int32_t> prompt_speech_tokens;
  std::string prompt_text;
  std::vector<float> spk_emb;  // 192 values
  std::vector<float> ref_mel;  // t_mel frames of 80 values
  int32_t t_mel = 0;
};

struct cosyvoice3_context {
  cosyvoice3_context_params params;
  int32_t n_threads = 4;
  uint64_t seed = 42;
  cosyvoice3_llm_hparams hp;
  ggml_tensor *token_embd = nullptr, *output_norm = nullptr, *output = nullptr;
  ggml_tensor *speech_embd = nullptr, *speech_lm_head = nullptr;
  std::vector<cosyvoice3_llm_layer> layers;
  // one CPU backend (main and cpu are the same object), the language model's weights,
  // the scheduler and the compute-meta buffer
  core_runtime rt;
  std::mt19937_64 rng;
  cosyvoice3_flow flow;
  cosyvoice3_hift hift;
  cosyvoice3_s3tok s3tok;
  cosyvoice3_campplus campplus;
  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> token_to_id;
  std::unordered_map<std::string, int32_t> merge_rank;
  bool voices_loaded = false;
  std::vector<cosyvoice3_voice> voices;
  std::unordered_map<std::string, size_t> voice_index;
};

// Reads a voices file into `voices` and `voice_index` (both cleared first): true when the
// whole file is valid and holds at least one voice.
bool cosyvoice3_read_voices(const char* path, std::vector<cosyvoice3_voice>& voices,
                            std::unordered_map<std::string, size_t>& voice_index);

// The checks every companion attach starts with: -1 after "init_WHAT: bad args" for a null
// context or path, 0 after "WHAT already loaded" when `loaded` says so, 1 to go on.
int cosyvoice3_attach_check(const cosyvoice3_context* c, const char* path, const char* what,
                            bool (*loaded)(const cosyvoice3_context*));

// The start of every companion attach: the metadata, its keys read by `read_keys` (false:
// a key of another type, after its line, which makes the file unreadable), then every
// tensor onto the context's backend. False after "cosyvoice3_tts: init_WHAT: ..." lines.
bool cosyvoice3_open_weights(cosyvoice3_context* c, const char* what, const char* path,
                             const std::function<bool(const gguf_context*)>& read_keys, cosyvoice3_weights& out);

// Layers a list may be sized to: a count from a file is cut to what the file's tensors can
// hold (`per_layer` required tensors each) plus one, the first layer that must fail to bind.
size_t cosyvoice3_layer_cap(uint32_t n, size_t tensors, size_t per_layer);

// Bound (non-null) tensors among `slots`.
size_t cosyvoice3_count_bound(std::initializer_list<const ggml_tensor*> slots);

// JSON pieces of the describe operation, one per companion group (",\"flow\":{...}").
void cosyvoice3_describe_flow(std::string& out, const cosyvoice3_flow& g);
void cosyvoice3_describe_hift(std::string& out, const cosyvoice3_hift& g);
void cosyvoice3_describe_campplus(std::string& out, const cosyvoice3_campplus& g);
void cosyvoice3_describe_s3tok(std::string& out, const cosyvoice3_s3tok& g);

// "name":value of each row of a key table, the name being the key after its first
// `skip` bytes; floats with nine digits.
template <class H>
void cosyvoice3_json_keys(std::string& out, const H& h, std::span<const core_key_row<H>> rows, size_t skip) {
  bool first = true;
  for (const core_key_row<H>& r : rows) {
    out += first ? "\"" : ",\"";
    first = false;
    out += r.key + skip;
    out += "\":";
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(h.*member)>;
          if constexpr (std::is_same_v<T, float>) {
            out += sonus_format_string("%.9g", static_cast<double>(h.*member));
          } else if constexpr (std::is_same_v<T, uint32_t>) {
            out += std::to_string(h.*member);
          }
        },
        r.member);
  }
}
