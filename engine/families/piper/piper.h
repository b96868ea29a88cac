#pragma once
// piper: a VITS-style speech-synthesis model of a text encoder over phoneme ids
// ("enc_p."), a stochastic duration predictor ("dp."), a flow of coupling blocks ("flow.")
// and an upsampling decoder ("dec."), with its phoneme table. Loaded and released only, on
// the CPU.

#include <cstdint>

struct piper_context_params {
  int32_t n_threads = 4;
  int32_t verbosity = 1;  // above 0: the summary line
  bool use_gpu = false;   // ignored
  // overrides of the model's synthesis constants; negative: the model's own
  float noise_scale = -1.0f, length_scale = -1.0f, noise_w = -1.0f;
  int32_t speaker_id = 0;
};

struct piper_context;

piper_context_params piper_context_default_params();
// A loaded model, or null after at least one "piper_tts: ..." line (or the loader's) on stderr.
piper_context* piper_init_from_file(const char* path, piper_context_params params);
void piper_free(piper_context* ctx);
// Hyperparameters, lists, the phoneme table, the bound and missing tensors as JSON (malloc'd).
char* piper_describe(piper_context* ctx);
