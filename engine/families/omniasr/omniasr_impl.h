#pragma once
// The omniasr context and the pieces its model, encoder, LLM and diagnostics files share.

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/decoder.h"
#include "engine/core/runtime.h"
#include "engine/core/wav_encoder.h"
#include "engine/families/omniasr/omniasr.h"

inline constexpr const char* kOmniTag = "omniasr";
inline constexpr const char* kOmniLlmTag = "omniasr-llm";
inline constexpr float kOmniSegmentSecs = 15.0f;  // the longest stretch the LLM decodes at once
inline constexpr int kOmniDefaultLanguage = 417;
// Frames of the feature encoder a chunk of its graph makes (2.6 s at 16 kHz and stride 320),
// and queries an encoder layer scores at once: fixed, so the bits never follow the threads.
// A block of queries holds its scores over every frame (16 heads: 1 KB a frame of input).
inline constexpr int64_t kOmniChunkFrames = 128;
inline constexpr int kOmniScoreRows = 16;
// Frames the encoder's graphs take at a time (about 5 s; a block asked for is rounded up to
// a multiple), the last block taking the rest: what a stage holds is then a block's
// activations, not the input's. Blocks start on whole chunks and whole blocks of queries,
// where one run over the whole input cuts them, and a product over a block's columns is one
// run's product cut at a multiple of 256 columns and never shorter, which keeps its bits
// (q8_0 and f16 weights alike).
inline constexpr int64_t kOmniBlockFrames = 256;
// Output frames of the positional convolution's products (f32 weights, as files keep them):
// fewer than the BLAS path takes, whose bits follow a product's length, so a block's frames
// are one run's.
inline constexpr int64_t kOmniPositionalColumns = 16;

struct omniasr_hparams {
  uint32_t d_model = 1024;
  uint32_t d_ffn = 4096;
  uint32_t n_heads = 16;
  uint32_t n_enc_layers = 24;
  uint32_t n_cnn_layers = 7;
  uint32_t vocab_size = 9812;
  uint32_t bos_id = 0;  // also the CTC blank
  uint32_t eos_id = 2;
  uint32_t pad_id = 1;
  uint32_t unk_id = 3;
  uint32_t head_dim = 64;
  uint32_t model_type = 0;  // 1: LLM, else CTC
  uint32_t d_dec = 4096;
  uint32_t d_ffn_dec = 2816;
  uint32_t n_heads_dec = 8;
  uint32_t n_dec_layers = 12;
  uint32_t head_dim_dec = 512;
  uint32_t n_langs = 0;
  uint32_t n_special_tokens = 0;  // 3: the streaming variant
};

struct omniasr_cnn_layer {
  ggml_tensor *conv_w = nullptr, *conv_b = nullptr, *ln_w = nullptr, *ln_b = nullptr;
  int stride = 2;
};

// Timings of one transcription, in microseconds.
struct omniasr_bench {
  int64_t total_us = 0, normalize_us = 0, enc_alloc_us = 0, enc_compute_us = 0, enc_read_us = 0;
  int64_t prefill_alloc_us = 0, prefill_compute_us = 0, decode_alloc_us = 0, decode_compute_us = 0;
  int64_t token_readback_us = 0;
  int32_t steps = 0, enc_nodes = 0, prefill_nodes = 0, decode_nodes = 0;
};

struct omniasr_context {
  omniasr_context_params params;
  std::string language;  // the params' language, owned here
  omniasr_hparams hp;
  std::vector<int32_t> strides;
  std::vector<std::string> vocab;
  std::vector<std::string> lang_codes;
  core_runtime rt;

  // encoder
  std::vector<omniasr_cnn_layer> cnn;
  ggml_tensor *post_ln_w = nullptr, *post_ln_b = nullptr;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  ggml_tensor *pos_w = nullptr, *pos_b = nullptr;  // both or neither
  std::vector<core_wav_layer> enc;
  ggml_tensor *enc_ln_w = nullptr, *enc_ln_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  int n_classes = 0;  // CTC logits per frame

  // LLM
  core_decoder_model dec;  // token_embd is "tok_emb.weight"
  ggml_tensor *enc_proj_w = nullptr, *enc_proj_b = nullptr, *lang_emb = nullptr;
  core_kv_cache kv;
  int dec_graph_nodes = 0;

  // attached by omniasr_transcribe_tokens for one run
  std::vector<int32_t>* out_ids = nullptr;
  std::vector<float>* out_probs = nullptr;
  uint64_t rng = 0;
  // frames of an encoder block (rounded up to whole chunks and blocks of queries); tests and
  // OMNIASR_ENCODER_BLOCK set it past the input for one run over all of it
  int64_t encoder_block = kOmniBlockFrames;

  bool is_llm() const { return hp.model_type == 1; }
  bool streaming() const { return hp.n_special_tokens == 3; }
  int frame_samples() const;  // product of the strides
  int embed_rows() const { return dec.token_embd ? static_cast<int>(dec.token_embd->ne[1]) : 0; }
};

// The encoder's output frames for n samples (0 when shorter than a kernel).
int omniasr_frames(const omniasr_context* c, int n);
// Nodes the encoder's graph of `n_samples` samples may take.
int64_t omniasr_encoder_nodes(const omniasr_context* c, int n_samples);

// Normalised samples: zero mean, unit variance (the 1e-5 keeps silence finite): (x − mean) · inv.
struct omniasr_norm {
  float mean = 0.0f, inv = 1.0f;  // as they are
};
omniasr_norm omniasr_norm_of(const float* samples, int n);
std::vector<float> omniasr_normalize(const float* samples, int n);
// Frames of an encoder block, as the context asks them rounded up.
int64_t omniasr_block_frames(const omniasr_context* c);

// The encoder (and the CTC head for CTC models) over normalised samples: [V, T] logits or
// [d_model, T] encoder frames, frame after frame; empty after a line on failure.
// The encoder runs in blocks of frames: the feature encoder and every layer's rows a block at
// a time, each layer's keys and values of every frame first; what it holds past a block's
// activations is every frame's state and one layer's keys and values.
std::vector<float> omniasr_encode(omniasr_context* c, const std::vector<float>& pcm, int* out_frames,
                                  omniasr_bench& bench);
// The same over samples normalised by `norm` as the blocks read them.
std::vector<float> omniasr_encode_samples(omniasr_context* c, const float* samples, int n, const omniasr_norm& norm,
                                          int* out_frames, omniasr_bench& bench);

// Text of CTC logits [V, T] (null when nothing survives the filters; malloc'd).
char* omniasr_ctc_text(const omniasr_context* c, const float* logits, int T, int V);
// The pieces of ids, word marks as spaces, special ids dropped, trimmed; null when empty.
char* omniasr_ids_text(const omniasr_context* c, const std::vector<int32_t>& ids);

// The language index of the prompt: 417 unless `language` names a code of the file.
int omniasr_language_index(const omniasr_context* c, const char* language);
// Segments of T encoder frames: {first frame, frame count} each.
std::vector<std::pair<int, int>> omniasr_segments(const omniasr_context* c, int T);

// The segment marker of segment s of S (streaming variant): V + 1 for the last, else V + 2.
int omniasr_segment_marker(const omniasr_context* c, int s, int S);
// The logits rows of one segment's prompt over T frames and then of each fed token, one
// step at a time (host logits; for checks against a one-pass reference).
std::vector<std::vector<float>> omniasr_llm_logits(omniasr_context* c, const float* enc, int T,
                                                   const std::vector<int32_t>& feed);
// The LLM transcript of encoder frames [d_model × T], frame after frame (malloc'd) or null.
char* omniasr_llm_decode(omniasr_context* c, const float* enc, int d_model, int T, omniasr_bench& bench,
                         std::vector<int32_t>* ids, std::vector<float>* probs);
bool omniasr_kv_init(omniasr_context* c, int n_ctx);

// Diagnostics: dumps into OMNIASR_DUMP_DIR, statistics lines, the performance report.
const char* omniasr_dump_dir();  // null when unset or empty
void omniasr_dump_array(const float* data, size_t count, const char* name, const char* dir);
void omniasr_dump_tensor(ggml_cgraph* gf, const char* dir, const char* name);
// The same for ne0 × ne1 host values.
void omniasr_dump_frames(const char* dir, const char* name, const float* data, int64_t ne0, int64_t ne1);
void omniasr_tensor_stats(ggml_cgraph* gf, const char* name);
// The same line for an array of ne0 × ne1 values whose first `count` are given.
void omniasr_values_stats(const char* name, const float* head, size_t count, int64_t ne0, int64_t ne1);
void omniasr_bench_report(const omniasr_bench& bench, int n_samples, int verbosity);
// Whether layer i's output is dumped: the first two, every fourth and the last.
bool omniasr_dumped_layer(int i, int n_layers);

// Resets the scheduler, allocates (timed into alloc_us), uploads, computes (into
// compute_us); false after "tag: alloc_msg" or "tag: compute_msg".
bool omniasr_run_graph(omniasr_context* c, ggml_cgraph* gf, const std::vector<core_graph_input>& inputs,
                       int64_t& alloc_us, int64_t& compute_us, const char* tag, const char* alloc_msg,
                       const char* compute_msg);
