#pragma once
// The kyutai-stt context, shared by the family's model, codec and language-model files.

#include <functional>
#include <string>
#include <vector>

#include "engine/core/conv1d.h"
#include "engine/core/decoder.h"
#include "engine/core/runtime.h"
#include "engine/families/kyutai_stt/kyutai_stt.h"

constexpr const char* kKyutaiTag = "kyutai_stt";

// The codec's fixed down-sampling: four encoder blocks, then the final stride 2; 1920 samples
// of 24 kHz audio a frame.
constexpr int kMimiStrides[4] = {4, 5, 6, 8};
constexpr int kMimiFinalStride = 2;
constexpr int kMimiHop = 4 * 5 * 6 * 8 * 2;
// Samples of 24 kHz audio the convolution stack takes in one graph (4 s): its activations
// there are about 21 MB a second of input.
constexpr int64_t kMimiChunk = 96000;

struct kyutai_stt_hparams {
  uint32_t dim = 2048;
  uint32_t num_heads = 16;
  uint32_t num_layers = 16;
  uint32_t text_card = 8000;
  uint32_t card = 2048;
  uint32_t n_q = 32;
  uint32_t context = 750;
  float max_period = 100000.0f;
  float hidden_scale = 4.125f;
  uint32_t existing_text_padding_id = 3;
  float audio_delay_seconds = 0.5f;
  uint32_t mimi_encoder_dim = 512;
  uint32_t mimi_encoder_num_heads = 8;
  uint32_t mimi_encoder_num_layers = 8;
  uint32_t mimi_encoder_context = 250;
  uint32_t mimi_codebook_dim = 256;
  uint32_t mimi_n_q_semantic = 1;
  uint32_t mimi_n_q_acoustic = 31;
  uint32_t mimi_sample_rate = 24000;
  float mimi_frame_rate = 12.5f;
  // derived
  uint32_t head_dim = 128;
  uint32_t mimi_head_dim = 64;
  uint32_t ffn_hidden = 5632;  // printed only
};

struct kyutai_stt_conv {
  ggml_tensor* w = nullptr;  // [K, C_in, C_out] as read; [C_in, K, C_out] f32 once repacked
  ggml_tensor* b = nullptr;  // [C_out], may be null
};

// One codec transformer layer; the norm biases and layer scales may be null.
struct kyutai_stt_mimi_layer {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *qkv_w = nullptr, *out_w = nullptr, *ls1 = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *up_w = nullptr, *down_w = nullptr, *ls2 = nullptr;
};

// One quantiser stage's codebook as floats, code-major, with the squared lengths.
struct kyutai_stt_codebook {
  std::vector<float> codes;
  std::vector<float> norms;
};

struct kyutai_stt_codec {
  kyutai_stt_conv first;                  // model.0
  kyutai_stt_conv blk1[4], blk3[4];       // the residual units
  kyutai_stt_conv down[4];                // the strided convolutions
  kyutai_stt_conv last;                   // model.14
  kyutai_stt_conv downsample;             // the final stride 2
  kyutai_stt_conv proj_first, proj_rest;  // the quantisers' input projections
  std::vector<kyutai_stt_mimi_layer> layers;
  std::vector<kyutai_stt_codebook> books;  // semantic stages first, then the acoustic ones
  core_conv_pack pack;                     // every convolution's weights, repacked at load
};

struct kyutai_stt_context {
  kyutai_stt_context_params params;
  kyutai_stt_hparams hp;
  std::vector<std::string> tokens;  // text_card + 1 entries
  core_runtime rt;
  kyutai_stt_codec codec;
  core_decoder_model lm;  // token_embd is the text table
  std::vector<ggml_tensor*> audio_embeddings;
  core_kv_cache kv;
  int last_steps = 0;                // language-model steps of the last transcription
  int64_t codec_chunk = kMimiChunk;  // tests make it small
  // frames of a block of the codec transformer (rounded up to a multiple of 256, the last
  // block taking the rest); tests set it past the input for one run over all of it
  int64_t mimi_block = 256;
};

// The rows of a causal convolution's output for `len` input frames.
int64_t kyutai_stt_conv_frames(int64_t len, int stride);
// Frames the codec gives for n samples of 24 kHz audio.
int32_t kyutai_stt_codec_frames(int64_t n);
// The causal convolution (repacked weights) of frames x [C_in, time] with stride s, bias
// left out: [C_out, time']. `in` is the pass that makes its input from x: K − s zero frames
// in front keep it causal, and input shorter than one window is padded behind as well, so
// it still gives one frame.
struct kyutai_stt_pass {
  ggml_tensor* bias = nullptr;  // x's own bias, not yet added
  ggml_tensor* r = nullptr;     // a residual to add, and its bias
  ggml_tensor* r_bias = nullptr;
  bool elu = false;
};
ggml_tensor* kyutai_stt_causal_conv(ggml_context* ctx, const kyutai_stt_conv& conv, ggml_tensor* x, int stride,
                                    const kyutai_stt_pass& in = {});
// The codec transformer over x [dim, T] at int32 positions 0 … T − 1: every frame attends
// to every frame.
// The codec transformer's attention settings, and one layer's two halves: the keys and
// values of x's frames, and x's frames through the layer over the keys and values of every
// frame.
core_attn_params kyutai_stt_mimi_attn(int heads, int head_dim);
core_attn_kv kyutai_stt_mimi_keys(ggml_context* ctx, const kyutai_stt_mimi_layer& L, ggml_tensor* x,
                                  ggml_tensor* positions, const core_attn_params& p);
ggml_tensor* kyutai_stt_mimi_rows(ggml_context* ctx, const kyutai_stt_mimi_layer& L, ggml_tensor* x,
                                  ggml_tensor* positions, const core_attn_params& p, const core_attn_kv& all);
ggml_tensor* kyutai_stt_mimi_transformer(ggml_context* ctx, const std::vector<kyutai_stt_mimi_layer>& layers,
                                         ggml_tensor* x, ggml_tensor* positions, int heads, int head_dim);
// Samples [begin, begin + count) of a 24 kHz signal into `out`: the codec reads its input a
// piece at a time, so a signal made on the fly (resampled, with silence behind) is never
// held whole.
using kyutai_stt_source = std::function<void(int64_t begin, int64_t count, float* out)>;
// Samples [begin, begin + count) of n 16 kHz samples resampled to 24 kHz, as
// kyutai_stt_resample gives them, and zeros past its kyutai_stt_resampled_count(n).
void kyutai_stt_resample_range(const float* pcm16k, int32_t n, int64_t begin, int64_t count, float* out);
int64_t kyutai_stt_resampled_count(int32_t n);
// kyutai_stt_mimi_project and kyutai_stt_mimi_encode over n samples of a source.
bool kyutai_stt_mimi_project_from(kyutai_stt_context* ctx, const kyutai_stt_source& pcm24k, int32_t n,
                                  std::vector<float>& first, std::vector<float>& rest, int32_t* n_frames);
bool kyutai_stt_mimi_encode_from(kyutai_stt_context* ctx, const kyutai_stt_source& pcm24k, int32_t n,
                                 std::vector<std::vector<int32_t>>& codes, int32_t* n_frames);
// Both quantisers' input projections of 24 kHz audio: T × codebook_dim values each, time
// fastest; what the nearest-code search reads.
bool kyutai_stt_mimi_project(kyutai_stt_context* ctx, const float* pcm24k, int32_t n, std::vector<float>& first,
                             std::vector<float>& rest, int32_t* n_frames);
