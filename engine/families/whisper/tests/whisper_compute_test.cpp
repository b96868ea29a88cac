// The encoder and decoder runs against a plain forward pass written here, on a small random
// model (plain and flash attention), and against logits worked out by hand on the hand-set
// model.

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "engine/families/whisper/tests/whisper_fixture.h"

namespace {

using namespace whisper_fixture;
using Vec = std::vector<double>;
using Mat = std::vector<Vec>;  // rows of positions

// The forward pass of a model file in double precision. Keys and values are rounded to
// f16, as the engine stores them.
class Reference {
 public:
  // Only the shape is copied. The map points at the tensors of `f`, so the file object has to
  // outlive the reference.
  Reference(const qt::WhisperFile& f, bool flash) : s_(f.shape), flash_(flash) {
    for (const auto& t : f.tensors) w_[t.name] = &t;
  }

  // The encoder output (n_ctx rows of n_audio_state) of a mel window of n_mels rows of 2 x n_ctx.
  Mat encode(const std::vector<float>& window) {
    const int n_ctx = s_.n_audio_ctx, n = s_.n_audio_state, T = 2 * n_ctx;
    Mat in(s_.n_mels, Vec(T));
    for (int b = 0; b < s_.n_mels; ++b)
      for (int t = 0; t < T; ++t) in[b][t] = window[static_cast<size_t>(b) * T + t];
    // The first convolution keeps the 2 * n_ctx frames and the second, with stride 2, halves them
    // to n_ctx. Both return rows of channels, so the loop below transposes while adding the
    // positional embedding.
    Mat c1 = conv(in, "encoder.conv1", 1, T);
    Mat c2 = conv(c1, "encoder.conv2", 2, n_ctx);
    Mat x(n_ctx, Vec(n));
    for (int t = 0; t < n_ctx; ++t)
      for (int c = 0; c < n; ++c) x[t][c] = v("encoder.positional_embedding")[t * n + c] + c2[c][t];
    for (int l = 0; l < s_.n_audio_layer; ++l) {
      const std::string p = "encoder.blocks." + std::to_string(l) + ".";
      Mat a = norm_rows(x, p + "attn_ln");
      // Keys carry no bias, unlike queries and values. Here the keys are rounded unscaled, and the
      // whole factor 1 / sqrt(head width) is applied to the scores in attend.
      Mat Q = linear(a, p + "attn.query", true), K = f16(linear(a, p + "attn.key", false)),
          V = f16(linear(a, p + "attn.value", true));
      Mat o = linear(attend(Q, K, V, s_.n_audio_head, 1.0 / std::sqrt(double(n / s_.n_audio_head)), -1), p + "attn.out",
                     true);
      // The norm feeds only the attention branch; the residual x itself stays unnormalised. The
      // MLP term follows the same pattern, with its norm inside mlp.
      add(x, o);
      add(x, mlp(x, p));
    }
    enc_ = norm_rows(x, "encoder.ln_post");
    cross_k_.clear();
    cross_v_.clear();
    // The attention scale is split into two fourth roots. For a head width of 64 each is about
    // 0.354, and their product is 1/8. The keys take their share before being rounded to f16,
    // since scaling afterwards would round differently; decode passes the other share as the score
    // scale.
    const double ks = std::pow(double(n / s_.n_audio_head), -0.25);
    for (int l = 0; l < s_.n_text_layer; ++l) {
      const std::string p = "decoder.blocks." + std::to_string(l) + ".cross_attn.";
      Mat k = linear(enc_, p + "key", false);
      for (auto& row : k)
        for (double& e : row) e *= ks;
      cross_k_.push_back(f16(k));
      cross_v_.push_back(f16(linear(enc_, p + "value", true)));
    }
    // Emptying the self-attention caches makes the next decode start at position 0. It also gives
    // them one entry per layer, which decode relies on, so encode has to run first.
    self_k_.assign(s_.n_text_layer, {});
    self_v_.assign(s_.n_text_layer, {});
    return enc_;
  }

  // Logits of the next token after `token` at the next position.
  Vec decode(int token) {
    // The position is the number of keys already cached for layer 0, so tokens must be given one
    // at a time and in order.
    const int n = s_.n_text_state, pos = static_cast<int>(self_k_[0].size());
    const double qs = std::pow(double(n / s_.n_text_head), -0.25);
    Mat x(1, Vec(n));
    for (int c = 0; c < n; ++c)
      x[0][c] =
          v("decoder.token_embedding.weight")[size_t(token) * n + c] + v("decoder.positional_embedding")[pos * n + c];
    for (int l = 0; l < s_.n_text_layer; ++l) {
      const std::string p = "decoder.blocks." + std::to_string(l) + ".";
      Mat a = norm_rows(x, p + "attn_ln");
      // In self-attention both query and key take a fourth root before rounding, so attend gets a
      // score scale of 1.0.
      Mat Q = scale(linear(a, p + "attn.query", true), qs);
      // The token's own key and value join the cache before attend runs, so it sees itself. No
      // mask is needed, because the cache holds nothing later than this token.
      self_k_[l].push_back(f16(scale(linear(a, p + "attn.key", false), qs))[0]);
      self_v_[l].push_back(f16(linear(a, p + "attn.value", true))[0]);
      add(x, linear(attend(Q, self_k_[l], self_v_[l], s_.n_text_head, 1.0, -1), p + "attn.out", true));
      Mat c = norm_rows(x, p + "cross_attn_ln");
      Mat Qc = linear(c, p + "cross_attn.query", true);
      // The cross keys were scaled in encode, but Qc was not, so the remaining factor qs goes in
      // as the score scale.
      add(x, linear(attend(Qc, cross_k_[l], cross_v_[l], s_.n_text_head, qs, -1), p + "cross_attn.out", true));
      add(x, mlp(x, p));
    }
    Mat h = norm_rows(x, "decoder.ln");
    Vec logits(s_.n_vocab);
    // The output projection is the token embedding itself: each logit is the dot product of a
    // token's row with the final normalised state.
    const auto& te = v("decoder.token_embedding.weight");
    for (int t = 0; t < s_.n_vocab; ++t) {
      double sum = 0;
      for (int c = 0; c < n; ++c) sum += te[size_t(t) * n + c] * h[0][c];
      logits[t] = sum;
    }
    return logits;
  }

 private:
  // at() throws on an unknown tensor name, so a misspelt or absent weight stops the test instead
  // of reading as zeros.
  const std::vector<float>& v(const std::string& name) { return w_.at(name)->values; }

  // A round trip through f16, giving the value that remains once the engine has stored a number in
  // half precision.
  static double h(double x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(x))); }
  // ggml's CPU GELU: exact past +-10, else a table of f16 values at f16 inputs
  static double gelu(double x) {
    if (x <= -10) return 0.0;
    if (x >= 10) return x;
    // The input is rounded first and the result again, as a lookup in such a table does.
    const double y = h(x);
    return h(0.5 * y * (1.0 + std::tanh(0.7978845608028654 * y * (1.0 + 0.044715 * y * y))));
  }
  // The argument is taken by value, so the caller's matrix stays as it is and calls can be nested.
  // scale works the same way, while add changes its first argument.
  static Mat f16(Mat m) {
    for (auto& row : m)
      for (double& e : row) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(e)));
    return m;
  }
  static Mat scale(Mat m, double k) {
    for (auto& row : m)
      for (double& e : row) e *= k;
    return m;
  }
  static void add(Mat& x, const Mat& y) {
    for (size_t i = 0; i < x.size(); ++i)
      for (size_t c = 0; c < x[i].size(); ++c) x[i][c] += y[i][c];
  }
  // kernel 3, padding 1; input rows are channels. ggml's convolution multiplies in f16.
  Mat conv(const Mat& in, const std::string& name, int stride, int T_out) {
    const auto& w = v(name + ".weight");
    const auto& b = v(name + ".bias");
    const int n_in = static_cast<int>(in.size()), T_in = static_cast<int>(in[0].size());
    const int n_out = static_cast<int>(b.size());
    Mat out(n_out, Vec(T_out));
    for (int o = 0; o < n_out; ++o)
      for (int t = 0; t < T_out; ++t) {
        double sum = b[o];
        for (int i = 0; i < n_in; ++i)
          for (int k = 0; k < 3; ++k) {
            // With k - 1 the kernel is centred on the frame. At t = 0 and k = 0 the source is -1
            // and is skipped, which equals a zero pad. With stride 2 and 10 input frames, the last
            // output, t = 4, reads frames 7, 8 and 9.
            const int src = stride * t + k - 1;
            if (src >= 0 && src < T_in) sum += h(w[(size_t(o) * n_in + i) * 3 + k]) * h(in[i][src]);
          }
        // Both convolutions of the encoder are followed by the GELU, so it is part of this helper.
        out[o][t] = gelu(sum);
      }
    return out;
  }
  Mat norm_rows(const Mat& x, const std::string& name) {
    const auto& w = v(name + ".weight");
    const auto& b = v(name + ".bias");
    Mat out = x;
    for (auto& row : out) {
      double mean = 0, var = 0;
      for (double e : row) mean += e;
      mean /= row.size();
      for (double e : row) var += (e - mean) * (e - mean);
      // This is the population variance, divided by the row length, and the 1e-5 goes under the
      // root. Both must match the engine's norm for the comparison to hold.
      var /= row.size();
      for (size_t c = 0; c < row.size(); ++c) row[c] = (row[c] - mean) / std::sqrt(var + 1e-5) * w[c] + b[c];
    }
    return out;
  }
  Mat linear(const Mat& x, const std::string& name, bool bias) {
    const auto& w = v(name + ".weight");
    // The output width follows from the weight's size, with n_in values per output row, so one
    // function serves every projection.
    const size_t n_in = x[0].size(), n_out = w.size() / n_in;
    Mat out(x.size(), Vec(n_out));
    for (size_t i = 0; i < x.size(); ++i)
      for (size_t o = 0; o < n_out; ++o) {
        double sum = bias ? v(name + ".bias")[o] : 0.0;
        for (size_t c = 0; c < n_in; ++c) sum += w[o * n_in + c] * x[i][c];
        out[i][o] = sum;
      }
    return out;
  }
  // Applies its own norm first and returns only the branch; the caller adds it to the residual.
  Mat mlp(const Mat& x, const std::string& p) {
    Mat h = linear(norm_rows(x, p + "mlp_ln"), p + "mlp.0", true);
    for (auto& row : h)
      for (double& e : row) e = gelu(e);
    return linear(h, p + "mlp.2", true);
  }
  // Attention over f16 keys and values. The plain form multiplies the queries and the
  // softmax weights in f16. The flash form takes the queries whole and sums in f32 where
  // the CPU backend is built with AVX2, F16C and FMA, so the double sums stand for it;
  // elsewhere it multiplies the queries in f16 and accumulates the values in f16.
  Mat attend(const Mat& Q, const Mat& K, const Mat& V, int n_head, double sc, int) const {
    // Each head works on its own slice of hw columns, and the slices of the result lie side by
    // side in the same order.
    const size_t n = Q[0].size(), hw = n / n_head;
    Mat out(Q.size(), Vec(n, 0.0));
    for (size_t q = 0; q < Q.size(); ++q)
      for (int hd = 0; hd < n_head; ++hd) {
        const size_t e0 = hd * hw, e1 = (hd + 1) * hw;
        Vec s(K.size());
        for (size_t k = 0; k < K.size(); ++k) {
          double d = 0;
          // Only the flash form with f32 sums takes the query unrounded. Keys need no rounding
          // here, as they were already rounded when stored.
          for (size_t e = e0; e < e1; ++e) d += (flash_ && !f16_sums_ ? Q[q][e] : h(Q[q][e])) * K[k][e];
          s[k] = d * sc;
        }
        // This branch computes the softmax in a single pass with a running maximum M. For scores 1
        // and 2, the first step gives S = 1. The second rescales by e^-1, so S = 1.368 and the
        // weights end as 0.269 and 0.731, the ordinary softmax.
        if (f16_sums_) {
          double M = -INFINITY, S = 0;
          Vec acc(hw, 0.0);
          for (size_t k = 0; k < K.size(); ++k) {
            double ms = 1, vs = 1;
            // A new maximum shrinks what has been summed so far. On the first key M is minus
            // infinity, so ms is 0 and the empty sums stay at zero.
            if (s[k] > M) {
              ms = std::exp(M - s[k]);
              M = s[k];
              for (double& a : acc) a = h(a * ms);
            } else {
              vs = std::exp(s[k] - M);
            }
            // Rounding after every addition makes the result depend on the order of the keys, so
            // this loop must run through them in sequence.
            for (size_t e = 0; e < hw; ++e) acc[e] = h(acc[e] + V[k][e0 + e] * vs);
            S = S * ms + vs;
          }
          for (size_t e = 0; e < hw; ++e) out[q][e0 + e] = acc[e] / S;
          continue;
        }
        // Subtracting the maximum leaves the softmax unchanged and keeps exp from overflowing: the
        // largest term becomes 1.
        const double mx = *std::max_element(s.begin(), s.end());
        double sum = 0;
        // Each score is replaced by its exponential and summed in the same step; the division by
        // the sum follows where the weights are used.
        for (double& e : s) sum += (e = std::exp(e - mx));
        for (size_t k = 0; k < K.size(); ++k)
          for (size_t e = e0; e < e1; ++e) out[q][e] += (flash_ ? s[k] / sum : h(s[k] / sum)) * V[k][e];
      }
    return out;
  }

  qt::WhisperShape s_;
  bool flash_;
  // The initialiser reads flash_, and members are initialised in the order of declaration, so this
  // one has to stay below it.
  bool f16_sums_ = flash_ && !(ggml_cpu_has_avx2() && ggml_cpu_has_f16c() && ggml_cpu_has_fma());
  std::map<std::string, const qt::WhisperTensor*> w_;
  Mat enc_;
  // The cross caches hold one matrix per decoder layer, filled once by encode. The self caches
  // also have one per layer, but gain a row with each decoded token.
  std::vector<Mat> cross_k_, cross_v_, self_k_, self_v_;
};

// Copies the encoder result out of backend memory, n_audio_state values per position. The element
// count sizes the buffer and the byte count the copy, which agree for F32.
std::vector<float> encoder_output(whisper_state* state) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(state->embd_enc)));
  ggml_backend_tensor_get(state->embd_enc, out.data(), 0, ggml_nbytes(state->embd_enc));
  return out;
}

// A random spectrogram of `frames` frames.
void set_mel(whisper_state* state, int n_mel, int frames, uint64_t seed) {
  // A fixed seed makes the same spectrogram on every run, so a failure can be reproduced.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  state->mel.n_mel = n_mel;
  state->mel.n_len = state->mel.n_len_org = frames;
  // Values are stored band by band with n_len frames each; the test below uses that layout to cut
  // out its window.
  state->mel.data.resize(static_cast<size_t>(n_mel) * frames);
  for (float& x : state->mel.data) x = u(rng);
}

// The length comes from b, so a must point to at least as many values, such as one row of logits.
double max_diff(const float* a, const Vec& b) {
  double m = 0;
  for (size_t i = 0; i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(WhisperCompute, RandomModelMatchesThePlainForwardPass) {
  const qt::WhisperFile file = qt::whisper_random_model(qt::WhisperShape{}, 7);
  const auto& s = file.shape;
  qt::TempDir dir;
  std::vector<std::vector<float>> logits_by_form;
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash attention" : "plain attention");
    whisper_context* ctx = open_model(dir, file, flash);
    ASSERT_NE(ctx, nullptr);
    whisper_state* state = ctx->state;
    // Five frames more than the window and an offset of 2 leave data on both sides, so an engine
    // that ignored the offset would read different values and miss the reference.
    set_mel(state, s.n_mels, 2 * s.n_audio_ctx + 5, 3);
    const int offset = 2;
    ASSERT_EQ(whisper_encode_with_state(ctx, state, offset, 2), 0);

    std::vector<float> window(static_cast<size_t>(s.n_mels) * 2 * s.n_audio_ctx);
    for (int b = 0; b < s.n_mels; ++b)
      for (int t = 0; t < 2 * s.n_audio_ctx; ++t)
        window[size_t(b) * 2 * s.n_audio_ctx + t] = state->mel.data[size_t(b) * state->mel.n_len + offset + t];
    Reference ref(file, flash);
    const Mat enc = ref.encode(window);
    const std::vector<float> got = encoder_output(state);
    double enc_diff = 0;
    for (int t = 0; t < s.n_audio_ctx; ++t)
      for (int c = 0; c < s.n_audio_state; ++c)
        enc_diff = std::max(enc_diff, std::abs(got[size_t(t) * s.n_audio_state + c] - enc[t][c]));
    EXPECT_LT(enc_diff, 1e-3);

    // a prompt of three tokens in one batch, then one more
    const whisper_token_id prompt[] = {ctx->vocab.sot, 10, 20};
    ASSERT_EQ(whisper_decode_with_state(ctx, state, prompt, 3, 0, 2), 0);
    Vec expect;
    // The reference has no batches, so the prompt goes in token by token. Only the logits after
    // the last one are kept, and they are compared with the last row of the batch.
    for (whisper_token_id t : prompt) expect = ref.decode(t);
    // The logits are laid out in one row of n_vocab per token of the batch, so the third token's
    // row starts after two others.
    const float* logits = whisper_state_logits(state) + 2 * s.n_vocab;
    EXPECT_LT(max_diff(logits, expect), 1e-3);
    const whisper_token_id next = 30;
    // The 3 is the number of positions already filled by the prompt. The batch has a single token
    // now, so its row is at the start of the logits.
    ASSERT_EQ(whisper_decode_with_state(ctx, state, &next, 1, 3, 2), 0);
    expect = ref.decode(next);
    EXPECT_LT(max_diff(whisper_state_logits(state), expect), 1e-3);
    EXPECT_EQ(state->kv_self.n, 4u);
    // The logits belong to the state, so they are copied before the context is freed.
    logits_by_form.emplace_back(whisper_state_logits(state), whisper_state_logits(state) + s.n_vocab);
    whisper_context_free(ctx);
  }
  ASSERT_EQ(logits_by_form.size(), 2u);
  double diff = 0;
  for (size_t i = 0; i < logits_by_form[0].size(); ++i)
    diff = std::max(diff, double(std::abs(logits_by_form[0][i] - logits_by_form[1][i])));
  // each form matches its own rounding within 1e-3; between them the f16 queries and
  // weights of the plain form add up
  EXPECT_LT(diff, 3e-3) << "flash and plain attention disagree";
}

TEST(WhisperCompute, WindowPastTheSpectrogramIsSilence) {
  const qt::WhisperFile file = qt::whisper_random_model(qt::WhisperShape{}, 9);
  qt::TempDir dir;
  whisper_context* ctx = open_model(dir, file);
  ASSERT_NE(ctx, nullptr);
  // Ten frames of random data and an offset of 1000 put the whole window behind the end. The data
  // is not zero, so reading any of it would show as a difference from the all-zero window given to
  // the reference.
  set_mel(ctx->state, file.shape.n_mels, 10, 1);
  ASSERT_EQ(whisper_encode_with_state(ctx, ctx->state, 1000, 1), 0);
  const Mat expect =
      Reference(file, false).encode(std::vector<float>(size_t(file.shape.n_mels) * 2 * file.shape.n_audio_ctx, 0.0f));
  const std::vector<float> got = encoder_output(ctx->state);
  for (int t = 0; t < file.shape.n_audio_ctx; ++t)
    for (int c = 0; c < file.shape.n_audio_state; ++c)
      ASSERT_NEAR(got[size_t(t) * file.shape.n_audio_state + c], expect[t][c], 1e-3);
  whisper_context_free(ctx);
}

TEST(WhisperCompute, RepeatedDecodeAtThesamePositionGivesTheSameLogits) {
  qt::WhisperShape shape;
  // Room for the longest run below: 20 tokens and one more at position 20.
  shape.n_text_ctx = 40;
  const qt::WhisperFile file = qt::whisper_random_model(shape, 5);
  qt::TempDir dir;
  whisper_context* ctx = open_model(dir, file);
  ASSERT_NE(ctx, nullptr);
  whisper_state* st = ctx->state;
  set_mel(st, shape.n_mels, 2 * shape.n_audio_ctx, 2);
  ASSERT_EQ(whisper_encode_with_state(ctx, st, 0, 1), 0);
  std::vector<whisper_token_id> tokens(20);
  for (int i = 0; i < 20; ++i) tokens[i] = 100 + i;
  ASSERT_EQ(whisper_decode_with_state(ctx, st, tokens.data(), 10, 0, 1), 0);
  ASSERT_EQ(whisper_decode_with_state(ctx, st, tokens.data() + 10, 1, 10, 1), 0);
  EXPECT_EQ(st->kv_self.n, 11u);
  // the mask of the last token opened slots 0..10 and nothing else
  for (int i = 0; i < 11; ++i) EXPECT_EQ(st->inp_mask[i], 0.0f) << i;
  // Decoding at position 5 while 11 are cached steps back. The cache is cut to what precedes the
  // token, so the count ends at 6 and the tokens once at 6 to 10 no longer take part.
  ASSERT_EQ(whisper_decode_with_state(ctx, st, tokens.data() + 5, 1, 5, 1), 0);
  // This has to be a copy, because the next decode writes its logits to the state again.
  const std::vector<float> first(whisper_state_logits(st), whisper_state_logits(st) + shape.n_vocab);
  ASSERT_EQ(whisper_decode_with_state(ctx, st, tokens.data() + 5, 1, 5, 1), 0);
  // Compared for exact equality, not within a tolerance: the same input on the same cache with one
  // thread has to give identical values.
  EXPECT_EQ(first, std::vector<float>(whisper_state_logits(st), whisper_state_logits(st) + shape.n_vocab));
  EXPECT_EQ(st->kv_self.n, 6u);

  // counters by batch size
  const int before_single = st->n_decode, before_batch = st->n_batchd, before_prompt = st->n_prompt;
  // The three sizes fall into three classes. The batch of 8 counts as 8 in n_batchd, the batch of
  // 20 as 20 in n_prompt, and the single token as 1 in n_decode, so the counters add up tokens
  // rather than calls.
  ASSERT_EQ(whisper_decode_with_state(ctx, st, tokens.data(), 8, 0, 1), 0);
  ASSERT_EQ(whisper_decode_with_state(ctx, st, tokens.data(), 20, 0, 1), 0);
  ASSERT_EQ(whisper_decode_with_state(ctx, st, tokens.data(), 1, 20, 1), 0);
  EXPECT_EQ(st->n_decode - before_single, 1);
  EXPECT_EQ(st->n_batchd - before_batch, 8);
  EXPECT_EQ(st->n_prompt - before_prompt, 20);
  whisper_context_free(ctx);
}

TEST(WhisperCompute, DecoderRejectsTokensOutsideTheModel) {
  qt::TempDir dir;
  whisper_context* ctx = open_model(dir, qt::whisper_hand_model());
  ASSERT_NE(ctx, nullptr);
  // Valid ids run from 0 to 51864, so 51865 is the first one past the end and -1 the first one
  // below.
  const whisper_token_id bad[] = {51865, -1};
  const whisper_token_id ok = ctx->vocab.sot;
  LogCapture log;
  EXPECT_EQ(whisper_decode_with_state(ctx, ctx->state, &bad[0], 1, 0, 1), 1);
  EXPECT_EQ(whisper_decode_with_state(ctx, ctx->state, &bad[1], 1, 0, 1), 1);
  // The context of 16 has positions 0 to 15, so one token at position 16 is the smallest overrun.
  // The call after it passes no tokens at all, which is refused as well.
  EXPECT_EQ(whisper_decode_with_state(ctx, ctx->state, &ok, 1, 16, 1), 1);
  EXPECT_EQ(whisper_decode_with_state(ctx, ctx->state, &ok, 0, 0, 1), 1);
  EXPECT_TRUE(log.has("whisper_decode_with_state: token 51865 is outside the vocabulary of 51865\n")) << log.text();
  EXPECT_TRUE(log.has("whisper_decode_with_state: 1 tokens at position 16 do not fit the text context of 16\n"));
  whisper_context_free(ctx);
}

// The hand-set model's logits after a token whose chain dimension is k: the embedding
// row is E e_k, the MLP adds kMlpOut * gelu(u) in each successor's dimension, and the
// tied embedding reads the final norm back in each chain dimension.
Vec hand_logits(int k, const std::vector<int>& next, int n_vocab, const std::vector<int32_t>& chain) {
  const int d = 16;
  // A layer norm without gain or offset, using the same 1e-5 under the root as
  // Reference::norm_rows.
  auto ln = [](Vec x) {
    double mean = 0, var = 0;
    for (double e : x) mean += e;
    mean /= x.size();
    for (double e : x) var += (e - mean) * (e - mean);
    var /= x.size();
    for (double& e : x) e = (e - mean) / std::sqrt(var + 1e-5);
    return x;
  };
  Vec x(d, 0.0);
  x[k] = qt::kEmbedScale;
  // With one hot entry among 16, and a scale large enough for the 1e-5 not to matter, the norm
  // gives about 3.87 at k and about -0.26 elsewhere. Only the entry at k is positive.
  const Vec m = ln(x);
  Vec x1 = x;
  // Hidden unit j reads chain dimension j and writes to that of its successor. The additions go to
  // x1, the residual, while m keeps the normalised input they are computed from.
  for (size_t j = 0; j < next.size(); ++j) {
    const double u = qt::kMlpIn * m[j];
    // ggml's GELU is exact past +-10, where every hidden unit here lies
    const double g = u >= 10 ? u : (u <= -10 ? 0.0 : std::nan(""));
    x1[next[j]] += qt::kMlpOut * g;
  }
  const Vec h = ln(x1);
  // Tokens outside the chain keep a logit of 0. Those in it read their own dimension of the final
  // norm, scaled by the same factor as their embedding.
  Vec logits(n_vocab, 0.0);
  for (size_t j = 0; j < chain.size(); ++j) logits[chain[j]] = qt::kEmbedScale * h[j];
  return logits;
}

TEST(WhisperCompute, HandSetModelFollowsItsChain) {
  qt::TempDir dir;
  for (bool flash : {false, true}) {
    whisper_context* ctx = open_model(dir, qt::whisper_hand_model(), flash);
    ASSERT_NE(ctx, nullptr);
    // 8000 samples are half a second at whisper's 16 kHz. Silence is enough here, since the
    // expected logits depend on the token alone.
    std::vector<float> pcm(8000, 0.0f);
    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), 8000, 1), 0);
    ASSERT_EQ(whisper_encode_with_state(ctx, ctx->state, 0, 1), 0);
    const auto chain = qt::whisper_hand_chain();
    const auto next = qt::whisper_hand_successors();
    const auto& v = ctx->vocab;
    EXPECT_EQ(chain, (std::vector<int32_t>{v.sot, v.transcribe, v.beg, qt::kHelloId, qt::kWorldId,
                                           v.beg + qt::kHandTimestamp, v.eot}));
    // greedy from SOT: BEG, " hello", " world", the timestamp, EOT
    std::vector<whisper_token_id> produced;
    whisper_token_id token = v.sot;
    // k is an index into the chain, not a token id. SOT stands at index 0, so the two start in
    // step.
    int k = 0;
    for (int pos = 0; pos < 5; ++pos) {
      ASSERT_EQ(whisper_decode_with_state(ctx, ctx->state, &token, 1, pos, 1), 0);
      const float* logits = whisper_state_logits(ctx->state);
      const Vec expect = hand_logits(k, next, v.n_vocab, chain);
      EXPECT_LT(max_diff(logits, expect), 1e-4) << "step " << pos;
      // The next input is taken from the engine's own logits, while k follows the successor table.
      // If the engine picked a wrong token, the following step would be compared with logits for a
      // different one.
      token = static_cast<whisper_token_id>(std::max_element(logits, logits + v.n_vocab) - logits);
      produced.push_back(token);
      // The chain also lists the transcribe token at index 1, but the expected run goes from SOT
      // straight to BEG at index 2, so the successor is looked up rather than found by counting
      // up.
      k = next[k];
    }
    EXPECT_EQ(produced,
              (std::vector<whisper_token_id>{v.beg, qt::kHelloId, qt::kWorldId, v.beg + qt::kHandTimestamp, v.eot}));
    whisper_context_free(ctx);
  }
}

}  // namespace
