#pragma once
// Plain double-precision forward pieces that engine tests check ggml graphs against: no
// tricks, one loop per formula. Matrices are rows of positions; weights are read from a
// model file in ggml's layout (a [n_in, n_out] weight is n_out rows of n_in values).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorle::testing::ref {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

// Every tensor of a GGUF file as doubles (quantised types dequantised), by name. Empty when
// the file cannot be loaded.
std::map<std::string, Vec> read_weights(const std::string& path);

// x · wᵀ (+ b): w holds n_out rows of n_in = x[i].size() values.
Mat linear(const Mat& x, const Vec& w, const Vec* b = nullptr);
// Rows become columns.
Mat transpose(const Mat& m);
void add(Mat& x, const Mat& y);
// What ggml does to the inputs of a product with q8_0 weights: each block of 32 values
// becomes 8-bit steps of max|x| / 127 (the step stored as f16). Apply before `linear` to
// check such a product exactly.
void round_q8_0(Mat& x);

void layer_norm(Mat& x, const Vec& w, const Vec* b, double eps);
// x / sqrt(mean(x²) + eps) · w, over each row or, with `group` > 0, over each group of
// `group` values (per-head norms).
void rms_norm(Mat& x, const Vec& w, double eps, size_t group = 0);

double gelu_erf(double x);
// the tanh approximation, which some models were trained with
double gelu_tanh(double x);
double silu(double x);
void apply(Mat& x, double (*f)(double));

// Rotary position embedding of one head's values at position `pos` over its first n_rot
// values: NEOX pairs (i, i + n_rot/2), normal pairs (2i, 2i + 1); angle pos·base^(-2i/n_rot).
void rope(double* head, int n_rot, int pos, double base, bool neox);
// Every head (width head_dim) of every row; row i is at position positions[i].
void rope_rows(Mat& x, int head_dim, const std::vector<int>& positions, double base, bool neox);

// Softmax attention of query rows over key/value rows with n_head query heads sharing
// n_kv_head key/value heads (query head h reads head h / (n_head / n_kv_head)); only
// pairs for which allowed(query, key) holds take part.
Mat attention(const Mat& Q, const Mat& K, const Mat& V, int n_head, int n_kv_head, int head_dim, double scale,
              const std::function<bool(size_t, size_t)>& allowed);

// Conformer pieces. Block-local attention: query i attends to the keys of its block of C
// rows only, scored (q·k + q·R[clamp(i − j, −C, C) + max_pos]) · scale with i and j counted
// from the block start; `rel` (rows of head_dim values) may be null for no relative term.
Mat block_attention(const Mat& Q, const Mat& K, const Mat& V, int n_head, int head_dim, int C, double scale,
                    const Vec* rel, int max_pos);
// Each channel (column) convolved over time (rows) with its own k taps w[c·k ...], zero
// padding k/2 on both sides, as many rows out as in.
Mat depthwise_conv_time(const Mat& x, const Vec& w, int k);
// (x − mean) / √(var + eps) · γ + β per channel.
void batch_norm(Mat& x, const Vec& gamma, const Vec& beta, const Vec& mean, const Vec& var, double eps);
// First half of each row times the sigmoid of its second half.
Mat glu(const Mat& x);

// 2-D convolution of cin planes of H rows × W columns (plane-major), square kernel k,
// weights [cout][cin][k][k], bias per output channel; out dims through oh and ow.
Vec conv2d(const Vec& in, int cin, int H, int W, const Vec& w, const Vec* b, int cout, int k, int stride, int pad,
           int* oh, int* ow);
// 1-D convolution of cin rows of T values, weights [cout][cin][k].
Mat conv1d(const Mat& in, const Vec& w, const Vec* b, int cout, int k, int stride, int pad);

// A decoder-only language model's layers over rows at positions 0...: RMS norms, NEOX-rotated
// grouped attention (per-head query and key norms when asked), SwiGLU feed-forward, each
// sub-layer added to the residual stream times residual_scale, the input times
// embed_scale. Gives the stream after the last layer (no final norm). Tensor names as the
// engine's decoder reads them ("blk.N.attn_q.weight" ...); q/k/v biases ("blk.N.attn_q.bias")
// are added where the map has them.
struct DecoderShape {
  int layers = 1, heads = 1, kv_heads = 1, head_dim = 1;
  double eps = 1e-6, theta = 10000.0, attn_scale = 1.0;
  bool qk_norms = false, causal = true;
  bool neox = true;  // false: adjacent pairs rotated
  double embed_scale = 1.0, residual_scale = 1.0;
  std::string output = "output.weight";  // "token_embd.weight" for a tied output
  const Mat* ffn_scales = nullptr;       // per layer: the normed feed-forward input times this row
};
Mat decoder_layers(const std::map<std::string, Vec>& w, const Mat& embeds, const DecoderShape& s);
// The last row's logits: final norm, output matrix, times logit_scale.
Vec decoder_logits(const std::map<std::string, Vec>& w, const Mat& embeds, const DecoderShape& s,
                   double logit_scale = 1.0);

// An encoder-decoder's transformer decoder: token rows plus position rows, a layer norm,
// pre-norm layers of causal self-attention, cross-attention over the encoder's keys and
// values and a ReLU feed-forward (every norm a LayerNorm of 1e-5 with its bias, every
// product with its bias), a final norm and the head. Gives the logits of every position.
// The keys and values (rows of heads·head_dim per encoder frame, one Mat per layer) come
// from the caller, so a test can hand in the rounded ones the engine keeps. Names: the
// tensors, the per-layer ones after `layer` + its number + ".", all without ".weight".
struct CrossDecoderNames {
  std::string embed, positions, embed_norm, final_norm, head, layer;
  std::string sa_norm, sa_q, sa_k, sa_v, sa_out, ca_norm, ca_q, ca_out, ff_norm, ff_up, ff_down;
};
// `trace`, when given, receives the rows after the embedding norm and after each layer's
// self-attention and cross-attention, in that order.
Mat cross_decoder_logits(const std::map<std::string, Vec>& w, const CrossDecoderNames& names,
                         const std::vector<int32_t>& ids, const std::vector<Mat>& cross_k,
                         const std::vector<Mat>& cross_v, int heads, std::vector<Mat>* trace = nullptr);

// A whisper-style encoder over n_mels rows of `frames` mel values: conv 3 stride 1 and
// conv 3 stride 2 with GELU, a learned position table when named, pre-norm layers (LayerNorm
// 1e-5, full attention with NEOX rotation of the first n_rot dimensions of each head at
// positions 0... (none when n_rot is 0), GELU feed-forward), a final norm, four frames
// stacked per row and a two-layer GELU projector. Biases absent from the map are skipped.
struct WhisperRefNames {
  std::string conv1 = "audio.conv.1.", conv2 = "audio.conv.2.", layer = "audio.blk.";
  std::string up = "ffn_up.", down = "ffn_down.", norm = "audio.ln_post.", proj1 = "proj1.", proj2 = "proj2.";
  std::string positions;
};
Mat whisper_encoder(const std::map<std::string, Vec>& w, const WhisperRefNames& names, const std::vector<float>& mel,
                    int n_mels, int frames, int n_layers, int heads, int head_dim, int n_rot, double rope_base);

// A causal streaming encoder over n_mels rows of `frames` mel values: conv 3 with 2 frames of
// zero left context, GELU; conv 3 stride 2 with 1 zero frame in front, GELU; pre-norm
// layers (RMS 1e-5, attention with NEOX rotation of the whole head at positions 0... over
// the last `window` positions up to the query's own, SwiGLU feed-forward with an optional
// down bias), a final RMS norm, four frames stacked per row and the two-layer GELU projector
// "proj1"/"proj2". Tensor names "audio.conv.N.", "audio.blk.N.", "audio.ln_post.weight".
Mat causal_encoder(const std::map<std::string, Vec>& w, const std::vector<float>& mel, int n_mels, int frames,
                   int n_layers, int heads, int head_dim, double rope_base, int window);

// Per-layer feed-forward input scales for a delay of `delay` tokens: t = (cos, sin) of
// delay·10000^(-i/(d/2)), s = up · gelu(down · t) + 1 from "blk.N.ada_norm_down.weight" (h
// rows of d) and "blk.N.ada_norm_up.weight" (d rows of h).
Mat delay_scales(const std::map<std::string, Vec>& w, int layers, int d, int delay);

double max_abs_diff(const float* got, const Vec& want);
// The largest difference of `got` (the rows of `want` one after another) from `want`,
// relative to the reference's largest magnitude (at least 1); infinity when the counts differ.
double rel_diff(const std::vector<float>& got, const Mat& want);

// `rows` rows of `width` floats as a matrix, and a matrix's rows one after the other.
Mat rows_of(const float* data, int rows, int width);
Vec flat(const Mat& m);
// n values uniform in [-1, 1) from a seeded generator.
std::vector<float> random_rows(size_t n, unsigned seed);

}  // namespace quorle::testing::ref
