#pragma once
// The mimo tokenizer's and mimo-asr's context records, shared by the family's files, its
// tests, qdev and the bench.

#include <memory>
#include <string>
#include <vector>

#include "engine/core/bpe.h"
#include "engine/core/decoder.h"
#include "engine/core/runtime.h"
#include "engine/core/whisper_encoder.h"
#include "engine/families/mimo_asr/mimo_asr.h"
#include "engine/families/mimo_asr/mimo_tokenizer.h"

constexpr const char* kMimoTokTag = "mimo_tokenizer";
constexpr const char* kMimoTag = "mimo_asr";

struct mimo_tokenizer_hparams {
  uint32_t d_model = 1280;
  uint32_t encoder_layers = 32;
  uint32_t encoder_heads = 20;
  uint32_t encoder_ffn_dim = 5120;
  uint32_t num_quantizers = 20;
  uint32_t sampling_rate = 24000;
  uint32_t hop_length = 240;
  uint32_t stride_size = 2;
  uint32_t avg_pooler = 2;
  uint32_t kernel_size = 3;
  std::vector<uint32_t> codebook_sizes;
};

constexpr int kMimoNfft = 960, kMimoMels = 128, kMimoSkipLayer = 3;
constexpr float kMimoTokRopeTheta = 10000.0f;
// Frames of the encoder's transformer (50 a second) a graph takes past the stem (about 10 s;
// the last block up to 255 more): a whole-input graph held about 3.5 MB a second of input in
// its activations. A multiple of twice the products' grid of 256 columns (the pooling's
// blocks are half as long), so that each block's rows take the product and attention paths
// one graph over all frames gives them.
constexpr int kMimoTokBlockFrames = 512;
static_assert(kMimoTokBlockFrames % (2 * kCoreBlockLeast) == 0);

struct mimo_codebook {
  ggml_tensor* embed = nullptr;
  int32_t n_codes = 0;
  std::vector<float> table;  // code-major, filled on first use
  std::vector<float> norms;
};

struct mimo_tokenizer_context {
  mimo_tokenizer_params params;
  mimo_tokenizer_hparams hp;
  core_runtime rt;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
  ggml_tensor *down_w = nullptr, *down_norm_w = nullptr, *down_norm_b = nullptr;
  std::vector<core_whisper_layer> layers;
  std::vector<mimo_codebook> codebooks;  // num_quantizers records
};

struct mimo_asr_hparams {
  uint32_t hidden_size = 4096;
  uint32_t num_layers = 36;
  uint32_t num_heads = 32;
  uint32_t num_kv_heads = 8;
  uint32_t head_dim = 128;
  uint32_t intermediate_size = 11008;
  uint32_t vocab_size = 151680;
  uint32_t max_position_embeddings = 8192;
  float rope_theta = 640000.0f;
  float rms_norm_eps = 1e-6f;
  uint32_t channels = 8;
  uint32_t group_size = 4;
  uint32_t input_layers = 6;
  uint32_t input_dim = 1024;
  uint32_t input_heads = 64;
  uint32_t input_head_dim = 16;
  uint32_t input_intermediate = 4096;
};

constexpr int kMimoChannelsMax = 8;
constexpr int32_t kMimoSpeechEmpty[kMimoChannelsMax] = {1024, 1024, 128, 128, 128, 128, 128, 128};
constexpr int32_t kMimoTextPad = -100;

struct mimo_asr_specials {
  int32_t empty = 151667, im_start = 151644, im_end = 151645, eos = 151643;
  int32_t sosp = 151651, eosp = 151652, eot = 151653, eostm = 151654;
};

// One prompt segment or the whole prompt: channels + 1 rows of one length, row 0 the text.
struct mimo_asr_grid {
  std::vector<std::vector<int32_t>> rows;
  int32_t length() const { return rows.empty() ? 0 : static_cast<int32_t>(rows[0].size()); }
};

// The one-token graph, built once per cache size in a buffer of its own.
struct mimo_asr_step_graph {
  std::unique_ptr<uint8_t[]> meta;
  ggml_context* ctx = nullptr;
  ggml_cgraph* gf = nullptr;
  int built_for = 0;
};

// About 20 s of audio (6.25 groups a second); a multiple of the CPU attention's query tile.
constexpr int kMimoPrefillGroups = 128;

struct mimo_asr_context {
  mimo_asr_context_params params;
  mimo_asr_hparams hp;
  mimo_asr_specials sp;
  std::vector<std::string> tokens;
  core_bpe_token_map token_to_id;  // the first id of a repeated text
  core_bpe_merge_map merges;
  core_runtime rt;
  std::vector<core_decoder_layer> input_blocks;
  ggml_tensor *audio_norm = nullptr, *group_proj = nullptr;
  ggml_tensor* audio_emb[kMimoChannelsMax] = {};
  core_decoder_model lm;  // embed, final norm, head and the layers
  core_kv_cache kv;
  mimo_asr_step_graph step;
  std::string tokenizer_path;
  int max_tokens = 256;  // the generation limit; benches lower it to time a bounded chunk
  // Groups of the prompt one prefill graph takes: a long prompt runs in blocks of them over
  // the cache, so the graph's activations stay those of one block. Tests raise it to compare
  // with one graph over the whole prompt.
  int prefill_groups = kMimoPrefillGroups;
  mimo_tokenizer_context* tokenizer = nullptr;
};

// What a loaded context holds, as JSON (malloc'd).
char* mimo_asr_describe(mimo_asr_context* ctx);

// ---- prompt ----
std::vector<int32_t> mimo_asr_tokenize(const mimo_asr_context* ctx, const std::string& text);
mimo_asr_grid mimo_asr_text_segment(const mimo_asr_context* ctx, const std::vector<int32_t>& ids);
// F code frames (a multiple of group_size) of `channels` codes each, frame-major.
mimo_asr_grid mimo_asr_audio_segment(const mimo_asr_context* ctx, const int32_t* codes, int32_t F);
void mimo_asr_append_text(const mimo_asr_context* ctx, std::vector<mimo_asr_grid>& segments, const std::string& text);
// (channels + 1) rows of T_total, row-major.
std::vector<int32_t> mimo_asr_flatten_segments(const std::vector<mimo_asr_grid>& segments, int n_rows);

// ---- language model ----
bool mimo_asr_kv_init(mimo_asr_context* ctx, int32_t max_ctx);
// Logits of the last position (malloc'd), or null. `diag`, when given, receives the
// prefill's audio features, text embeddings and their sum (hidden × G each, frame-major).
// The prompt runs in blocks of prefill_groups groups, each over the cache the ones before it
// wrote: the same bits as one graph over the whole prompt.
struct mimo_asr_diag {
  std::vector<float> audio, text, inputs;
};
float* mimo_asr_prefill(mimo_asr_context* ctx, const int32_t* grid, int32_t T_total, int32_t n_past,
                        mimo_asr_diag* diag = nullptr);
float* mimo_asr_run_lm_step(mimo_asr_context* ctx, int32_t token, int32_t position);
int32_t mimo_asr_pick_token(int32_t n, const float* logits, float* prob);
void mimo_asr_step_graph_free(mimo_asr_step_graph& s);
