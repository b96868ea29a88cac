#pragma once
// The sensevoice context, for the family's own file, its tests and qdev.

#include <string>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/core/sanm.h"
#include "engine/families/sensevoice/sensevoice.h"

struct sensevoice_hparams {
  sanm_front_params front;
  uint32_t d_model = 512, n_heads = 4, ffn_dim = 2048;
  uint32_t n_blocks_base = 50, n_blocks_tp = 20, sanm_kernel = 11;
  uint32_t vocab_size = 25055, blank_id = 0, sos_id = 1, eos_id = 2;
  uint32_t lang_zh = 3, lang_en = 4, lang_yue = 7, lang_ja = 11, lang_ko = 12;
  uint32_t event_query = 1, emo_query = 2, textnorm_withitn = 14, textnorm_woitn = 15;
  uint32_t lang_auto = 0, lang_nospeech = 13;
  int d_in = 560, head_dim = 128;
};

struct sensevoice_context {
  sensevoice_context_params params{};
  sensevoice_hparams hp;
  sanm_scaled_stack enc;
  ggml_tensor* query_embed = nullptr;  // d_in × query rows
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  std::vector<std::string> vocab;
  std::vector<float> pe;  // position rows of d_in values
  int pe_rows = 0;
  bool flash_attn = true;
  core_runtime rt;
};

// The query row of a language code (null, "auto" and unknown codes: the auto row).
uint32_t sensevoice_language_row(const sensevoice_context* ctx, const char* language);
// The four query rows of a call: language, event, emotion, text normalisation.
std::vector<uint32_t> sensevoice_query_ids(const sensevoice_context* ctx, const char* language, bool use_itn);
// CTC logits of every position (the four queries first): *positions rows of vocab_size
// values. Empty when there is no feature row or the graph fails (after its line).
std::vector<float> sensevoice_logits(sensevoice_context* ctx, const float* pcm, int n_samples, const char* language,
                                     bool use_itn, int* positions);
// Greedy CTC ids joined into text: "▁" as a space, leading spaces removed.
std::string sensevoice_text(const sensevoice_context* ctx, const float* logits, int positions);
