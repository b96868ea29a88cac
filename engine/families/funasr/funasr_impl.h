#pragma once
// The funasr context, shared by the family's model, encoder, language-model and
// transcription files, its tests and qdev.

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/bpe.h"
#include "engine/core/decoder.h"
#include "engine/core/runtime.h"
#include "engine/core/sanm.h"
#include "engine/families/funasr/funasr.h"

constexpr const char* kFunasrTag = "funasr";

struct funasr_hparams {
  sanm_front_params front;
  uint32_t d_model = 512, n_heads = 4, ffn_dim = 2048;
  uint32_t n_blocks_base = 50, n_blocks_tp = 20, sanm_kernel = 11;
  uint32_t ada_d_in = 512, ada_ffn = 2048, ada_d_out = 1024, ada_n_layers = 2, ada_ffn_inner = 256;
  bool use_low_frame_rate = true;
  uint32_t llm_n_layers = 28, llm_d_model = 1024, llm_n_heads = 16, llm_n_kv_heads = 8, llm_head_dim = 128;
  uint32_t llm_ff_dim = 3072;
  float rope_theta = 1000000.0f, rms_norm_eps = 1e-6f;
  uint32_t vocab_size = 151936, llm_max_pos = 40960;
  uint32_t eos_token_id = 151645, pad_token_id = 151643;
  // derived
  int d_in = 560, head_dim = 128;
};

constexpr int kFunasrAdaptorHeads = 8;

struct funasr_adaptor_block {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr, *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *ffn1_w = nullptr, *ffn1_b = nullptr, *ffn2_w = nullptr, *ffn2_b = nullptr;
};

// The one-token graph built once per cache size and reused for every generated token.
struct funasr_step_cache {
  std::unique_ptr<uint8_t[]> meta;
  size_t meta_size = 0;
  ggml_context* ctx = nullptr;
  ggml_cgraph* gf = nullptr;
  ggml_gallocr_t alloc = nullptr;
};

struct funasr_context {
  funasr_context_params params;
  std::string path;
  funasr_hparams hp;
  sanm_scaled_stack enc;
  ggml_tensor *ada_l1_w = nullptr, *ada_l1_b = nullptr, *ada_l2_w = nullptr, *ada_l2_b = nullptr;
  std::vector<funasr_adaptor_block> ada;
  core_decoder_model lm;
  core_bpe_vocab vocab;
  std::vector<float> pe;  // position rows of d_in values
  int pe_rows = 0;
  core_runtime rt;
  bool lm_on_cpu = false;  // the split load left the language model on the CPU backend
  core_fused_qkv fused;
  core_kv_cache kv;
  funasr_step_cache step;
  bool flash_attn = true;   // the encoder's and adaptor's attention
  bool step_cache = false;  // one prebuilt graph for every generated token
  // read at load rather than once a process, so every context (and test) sees its own
  bool dump_stages = false;  // FUNASR_DUMP_STAGES: statistics of every stage on stderr
  bool bench = false;        // FUNASR_BENCH: the time of every stage on stderr
};

// Switches that count as set when present, not empty and not starting with "0".
bool funasr_env_on(const char* name);

// ---- encoder and adaptor ----

// Statistics of a stage for the dumps: minimum, maximum, sum of squares' root over the
// finite values, their sum over all n, and the non-finite counts.
struct funasr_stats {
  double lo = 0, hi = 0, mean = 0, l2 = 0;
  int nan = 0, inf = 0;
};
funasr_stats funasr_stats_of(const float* v, size_t n);
// "funasr_dump: NAME n=.. min=.. max=.. mean=.." of a stage.
std::string funasr_stats_head(const char* name, size_t n, const funasr_stats& s);
// "first8=[a,b,...]" of up to eight values.
std::string funasr_first8(const float* v, size_t n);
// The encoder dump's line: head, " L2=.. nan=.. inf=.. first8=[...]".
void funasr_dump_line(const char* name, const float* v, size_t n);

// The adaptor's T_lfr rows of ada_d_out values for T_lfr LFR rows of d_in values; empty on
// failure (after its line) or for no rows. `encoder_out`, when given, receives tp_norm's
// rows.
std::vector<float> funasr_run_encoder(funasr_context* ctx, const float* feats, int T_lfr, int d_in,
                                      std::vector<float>* encoder_out = nullptr);

// ---- language model ----

std::vector<float> funasr_embed_tokens(funasr_context* ctx, const std::vector<int32_t>& ids);
// True when the cache holds at least n_ctx positions afterwards; a smaller request keeps
// the cache and its contents.
bool funasr_kv_init(funasr_context* ctx, int n_ctx);
// The logits of the last of n_tokens rows run at n_past (empty on failure); the step
// cache's form for single tokens when it is on.
std::vector<float> funasr_run_llm(funasr_context* ctx, const float* embeds, int n_tokens, int n_past);
void funasr_step_cache_free(funasr_step_cache& s);

// ---- prompt and decoding ----

extern const char* const kFunasrPrefix;
extern const char* const kFunasrSuffix;

std::vector<int32_t> funasr_tokenize(const core_bpe_vocab& vocab, const std::string& text);
std::string funasr_token_bytes(const core_bpe_vocab& vocab, int32_t id);
int32_t funasr_pick_token(float temperature, const std::vector<float>& logits);
// The number of audio positions of a prompt for T_lfr LFR rows.
int funasr_audio_positions(const funasr_hparams& h, int T_lfr);

// The prompt's embeddings: the prefix, P placeholder rows overwritten by the first P rows
// of `adaptor`, the suffix. *n_prefix and *n_audio get the prefix's id count and P; empty
// on failure.
std::vector<float> funasr_prompt_embeds(funasr_context* ctx, const std::vector<float>& adaptor, int T_lfr,
                                        int* n_prefix, int* n_audio, int* n_prompt);
// The transcript of generated ids: specials ("<|...", longer than one byte) and ids
// outside the vocabulary give nothing, every other token its bytes.
std::string funasr_tokens_text(const core_bpe_vocab& vocab, const std::vector<int32_t>& ids);
std::string funasr_transcribe_text(funasr_context* ctx, const float* pcm, int n_samples);

// What a loaded context holds, as JSON (malloc'd).
char* funasr_describe(funasr_context* ctx);
