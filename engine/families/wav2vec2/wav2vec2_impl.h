#pragma once
// Pieces shared by the wav2vec2 loader, feature stage and encoder.

#include <vector>

#include "engine/families/wav2vec2/wav2vec2.h"

// The room of the encoder graph (the loader bounds the layers so that it suffices).
inline constexpr int kWav2vec2GraphNodes = 16384;

// Switches read once per pass.
struct wav2vec2_switches {
  bool verbose = false;
  bool bench = false;
  static wav2vec2_switches read();
};

// core_runtime_compute on the context's scheduler, unless a test has made graphs fail.
bool wav2vec2_compute(wav2vec2_context* ctx, ggml_cgraph* gf, const std::vector<core_graph_input>& inputs,
                      const char* what);

// The tanh form of GELU on the host (core_gelu_tanh in graphs).
float wav2vec2_gelu_host(float x);

// A weight as floats on the host: the tensor's memory when it is F32 in host memory, else
// a widened copy kept in the context. Null for an empty slot.
const float* wav2vec2_host_weights(wav2vec2_context* ctx, const ggml_tensor* t);

// Layer norms on host arrays (mean and mean of squares in double); w and b may be null.
// Over rows: `rows` vectors of n values.
void wav2vec2_norm_rows(float* x, int rows, int n, const float* w, const float* b, float eps);
// Channel-major [C][T]: each frame over its channels, or each channel over its frames.
void wav2vec2_norm_over_channels(float* x, int C, int T, const float* w, const float* b, float eps);
void wav2vec2_norm_per_channel(float* x, int C, int T, const float* w, const float* b, float eps);

// The convolutions' host forms.
void wav2vec2_conv1d_host(const float* in, const float* w, const float* b, float* out, int c_in, int c_out, int k,
                          int stride, int t_in);
void wav2vec2_pos_conv_host(const float* in, float* out, int C, int K, int G, int T, const float* w, const float* b);

// out[r] = W · in[r] (+ b) for rows × in values, through the context's scheduler; false
// after a line when the graph fails (the output is then not usable).
bool wav2vec2_linear(wav2vec2_context* ctx, const ggml_tensor* W, const float* bias, const float* in, float* out,
                     int n_in, int n_out, int rows);

// Raw floats to WAV2VEC2_DUMP_DIR/NAME.bin with the line "  DUMP: NAME [d0,d1] → path".
void wav2vec2_dump(const char* name, const float* data, size_t count, long long d0, long long d1);

// The feature stage: hidden states (T × hidden_size, frame-major) or false when the input is
// too short or a stage failed. Adds its times to `ms` (CNN, projection, positional).
bool wav2vec2_features(wav2vec2_context* ctx, const float* pcm, int n, const wav2vec2_switches& sw,
                       std::vector<float>& hidden, int& T, double ms[3]);

// The feature encoder's output length for n samples (0 when too short).
int wav2vec2_frames(const wav2vec2_hparams& hp, int n);
