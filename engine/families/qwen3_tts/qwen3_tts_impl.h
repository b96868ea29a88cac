#pragma once
// The qwen3-tts context and the load steps after binding that tests and the bench reach
// into: host copies, the fused projections, the code predictor's pin to the CPU with its
// type conversion, its cache, the reservation of its graph, and the talker's cache.

#include <ggml-backend.h>
#include <ggml.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/decoder.h"
#include "engine/core/runtime.h"
#include "engine/families/qwen3_tts/qwen3_tts.h"

constexpr const char* kQwen3TtsTag = "qwen3_tts";

// One decoder layer of the talker or of the code predictor (whose attn_qkv stays null).
struct qwen3_tts_layer {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* attn_q = nullptr;
  ggml_tensor* attn_k = nullptr;
  ggml_tensor* attn_v = nullptr;
  ggml_tensor* attn_qkv = nullptr;
  ggml_tensor* attn_output = nullptr;
  ggml_tensor* attn_q_norm = nullptr;
  ggml_tensor* attn_k_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* ffn_gate = nullptr;
  ggml_tensor* ffn_up = nullptr;
  ggml_tensor* ffn_down = nullptr;
};

// The eleven tensors of a layer in file order, as slot pointers (attn_qkv is not one).
std::vector<ggml_tensor**> qwen3_tts_layer_slots(qwen3_tts_layer& l);

struct qwen3_tts_speaker_block {
  ggml_tensor *tdnn1_w = nullptr, *tdnn1_b = nullptr, *tdnn2_w = nullptr, *tdnn2_b = nullptr;
  ggml_tensor* res2net[7][2] = {};
  ggml_tensor *se1_w = nullptr, *se1_b = nullptr, *se2_w = nullptr, *se2_b = nullptr;
};

// A table read back from its backend: rows × row_bytes raw bytes of its own type.
struct qwen3_tts_host_table {
  ggml_type type = GGML_TYPE_F32;
  int32_t rows = 0;
  int32_t row_length = 0;
  size_t row_bytes = 0;
  std::vector<uint8_t> data;
};

struct qwen3_tts_hparams {
  uint32_t n_layers = 28, d_model = 1024, n_heads = 16, n_kv_heads = 8, head_dim = 128, ff_dim = 3072;
  uint32_t vocab_size = 3072, text_vocab_size = 151936, text_hidden_size = 2048, n_code_groups = 16, max_pos = 32768;
  float rope_theta = 1000000.0f, rms_norm_eps = 1e-6f;
  bool rope_interleaved = true;
  uint32_t cp_n_layers = 5, cp_d_model = 1024, cp_n_heads = 16, cp_n_kv_heads = 8, cp_n_code_groups = 16;
  uint32_t cp_vocab_size = 2048, cp_max_length = 20;
  uint32_t spk_enc_dim = 1024, spk_sample_rate = 24000;
  uint32_t tts_bos_token_id = 151672, tts_eos_token_id = 151673, tts_pad_token_id = 151671;
  uint32_t im_start_token_id = 151644, im_end_token_id = 151645, assistant_token_id = 77091;
  uint32_t codec_bos_id = 2149, codec_eos_token_id = 2150, codec_pad_id = 2148, codec_think_id = 2154;
  uint32_t codec_nothink_id = 2155, codec_think_bos_id = 2156, codec_think_eos_id = 2157;
  std::string tts_model_type = "base";
};

// Seconds the stages of the last load took (the load bench prints them).
struct qwen3_tts_load_times {
  double weights = 0, host_copies = 0, fusion = 0, caches = 0, reservation = 0;
};

struct qwen3_tts_context {
  qwen3_tts_context_params params;
  qwen3_tts_hparams hp;
  std::vector<int32_t> mrope_section;
  std::vector<std::string> spk_names;
  std::vector<int32_t> spk_token_ids, spk_dialect_token_ids;

  // talker
  ggml_tensor *token_embd = nullptr, *token_embd_text = nullptr;
  ggml_tensor *text_proj_fc1_w = nullptr, *text_proj_fc1_b = nullptr, *text_proj_fc2_w = nullptr,
              *text_proj_fc2_b = nullptr;
  std::vector<qwen3_tts_layer> layers;
  ggml_tensor *output_norm = nullptr, *output = nullptr;

  // code predictor (bound silently; any may be null)
  std::vector<ggml_tensor*> cp_token_embd, cp_output;
  std::vector<qwen3_tts_layer> cp_layers;
  ggml_tensor *cp_output_norm = nullptr, *cp_small_to_mtp_w = nullptr, *cp_small_to_mtp_b = nullptr;

  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> token_to_id;
  std::unordered_map<std::string, int32_t> merge_rank;

  // every tensor name the binding looked up, with whether a missing one is reported
  std::vector<std::pair<std::string, bool>> lookups;

  core_runtime rt;                          // main and CPU backends, the weights, `sched` and the compute-meta buffer
  ggml_backend_sched_t cp_sched = nullptr;  // the CPU alone; only beside a GPU main backend

  qwen3_tts_host_table talker_embd_host;
  std::vector<qwen3_tts_host_table> cp_embd_host;

  core_fused_qkv fused;

  bool cp_pinned = false;
  ggml_context* cp_pin_ctx = nullptr;
  ggml_backend_buffer_t cp_pin_buffer = nullptr;
  ggml_tensor* token_embd_cpu = nullptr;

  core_kv_cache cp_kv;  // "cp_kv_k", "cp_kv_v"; max_ctx is the capacity
  bool cp_reserved = false;

  ggml_context* cp_head_ctx = nullptr;
  ggml_backend_buffer_t cp_head_buffer = nullptr;
  ggml_tensor* cp_head = nullptr;

  core_kv_cache kv;  // the talker's

  ggml_tensor *spk_stem_w = nullptr, *spk_stem_b = nullptr;
  qwen3_tts_speaker_block spk_blocks[3];
  ggml_tensor *spk_mfa_w = nullptr, *spk_mfa_b = nullptr, *spk_asp_tdnn_w = nullptr, *spk_asp_tdnn_b = nullptr;
  ggml_tensor *spk_asp_conv_w = nullptr, *spk_asp_conv_b = nullptr, *spk_fc_w = nullptr, *spk_fc_b = nullptr;
  bool speaker_loaded = false;
  std::vector<uint8_t> speaker_compute_meta;

  qwen3_tts_load_times times;
};

// A variable that is present, not empty and not "0".
bool qwen3_tts_switch_on(const char* name);

// Reads a tensor's rows back to the host; an empty record when the tensor is null or its
// bytes are fewer than its rows claim.
qwen3_tts_host_table qwen3_tts_host_copy(const ggml_tensor* t);
void qwen3_tts_host_copies(qwen3_tts_context* c);

// The talker's Q/K/V rows in one tensor per layer, when every layer's three fit together.
bool qwen3_tts_fuse_qkv(qwen3_tts_context* c);

// Writes `src`'s values into `dst` (same shape, any type with conversions): unchanged bytes
// for the same type, else row by row through f32. False when a count or a conversion does
// not fit; nothing is written then.
bool qwen3_tts_convert_copy(const ggml_tensor* src, ggml_tensor* dst);

// The code predictor's tensors (and the talker's token table) copied into one CPU buffer
// as `target` (GGML_TYPE_COUNT: each tensor's own type). False after its lines.
bool qwen3_tts_pin_code_predictor(qwen3_tts_context* c, ggml_type target);

// The step of the load that reads QWEN3_TTS_CP_BACKEND: pins when asked, with the line of
// a failed pin.
void qwen3_tts_place_code_predictor(qwen3_tts_context* c);

// The code predictor's 16-position cache, on the CPU when pinned.
bool qwen3_tts_cp_cache(qwen3_tts_context* c);
// The code predictor's forward graph in the compute-meta buffer, or null when a tensor it
// reads is missing or does not fit the settings.
ggml_cgraph* qwen3_tts_cp_graph(qwen3_tts_context* c, int n_past, int n_tokens, ggml_tensor* head);
// Reserves scheduler memory for the graph and allocates the staging head; false after the
// reservation's lines.
bool qwen3_tts_reserve(qwen3_tts_context* c);
// The talker's cache for n_ctx positions; false after a line.
bool qwen3_tts_talker_cache(qwen3_tts_context* c, int n_ctx);
