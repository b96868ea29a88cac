#pragma once
// cosyvoice3: a speech-synthesis family of six GGUF files: the speech language model (a
// Qwen2-style decoder under "blk.N."), and its companions: the flow-matching model with
// its DiT estimator, the HiFT vocoder, the CAM++ speaker encoder, the S3 speech tokenizer
// and the built-in voices. One context holds all six, on the CPU. Loaded and released only.

#include <cstdint>

struct cosyvoice3_context_params {
  int32_t n_threads = 4;    // below 1: 4
  int32_t verbosity = 1;    // above 0: the summaries and the GPU notice
  bool use_gpu = true;      // reported only; the family stays on the CPU
  bool flash_attn = false;  // carried only
  float spare_f32 = 0.0f;   // carried only
  uint64_t seed = 0;        // 0: 42
  int32_t spare_i32 = 0;    // carried only
  int32_t top_k = 25;       // the sampling settings are carried only
  float top_p = 0.8f;
  int32_t rep_window = 10;
  float rep_ratio = 0.1f;
};

struct cosyvoice3_context;

cosyvoice3_context_params cosyvoice3_context_default_params();
// The language model, or null after at least one "cosyvoice3_tts: ..." line on stderr.
cosyvoice3_context* cosyvoice3_init_from_file(const char* path, cosyvoice3_context_params params);
// Companion files, each attached to a context: 0 on success, -1 after a line. A failed
// attach leaves the group as it was; a second flow, HiFT, CAM++ or S3 attach on a loaded
// group only says so and returns 0, a second voices attach replaces the voices.
int cosyvoice3_load_flow(cosyvoice3_context* ctx, const char* path);
int cosyvoice3_load_hift(cosyvoice3_context* ctx, const char* path);
int cosyvoice3_load_voices(cosyvoice3_context* ctx, const char* path);
int cosyvoice3_load_campplus(cosyvoice3_context* ctx, const char* path);
int cosyvoice3_load_s3tokenizer(cosyvoice3_context* ctx, const char* path);
void cosyvoice3_free(cosyvoice3_context* ctx);
// Settings, tokenizer tables, each group's loaded flag, settings and bound tensors, and
// the voices as JSON (malloc'd, freed with free).
char* cosyvoice3_describe(cosyvoice3_context* ctx);
