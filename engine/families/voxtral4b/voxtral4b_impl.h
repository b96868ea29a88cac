#pragma once
// The voxtral4b context, shared by the family's model, graph and stream files.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/decoder.h"
#include "engine/core/runtime.h"
#include "engine/core/whisper_encoder.h"
#include "engine/families/voxtral/tekken.h"
#include "engine/families/voxtral4b/voxtral4b.h"

constexpr const char* kVoxtral4bTag = "voxtral4b";
constexpr const char* kVoxtral4bStreamTag = "voxtral4b_stream";

// The delay the scales are computed for, in audio tokens of 80 ms.
constexpr int kVoxtral4bDelay = 6;

struct voxtral4b_hparams {
  uint32_t audio_n_layers = 32;
  uint32_t audio_d_model = 1280;
  uint32_t audio_n_heads = 32;
  uint32_t audio_head_dim = 64;
  uint32_t audio_ff_dim = 5120;
  uint32_t audio_max_pos = 1500;
  float audio_rope_theta = 1000000.0f;
  uint32_t audio_sliding_window = 750;
  uint32_t proj_in_dim = 5120;
  uint32_t proj_out_dim = 3072;
  uint32_t proj_frame_stack = 4;
  uint32_t llm_n_layers = 26;
  uint32_t llm_d_model = 3072;
  uint32_t llm_n_heads = 32;
  uint32_t llm_n_kv_heads = 8;
  uint32_t llm_head_dim = 128;
  uint32_t llm_ff_dim = 9216;
  float llm_rope_theta = 1000000.0f;
  float rms_norm_eps = 1e-5f;
  uint32_t vocab_size = 131072;
  uint32_t llm_max_pos = 131072;
  uint32_t llm_sliding_window = 8192;
  uint32_t ada_norm_dim = 32;
  uint32_t audio_token_id = 24;
};

struct voxtral4b_encoder_layer {
  ggml_tensor* attn_norm = nullptr;
  core_attn_weights attn;  // no key bias
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr, *down_b = nullptr;
};

struct voxtral4b_encoder {
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  std::vector<voxtral4b_encoder_layer> layers;
  ggml_tensor* ln_post = nullptr;
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
  ggml_tensor *mel_filters = nullptr, *mel_window = nullptr;
};

struct voxtral4b_context {
  voxtral4b_context_params params;
  voxtral4b_hparams hp;
  tekken_vocab vocab;
  core_runtime rt;
  voxtral4b_encoder enc;
  core_decoder_model lm;  // lm.ffn_scales: the delay's scales, one row per layer
  core_fused_qkv fused;
  core_kv_cache kv;
};

// The streaming front end: frames of 400 samples every 160 without centring, as many as
// whole frames fit; 128 rows of *n_frames values, empty when the tables are missing.
std::vector<float> voxtral4b_stream_mel(voxtral4b_context* c, const float* samples, int n_samples, int* n_frames);

// The encoder's cache of one stream: f32 keys and values, head × capacity × heads × layers.
struct voxtral4b_encoder_cache {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor *k = nullptr, *v = nullptr;
  int capacity = 0;
};
bool voxtral4b_encoder_cache_alloc(voxtral4b_context* c, voxtral4b_encoder_cache& cache, int capacity);
void voxtral4b_encoder_cache_free(voxtral4b_encoder_cache& cache);

// One chunk of n new mel frames (n even; 128 rows of n values) at encoder position p0. The
// convolutions' left context comes in and goes out through mel_ctx (128 rows of 2 frames)
// and conv_ctx (one encoder-width frame). The cache keeps the last rows by position modulo
// its capacity. Gives n / 2 encoder frames (width-major), empty on failure.
std::vector<float> voxtral4b_encode_chunk(voxtral4b_context* c, voxtral4b_encoder_cache& cache, const float* mel, int n,
                                          int64_t p0, std::vector<float>& mel_ctx, std::vector<float>& conv_ctx);

// The projector over 4·m encoder frames (width-major): m embeddings, empty on failure.
std::vector<float> voxtral4b_project(voxtral4b_context* c, const float* frames, int m);

constexpr int kVoxtral4bMaxSteps = 512;  // decode steps of one stream

// A stream's state. The model lock guards the samples, mel frames, caches and embeddings;
// the hand-off lock the text, the times and what the decoder thread waits on.
struct voxtral4b_stream {
  voxtral4b_context* ctx = nullptr;
  int chunk = 24;
  bool live = false, threaded = false;

  std::vector<float> samples;  // every sample, after the lead-in zeros
  size_t mel_offset = 0;       // first sample not yet framed
  bool lead_in = false;
  int64_t user_samples = 0;

  std::vector<std::vector<float>> mel;  // 128 rows of frames not yet encoded
  std::vector<float> mel_ctx, conv_ctx;
  voxtral4b_encoder_cache cache;
  int64_t p0 = 0;              // encoder frames done
  std::vector<float> pending;  // encoder frames not yet projected, width-major
  std::vector<float> audio;    // audio embeddings
  int n_audio = 0;             // changed under the hand-off lock too: the decoder's wait reads it
  int dim = 0;

  bool kv_made = false, prefilled = false, decoding = false, ended = false, logits_used = true;
  int n_past = 0, audio_used = 0, last_token = 0, steps = 0;
  int failure = 0;  // a drain of the decoder thread that failed; it decodes no more
  std::vector<float> logits;

  std::thread thread;
  std::mutex model_mu, handoff_mu;
  std::condition_variable cv;
  std::atomic<bool> stop{false}, idle{true};

  std::string text;
  double t0 = 0.0, t1 = 0.0;
  int64_t n_flushes = 0;

  // Whether a drain would do anything now (hand-off lock held).
  bool can_decode() const {
    return decoding && !ended && failure == 0 && steps < kVoxtral4bMaxSteps && (audio_used < n_audio || !logits_used);
  }
  // Whether decoding has gone as far as it can (hand-off lock held).
  bool settled() const {
    return ended || failure != 0 || steps >= kVoxtral4bMaxSteps || (audio_used >= n_audio && logits_used);
  }
};
