#pragma once
// granite-speech: a conformer encoder with block-local relative-position attention, a
// windowed query-transformer projector, and a Granite language model (scaled embeddings,
// residuals and logits) that writes the transcript after a chat prompt in which the audio
// rows take the places of placeholder tokens. The family hands its building blocks to the
// engine's prompt pipeline; every array it returns is malloc'd and freed by the caller.

#include <cstdint>

struct granite_speech_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;  // 0 silent; 1 load and summary lines; 2 value statistics
  bool use_gpu = true;
  bool flash_attn = true;  // kept; the family always uses flash attention where it can
};

struct granite_speech_context;

granite_speech_context_params granite_speech_default_params();
// A loaded model, or null after "granite_speech: ..." lines on stderr.
granite_speech_context* granite_speech_init_from_file(const char* path, const granite_speech_context_params* params);
void granite_speech_free(granite_speech_context* ctx);

int32_t granite_speech_audio_token_id(const granite_speech_context* ctx);  // -1 for null
int32_t granite_speech_eos_id(const granite_speech_context* ctx);          // -1 for null

// T rows of 160 features (two 80-bin log-mel frames each).
float* granite_speech_compute_mel(granite_speech_context* ctx, const float* samples, int n_samples, int* out_width,
                                  int* out_rows);
// T rows of the encoder's output width (the final output, preceded by the listed layers'
// outputs for a model that concatenates them). GRANITE_DISABLE_ENCODER_GRAPH=1 runs the
// step-by-step path.
float* granite_speech_run_encoder(granite_speech_context* ctx, const float* features, int width, int T, int* out_rows,
                                  int* out_width);
// window_size / downsample_rate rows of the language model's width per window of
// window_size encoder rows.
float* granite_speech_run_projector(granite_speech_context* ctx, const float* enc, int T, int width, int* out_rows,
                                    int* out_width);

bool granite_speech_kv_init(granite_speech_context* ctx, int n_ctx);
void granite_speech_kv_clear(granite_speech_context* ctx);
float* granite_speech_embed_tokens(granite_speech_context* ctx, const int32_t* ids, int n);
// Logits of the last of n rows run at n_past; null when they do not fit the cache.
float* granite_speech_run_llm_kv(granite_speech_context* ctx, const float* embeds, int n, int n_past, int* out_rows,
                                 int* out_vocab);

int32_t* granite_speech_tokenize(granite_speech_context* ctx, const char* text, int* out_count);
char* granite_speech_detokenize(granite_speech_context* ctx, const int32_t* ids, int n);
// The byte-level text of a token, owned by the context; "" outside the vocabulary.
const char* granite_speech_vocab_token(const granite_speech_context* ctx, int32_t id);
