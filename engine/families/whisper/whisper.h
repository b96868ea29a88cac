#pragma once
// The whisper recogniser: a model in the legacy "lmgg" container, its decoding state, the
// log-mel front end, the encoder and decoder runs, languages and the tokenizer. Every call
// reports failure by its return value and a log line through sonus_log; none throws.

#include <cstddef>
#include <cstdint>

struct whisper_context;
struct whisper_state;

using whisper_token_id = int32_t;

// Alignment-head selection of the DTW token times; 3..14 are built-in presets.
enum whisper_aheads_preset : int32_t {
  DTW_AHEADS_NONE = 0,
  DTW_AHEADS_N_TOP_MOST = 1,
  DTW_AHEADS_CUSTOM = 2,
};

struct whisper_ahead {
  int32_t n_text_layer;
  int32_t n_head;
};

struct whisper_aheads {
  size_t n_heads;
  const whisper_ahead* heads;
};

struct whisper_context_options {
  bool use_gpu;
  bool flash_attn;
  int32_t gpu_device;
  bool dtw_token_timestamps;
  int32_t dtw_aheads_preset;
  int32_t dtw_n_top;
  whisper_aheads dtw_aheads;
  size_t dtw_work_bytes;
};

// The source of model bytes. read returns how many bytes it copied (fewer only at the end
// of input); remaining may be null or answer -1 when the size is not known.
struct whisper_model_reader {
  void* context;
  size_t (*read)(void* context, void* destination, size_t n);
  bool (*eof)(void* context);
  void (*close)(void* context);
  int64_t (*remaining)(void* context);
};

whisper_context_options whisper_context_options_default();

// Model plus decoding state; null after a logged failure.
whisper_context* whisper_open_from_file(const char* path, whisper_context_options options);
void whisper_context_free(whisper_context* ctx);

whisper_context* whisper_init_from_file_with_params_no_state(const char* path, whisper_context_options options);
// Always closes the reader.
whisper_context* whisper_init_with_params_no_state(whisper_model_reader* reader, whisper_context_options options);

whisper_state* whisper_init_state(whisper_context* ctx);
void whisper_state_free(whisper_state* state);

// The log-mel spectrogram of 16 kHz mono samples into the state: 0, or -1.
int whisper_pcm_to_mel_with_state(whisper_context* ctx, whisper_state* state, const float* samples, int n_samples,
                                  int n_threads);

// One 30 s window of the spectrogram from `offset` frames: 0, or -1.
int whisper_encode_with_state(whisper_context* ctx, whisper_state* state, int offset, int n_threads);
// n_tokens tokens of sequence 0 at positions n_past...: 0, or 1. tokens may be null (the
// batch keeps its ids).
int whisper_decode_with_state(whisper_context* ctx, whisper_state* state, const whisper_token_id* tokens, int n_tokens,
                              int n_past, int n_threads);
// The logits of the last decoder run, n_vocab per token.
const float* whisper_state_logits(const whisper_state* state);

int whisper_lang_id(const char* lang);
const char* whisper_lang_str(int id);
// The detected language number; -1 offset before the audio, -2 past it, -6 encoder
// failure, -7 decoder failure. lang_probs, when given, holds one entry per language.
int whisper_lang_auto_detect_with_state(whisper_context* ctx, whisper_state* state, int offset_ms, int n_threads,
                                        float* lang_probs);

// Token count, or minus the count when it exceeds n_max (nothing written then).
int whisper_tokenize(whisper_context* ctx, const char* text, whisper_token_id* tokens, int n_max);
// Null for an id the vocabulary does not hold.
const char* whisper_vocab_token_text(const whisper_context* ctx, whisper_token_id id);
whisper_token_id whisper_vocab_eot_id(const whisper_context* ctx);
int whisper_n_vocab(const whisper_context* ctx);
