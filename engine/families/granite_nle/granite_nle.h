#pragma once
// granite-nle: a non-autoregressive recogniser. A conformer encoder with two CTC heads
// writes a draft (a character head that also conditions the stack midway, and a BPE head
// over pooled frames); a windowed query projector maps the concatenated outputs of some
// encoder layers into the language model's space; one bidirectional pass of the language
// model over the audio rows and the draft's tokens, interleaved with filler slots, rewrites
// the draft, and each slot's best token, collapsed like CTC, is the text. Every array it
// returns is malloc'd and freed by the caller with free.

#include <cstdint>
#include <vector>

struct granite_nle_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 0 silent; 1 load and summary lines; 2 value statistics
  bool use_gpu = true;
};

struct granite_nle_context;

granite_nle_context_params granite_nle_default_params();
// A loaded model, or null after "granite_nle: ..." lines on stderr.
granite_nle_context* granite_nle_init_from_file(const char* path, granite_nle_context_params params);
void granite_nle_free(granite_nle_context* ctx);

// T rows of 160 features (two 80-bin log-mel frames each); null for fewer than 160 samples.
float* granite_nle_compute_mel(granite_nle_context* ctx, const float* pcm, int n_samples, int* out_width, int* out_T);
// T rows of the listed layers' outputs side by side; the CTC logits of this run stay in the
// context. GRANITE_DISABLE_ENCODER_GRAPH=1 runs the step-by-step path.
float* granite_nle_run_encoder(granite_nle_context* ctx, const float* features, int width, int T, int* out_T,
                               int* out_width);
// Q = block_size / downsample_rate rows of llm.d_model per window of block_size encoder rows.
float* granite_nle_run_projector(granite_nle_context* ctx, const float* enc, int T, int width, int* out_rows,
                                 int* out_width);
// The editing pass's logits: one row of the vocabulary per slot (n_text rows).
float* granite_nle_run_editing(granite_nle_context* ctx, const float* audio, int n_audio, const int32_t* slots,
                               int n_text);
// The whole run: the text (malloc'd, possibly empty) or null.
char* granite_nle_transcribe(granite_nle_context* ctx, const float* pcm, int n_samples);

// Best class of every frame, repeats collapsed, blanks dropped, class + offset for the rest.
std::vector<int32_t> granite_nle_ctc_greedy(const float* logits, int frames, int classes, int blank, int offset);
// The editing slots of a draft: max(8, 2n + 1) ids, draft token i at 2i + 1, eos elsewhere.
std::vector<int32_t> granite_nle_slots(const std::vector<int32_t>& draft, int32_t eos);
// Each slot's best id, repeats of the previous slot's dropped, eos dropped.
std::vector<int32_t> granite_nle_decode_edit(const float* logits, int n_text, int vocab, int32_t eos);
