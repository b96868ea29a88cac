#pragma once
// The firered-asr context and the stages tests and qdev reach into: the front end, the
// encoder graph, the decoder over the shared cross-attention decoder, both searches and the
// CTC fallback.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/cross_decoder.h"
#include "engine/core/runtime.h"
#include "engine/families/firered_asr/firered_asr.h"

constexpr const char* kFireredTag = "firered_asr";
constexpr int kFireredMels = 80;
constexpr int kFireredChannels = 32;   // the subsampler's, fixed by the architecture
constexpr int kFireredSubWidth = 608;  // 32 channels × 19 frequency positions
constexpr int kFireredZeroFrames = 6;  // appended to the features before subsampling
constexpr int kFireredMaxSteps = 150;
constexpr float kFireredEps = 1e-5f;

struct firered_hparams {
  int32_t d_model = 1280, n_head = 20, d_inner = 5120, n_layers_enc = 16, n_layers_dec = 16, idim = 80, odim = 8667,
          subsample = 4, kernel_size = 33, pe_maxlen = 5000, sos_id = 3, eos_id = 4, blank_id = 0, pad_id = 2,
          n_head_dec = 0;
  int32_t head_dim = 64;
};

struct firered_enc_layer {
  core_conformer_ffn ffn1, ffn2;
  core_affine ln_q, ln_k, ln_v;
  ggml_tensor *w_qs = nullptr, *w_ks = nullptr, *w_vs = nullptr, *fc = nullptr, *lin_pos = nullptr;
  ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  core_conformer_conv conv;  // "bn" is a per-frame LayerNorm here (dw_norm_w / dw_norm_b)
  core_affine ln;
};

struct firered_asr_context {
  firered_asr_context_params params;
  firered_hparams hp;
  core_runtime rt;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  core_affine proj;
  ggml_tensor* enc_pe = nullptr;  // rows of relative positions, row R/2 for offset 0
  std::vector<firered_enc_layer> enc;
  bool has_decoder = false;
  core_cross_decoder dec;
  core_affine ctc;                         // ctc.w null: no CTC head
  std::vector<float> cmvn_mean, cmvn_std;  // empty: features enter unnormalised
  std::vector<std::string> vocab;          // odim entries
  int beam_size = 3;
  // one transcription's decoder state
  core_kv_cache kv;
  core_cross_kv cross;
  ggml_context* pe_ctx = nullptr;  // a zero-extended position table when the file's is short
  ggml_backend_buffer_t pe_buffer = nullptr;
  int steps = 0, search_len = 0;
  int64_t search_start_us = 0;
};

// Frames after the two stride-2 convolutions, the zero frames included.
inline int firered_asr_sub_frames(int T) { return ((T + kFireredZeroFrames - 3) / 2 + 1 - 3) / 2 + 1; }

// T frames of 80 log-mel features (frame-major, before normalisation); empty with *T = 0
// below 241 samples (241 to 399 give one frame).
std::vector<float> firered_asr_fbank(const firered_asr_context* c, const float* pcm, int n, int* T);
// The normalised features followed by the zero frames: (T + 6) × 80 floats.
std::vector<float> firered_asr_subsampler_input(const firered_asr_context* c, const std::vector<float>& fbank, int T);

struct firered_encoding {
  int T_sub = 0;
  std::vector<float> sub;  // T_sub × 608 subsampled frames, when asked for
  std::vector<float> out;  // T_sub × d_model
};
// Subsampler, projection and conformer layers over (T + 6) × 80 inputs, with the decoder's
// cross-attention keys and values when the model has a decoder. False after a line (input
// longer than pe_maxlen allows, a failed graph).
bool firered_asr_encode(firered_asr_context* c, const std::vector<float>& input, int T, firered_encoding& e,
                        bool keep_sub = false);

// The decoder over `rows` cache rows for this transcription's cross-attention; the search's
// positions reach `positions`. False after a line.
bool firered_asr_decoder_begin(firered_asr_context* c, int rows, int positions);
void firered_asr_decoder_end(firered_asr_context* c);
// Logits (odim per token, malloc'd) of tokens at decoder positions written to cache rows,
// each attending to the rows its line of `mask` leaves open; null after a line.
float* firered_asr_decoder_rows(firered_asr_context* c, const std::vector<int32_t>& ids,
                                const std::vector<int32_t>& positions, const std::vector<int32_t>& rows,
                                const std::vector<ggml_fp16_t>& mask, int n_rows);

// The search over T_sub encoder frames, after firered_asr_encode: the best tokens (start
// token left out, end token stripped) and their probabilities (1 for the greedy search).
// False after a line.
bool firered_asr_search(firered_asr_context* c, int T_sub, std::vector<int32_t>& tokens, std::vector<float>& probs);

// CTC logits of the encoder output (T_sub × odim); empty after a line.
std::vector<float> firered_asr_ctc_logits(firered_asr_context* c, const firered_encoding& e);
// The greedy CTC text of T frames of logits, "▁" as a space, untrimmed.
std::string firered_asr_ctc_text(const firered_asr_context* c, const float* logits, int T);

// The whole run: text (null when nothing was recognised or a step failed) with the ids and
// probabilities of the tokens that make it.
char* firered_asr_run(firered_asr_context* c, const float* samples, int n, std::vector<int32_t>& ids,
                      std::vector<float>& probs);
