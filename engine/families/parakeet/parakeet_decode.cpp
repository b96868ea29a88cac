// parakeet's greedy decoders on the host: the LSTM prediction network and the joint network
// as float loops over the cached weights (a token step is a handful of matrix-vector
// products, too small for a graph), then TDT, RNNT or CTC.

#include <algorithm>
#include <cmath>

#include "engine/core/ctc.h"
#include "engine/core/sonus_log.h"
#include "engine/families/parakeet/parakeet_impl.h"

namespace {

// Bounds the work on one frame. The RNNT loop counts emitted tokens against it, while the TDT loop
// counts steps with no duration, blanks included.
constexpr int kMaxSymbolsPerFrame = 10;

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

// y[r] += Σ w[r][j]·x[j] over `rows` rows of n values. Eight running sums per row, so the
// compiler can keep them in one vector register (a single sum is a chain it may not reorder).
void matvec_add(float* y, const float* w, const float* x, int rows, int n) {
  // The part of a row that fills whole groups of eight: for n = 20 it is 16, and the last four
  // products are added one at a time.
  const int n8 = n - n % 8;
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<size_t>(r) * static_cast<size_t>(n);
    float acc[8] = {};
    for (int j = 0; j < n8; j += 8)
      for (int k = 0; k < 8; ++k) acc[k] += row[j + k] * x[j + k];
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (int j = n8; j < n; ++j) s += row[j] * x[j];
    y[r] += s;
  }
}

// First index of the largest of n values.
int argmax(const float* v, int n) {
  // On a tie the lower index wins, since only a strictly larger value replaces the best. The first
  // element is assumed to exist, so callers with a possibly empty range check it beforehand.
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

// Softmax probability of the largest of the first n logits.
float top_probability(const float* logits, int n, int top) {
  double sum = 0;
  // Subtracting the top logit first keeps the exponents at or below zero, so nothing overflows,
  // and the top term is exactly 1. For logits 2, 1, 0 the sum is 1 + 0.368 + 0.135 = 1.503 and the
  // probability 0.665. A NaN sum fails the test below and gives 0.
  for (int k = 0; k < n; ++k) sum += std::exp(static_cast<double>(logits[k]) - logits[top]);
  return sum > 0 ? static_cast<float>(1.0 / sum) : 0.0f;
}

void stats(const char* what, const float* v, size_t n) {
  double mean = 0, var = 0;
  for (size_t i = 0; i < n; ++i) mean += v[i];
  // An empty input divides by 1, so it prints zeros instead of NaN.
  mean /= static_cast<double>(n ? n : 1);
  for (size_t i = 0; i < n; ++i) var += (v[i] - mean) * (v[i] - mean);
  var /= static_cast<double>(n ? n : 1);
  sonus_log(GGML_LOG_LEVEL_INFO, "parakeet: %s mean=%.6f std=%.6f first=[%.6f, %.6f, %.6f, %.6f]\n", what, mean,
            std::sqrt(var), n > 0 ? v[0] : 0.0f, n > 1 ? v[1] : 0.0f, n > 2 ? v[2] : 0.0f, n > 3 ? v[3] : 0.0f);
}

// Zeroes the hidden and cell vectors of both layers. The out vector is left unset, so one
// predictor step has to run before the joint network reads the state.
parakeet_pred_state fresh_state(int H) {
  parakeet_pred_state s;
  for (int l = 0; l < 2; ++l) {
    s.h[l].assign(static_cast<size_t>(H), 0.0f);
    s.c[l].assign(static_cast<size_t>(H), 0.0f);
  }
  return s;
}

}  // namespace

// All four gates are computed in one vector g of 4 * H values, in the order input, forget, cell,
// output. With H = 2, g[0..1] is the input gate, g[2..3] the forget gate, g[4..5] the cell
// candidate and g[6..7] the output gate. The cell state c is updated in place, while h is only
// read.
void parakeet_lstm_cell(const float* x, const float* w_ih, const float* b_ih, const float* w_hh, const float* b_hh,
                        float* h, float* c, float* out, int H) {
  std::vector<float> g(static_cast<size_t>(4 * H));
  for (int r = 0; r < 4 * H; ++r) g[static_cast<size_t>(r)] = b_ih[r] + b_hh[r];
  matvec_add(g.data(), w_ih, x, 4 * H, H);
  matvec_add(g.data(), w_hh, h, 4 * H, H);
  for (int k = 0; k < H; ++k) {
    const float i = sigmoid(g[static_cast<size_t>(k)]), f = sigmoid(g[static_cast<size_t>(H + k)]);
    const float cell = std::tanh(g[static_cast<size_t>(2 * H + k)]), o = sigmoid(g[static_cast<size_t>(3 * H + k)]);
    // The output uses the new cell value, so this update has to come before the next line.
    c[k] = f * c[k] + i * cell;
    out[k] = o * std::tanh(c[k]);
  }
}

// Advances the state by one token. The cache must be filled, and token must be a row of the
// embedding table, as no check is made here. Loading guarantees the rows from 0 to blank_id.
void parakeet_predictor_step(const parakeet_context* ctx, int token, parakeet_pred_state& s) {
  const parakeet_pred_cache& p = ctx->pred;
  const auto H = static_cast<size_t>(p.H);
  // A copy and not a view, because x is overwritten with the first layer's output to become the
  // second layer's input.
  std::vector<float> x(p.embed.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(token) * H),
                       p.embed.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(token + 1) * H));
  std::vector<float> y(H);
  for (int l = 0; l < 2; ++l) {
    const std::vector<float>* w = p.lstm[l];
    // The cell takes each weight followed by its bias, whereas the cache stores both weights
    // before both biases, hence the index order 0, 2, 1, 3.
    parakeet_lstm_cell(x.data(), w[0].data(), w[2].data(), w[1].data(), w[3].data(), s.h[l].data(), s.c[l].data(),
                       y.data(), p.H);
    s.h[l] = y;
    x = y;
  }
  s.out = s.h[1];
}

// Depends on the frame alone, so the decoders run it once per frame and reuse the result for each
// symbol step there. matvec_add accumulates, which is why the bias is copied in first. The buffer
// a must hold J floats.
void parakeet_joint_encoder_proj(const parakeet_joint_cache& j, const float* frame, float* a) {
  std::copy(j.enc_b.begin(), j.enc_b.end(), a);
  matvec_add(a, j.enc_w.data(), frame, j.J, j.d_model);
}

void parakeet_joint_logits(const parakeet_joint_cache& j, const float* a, const float* pred_out, float* logits) {
  std::vector<float> z(j.pred_b);
  matvec_add(z.data(), j.pred_w.data(), pred_out, j.J, j.H);
  // The two projections are summed and passed through a ReLU: -0.4 and 0.1 add up to -0.3 and
  // become 0.
  for (int m = 0; m < j.J; ++m) z[static_cast<size_t>(m)] = std::max(0.0f, z[static_cast<size_t>(m)] + a[m]);
  std::copy(j.out_b.begin(), j.out_b.end(), logits);
  matvec_add(logits, j.out_w.data(), z.data(), j.V, j.J);
}

// Every step picks a token and a duration independently from one logit vector. The duration moves
// the frame index, while the token decides whether something is emitted and the predictor
// advances.
std::vector<parakeet_emission> parakeet_decode_tdt(parakeet_context* ctx, const float* enc, int T, int d) {
  // Both caches must be filled before the buffers below are sized, since J, V and H are read from
  // them.
  parakeet_cache_predictor(ctx);
  parakeet_cache_joint(ctx);
  const parakeet_hparams& h = ctx->model.hp;
  const parakeet_joint_cache& j = ctx->joint;
  const int blank = static_cast<int>(h.blank_id), n_dur = static_cast<int>(h.n_tdt_durations);
  if (j.V != blank + 1 + n_dur)
    sonus_log(GGML_LOG_LEVEL_WARN, "parakeet: joint vocab_total mismatch (%d vs expected %d)\n", j.V,
              blank + 1 + n_dur);
  const bool debug = parakeet_debug();
  parakeet_pred_state s = fresh_state(ctx->pred.H);
  // The blank serves as the start symbol and gives the joint network its first predictor output.
  parakeet_predictor_step(ctx, blank, s);
  if (debug) stats("pred_out after blank", s.out.data(), s.out.size());
  std::vector<parakeet_emission> out;
  out.reserve(256);
  std::vector<float> a(static_cast<size_t>(j.J)), logits(static_cast<size_t>(j.V));
  int step = 0;
  // The header has no increment. Each pass through the inner loop leaves by raising t, by the
  // predicted duration or by one.
  for (int t = 0; t < T;) {
    parakeet_joint_encoder_proj(j, enc + static_cast<size_t>(t) * static_cast<size_t>(d), a.data());
    for (int idle = 0;;) {
      parakeet_joint_logits(j, a.data(), s.out.data(), logits.data());
      // The layout is tokens 0 to blank, then the durations, so both searches depend on the blank
      // being the last token id.
      const int tok = argmax(logits.data(), blank + 1);
      const int dur = n_dur > 0 ? ctx->model.durations[argmax(logits.data() + blank + 1, n_dur)] : 0;
      if (debug && step < 5)
        sonus_log(GGML_LOG_LEVEL_INFO, "parakeet: t=%d step=%d best=%d logit=%.4f blank_logit=%.4f\n", t, step, tok,
                  logits[static_cast<size_t>(tok)], logits[static_cast<size_t>(blank)]);
      ++step;
      if (tok != blank) {
        // The end is clamped to the clip: a token at frame 98 with duration 4 and T = 100 ends at
        // 100. Its probability is taken over the token logits only, without the durations.
        out.push_back({tok, t, std::min(t + std::max(dur, 0), T), top_probability(logits.data(), blank + 1, tok)});
        // Only a real token changes the predictor state. After a blank the next step sees the same
        // predictor output.
        parakeet_predictor_step(ctx, tok, s);
        if (debug && out.size() <= 5) {
          sonus_log(GGML_LOG_LEVEL_INFO, "parakeet: emission %zu token=%d dur=%d\n", out.size(), tok, dur);
          stats("pred_out", s.out.data(), s.out.size());
        }
      }
      // Applies to blanks as well as tokens. The jump may carry t past T, which simply ends the
      // outer loop.
      if (dur > 0) {
        t += dur;
        break;
      }
      // a zero duration stays on the frame, token or blank, but only for so many steps
      if (++idle >= kMaxSymbolsPerFrame) {
        ++t;
        break;
      }
    }
  }
  return out;
}

// The same networks without durations: a blank moves on to the next frame and a token stays on the
// current one, up to the symbol limit. Start and end of each emission are therefore the same
// frame.
std::vector<parakeet_emission> parakeet_decode_rnnt(parakeet_context* ctx, const float* enc, int T, int d) {
  parakeet_cache_predictor(ctx);
  parakeet_cache_joint(ctx);
  const int blank = static_cast<int>(ctx->model.hp.blank_id);
  const parakeet_joint_cache& j = ctx->joint;
  if (j.V != blank + 1)
    sonus_log(GGML_LOG_LEVEL_WARN, "parakeet: RNNT joint vocab_total mismatch (%d vs expected %d)\n", j.V, blank + 1);
  parakeet_pred_state s = fresh_state(ctx->pred.H);
  parakeet_predictor_step(ctx, blank, s);
  std::vector<parakeet_emission> out;
  out.reserve(256);
  std::vector<float> a(static_cast<size_t>(j.J)), logits(static_cast<size_t>(j.V));
  for (int t = 0; t < T; ++t) {
    parakeet_joint_encoder_proj(j, enc + static_cast<size_t>(t) * static_cast<size_t>(d), a.data());
    for (int emitted = 0; emitted < kMaxSymbolsPerFrame; ++emitted) {
      parakeet_joint_logits(j, a.data(), s.out.data(), logits.data());
      const int tok = argmax(logits.data(), blank + 1);
      // Leaves before the predictor step, so the state carries over to the next frame unchanged.
      if (tok == blank) break;
      out.push_back({tok, t, t, top_probability(logits.data(), blank + 1, tok)});
      parakeet_predictor_step(ctx, tok, s);
    }
  }
  return out;
}

// Uses neither the predictor nor the joint cache. The head is converted to floats on every call,
// and a model without one yields an empty list.
std::vector<parakeet_emission> parakeet_decode_ctc(parakeet_context* ctx, const float* enc, int T, int d) {
  const parakeet_model& m = ctx->model;
  if (m.ctc_w == nullptr || m.ctc_b == nullptr) return {};
  const int V = static_cast<int>(m.hp.ctc_vocab_size);
  const std::vector<float> w = parakeet_tensor_to_floats(m.ctc_w), b = parakeet_tensor_to_floats(m.ctc_b);
  // Holds the logits of the whole clip, T rows of V values, because the greedy search runs over
  // all frames at once.
  std::vector<float> logits(static_cast<size_t>(T) * static_cast<size_t>(V));
  for (int t = 0; t < T; ++t) {
    float* row = logits.data() + static_cast<size_t>(t) * static_cast<size_t>(V);
    std::copy(b.begin(), b.end(), row);
    matvec_add(row, w.data(), enc + static_cast<size_t>(t) * static_cast<size_t>(d), V, d);
  }
  std::vector<parakeet_emission> out;
  // The last class, V - 1, is passed as the blank. Each run becomes one emission at its first
  // frame, with start and end equal.
  for (const core_ctc_run& r : core_ctc_greedy(logits.data(), T, V, V - 1))
    out.push_back({r.id, r.first, r.first, r.p});
  return out;
}
