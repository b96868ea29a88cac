#pragma once
// canary-ctc: a FastConformer encoder ending in a CTC head. The caller computes the
// logits, decodes them greedily, and turns frame indices into times with the frame
// duration. Logits blocks and results belong to the caller.

#include <cstdint>

struct canary_ctc_params {
  int32_t n_threads;  // below 1: 4
  int32_t flag;       // kept for the session; not read here
};

struct canary_ctc_context;

struct canary_ctc_result {
  char* text;  // never null in a returned result
  int32_t* ids;
  float* probs;
  int32_t* frame_first;  // encoder frames, inclusive
  int32_t* frame_last;
  int32_t* text_offset;  // bytes within text
  int32_t* text_length;  // 0 when the token's text lies wholly in trimmed space
  int32_t n_tokens;      // the arrays are null when 0
};

canary_ctc_params canary_ctc_default_params();
// A loaded model, or null after "canary_ctc: ..." lines on stderr.
canary_ctc_context* canary_ctc_init_from_file(const char* path, canary_ctc_params params);
void canary_ctc_free(canary_ctc_context* ctx);

// 0 with a malloc'd block of n_frames × n_classes scores (frame-major); −1 no features,
// −2 the graph cannot be allocated, −3 the computation failed, −4 no logits in the graph.
int32_t canary_ctc_compute_logits(canary_ctc_context* ctx, const float* pcm, int n_samples, float** logits,
                                  int* n_frames, int* n_classes);
// Null on bad arguments.
canary_ctc_result* canary_ctc_greedy_decode(const canary_ctc_context* ctx, const float* logits, int n_frames,
                                            int n_classes);
int32_t canary_ctc_frame_duration(const canary_ctc_context* ctx);  // centiseconds
void canary_ctc_result_free(canary_ctc_result* r);
