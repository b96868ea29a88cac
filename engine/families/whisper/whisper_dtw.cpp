// Token times from the decoder's alignment heads: the window's text is decoded once more
// with the cross-attention of the chosen heads kept, the weights are normalised and
// smoothed along the audio, and dynamic time warping pairs each text token with the audio
// position where the path first reaches it.

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/sonus_log.h"
#include "engine/families/whisper/whisper_impl.h"

void whisper_median_filter(ggml_tensor* dst, const ggml_tensor* a, int ith, int /*nth*/, void* userdata) {
  if (ith != 0) return;
  const int filter_width = *static_cast<const int*>(userdata);
  SONUS_ASSERT(a->type == GGML_TYPE_F32);
  SONUS_ASSERT(ggml_n_dims(a) == 3);
  SONUS_ASSERT(filter_width < a->ne[2]);
  SONUS_ASSERT(filter_width % 2);
  const int64_t n = a->ne[2];
  const int half = filter_width / 2;
  std::vector<float> window(static_cast<size_t>(filter_width));
  auto at = [](const ggml_tensor* t, int64_t i, int64_t j, int64_t k) -> float& {
    return *reinterpret_cast<float*>(static_cast<char*>(t->data) + i * t->nb[0] + j * t->nb[1] + k * t->nb[2]);
  };
  for (int64_t i = 0; i < a->ne[0]; ++i) {
    for (int64_t j = 0; j < a->ne[1]; ++j) {
      for (int64_t k = 0; k < n; ++k) {
        for (int off = -half; off <= half; ++off) {
          int64_t idx = k + off;
          if (idx < 0) idx = -idx;  // reflected without repeating the edge
          if (idx >= n) idx = 2 * (n - 1) - idx;
          window[static_cast<size_t>(off + half)] = at(a, i, j, idx);
        }
        std::sort(window.begin(), window.end());
        at(dst, i, j, k) = window[static_cast<size_t>(half)];
      }
    }
  }
}

std::vector<std::pair<int32_t, int32_t>> whisper_dtw_backtrace(const float* x, int64_t n_rows, int64_t n_cols,
                                                               size_t row_stride, size_t col_stride) {
  const int64_t N = n_rows, M = n_cols;
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> cost(static_cast<size_t>((N + 1) * (M + 1)), inf);
  std::vector<int8_t> trace(static_cast<size_t>((N + 1) * (M + 1)), -1);
  auto C = [&](int64_t n, int64_t m) -> float& { return cost[static_cast<size_t>(n * (M + 1) + m)]; };
  auto T = [&](int64_t n, int64_t m) -> int8_t& { return trace[static_cast<size_t>(n * (M + 1) + m)]; };
  auto X = [&](int64_t n, int64_t m) {
    return *reinterpret_cast<const float*>(reinterpret_cast<const char*>(x) + n * row_stride + m * col_stride);
  };
  C(0, 0) = 0.0f;
  for (int64_t m = 1; m <= M; ++m) {
    for (int64_t n = 1; n <= N; ++n) {
      const float c0 = C(n - 1, m - 1), c1 = C(n - 1, m), c2 = C(n, m - 1);
      float c;
      int8_t t;
      if (c0 < c1 && c0 < c2) {
        c = c0;
        t = 0;
      } else if (c1 < c0 && c1 < c2) {
        c = c1;
        t = 1;
      } else {
        c = c2;
        t = 2;
      }
      C(n, m) = c + X(n - 1, m - 1);
      T(n, m) = t;
    }
  }
  for (int64_t m = 0; m <= M; ++m) T(0, m) = 2;
  for (int64_t n = 0; n <= N; ++n) T(n, 0) = 1;

  std::vector<std::pair<int32_t, int32_t>> path;
  int64_t n = N, m = M;
  while (n >= 1 || m >= 1) {
    path.emplace_back(static_cast<int32_t>(n - 1), static_cast<int32_t>(m - 1));
    switch (T(n, m)) {
      case 0:
        --n;
        --m;
        break;
      case 1:
        --n;
        break;
      case 2:
        --m;
        break;
      default:
        SONUS_ASSERT(0);
    }
  }
  std::reverse(path.begin(), path.end());
  return path;
}

namespace {

constexpr const char* kFn = "whisper_dtw_token_times";

struct work_context {
  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;
  ~work_context() {
    if (ctx) ggml_free(ctx);
    if (backend) ggml_backend_free(backend);
  }
};

}  // namespace

void whisper_dtw_token_times(whisper_context& wctx, whisper_state& state, const whisper_full_options& params,
                             int i_segment, int n_segments, int64_t seek, int n_frames, int medfilt_width,
                             int n_threads) {
  const auto& vocab = wctx.vocab;
  const int n_audio_ctx = state.exp_n_audio_ctx > 0 ? state.exp_n_audio_ctx : wctx.model.hparams.n_audio_ctx;
  SONUS_ASSERT(medfilt_width % 2);
  SONUS_ASSERT(n_frames <= n_audio_ctx * 2);
  SONUS_ASSERT(wctx.params.dtw_aheads_preset != DTW_AHEADS_NONE);

  const int n_positions = n_frames / 2;
  if (n_positions < 1 || n_segments < 1) return;

  std::vector<whisper_token_id> tokens = {vocab.sot};
  if (vocab.is_multilingual()) {
    const int lang = whisper_lang_id(params.language);
    state.lang_id = lang;
    tokens.push_back(vocab.sot + 1 + lang);
  }
  const int start_len = static_cast<int>(tokens.size());
  tokens.push_back(vocab.not_);
  for (int s = i_segment; s < i_segment + n_segments; ++s)
    for (const auto& t : state.segments[s].tokens)
      if (t.id < vocab.eot) tokens.push_back(t.id);
  tokens.push_back(vocab.eot);
  const int n_tokens = static_cast<int>(tokens.size());
  if (n_tokens > state.batch.capacity) {
    // more text than one decoder pass can take: no alignment for this window
    sonus_log(GGML_LOG_LEVEL_WARN, "%s: %d tokens do not fit the text context of %d\n", kFn, n_tokens,
              state.batch.capacity);
    return;
  }

  whisper_kv_store_clear(state.kv_self);
  whisper_token_batch_fill(state.batch, tokens.data(), n_tokens, 0, 0);
  whisper_kv_store_remove(state.kv_self, 0, 0, -1);
  if (!whisper_decode_run(wctx, state, state.batch, n_threads, true, nullptr, nullptr)) {
    sonus_log(GGML_LOG_LEVEL_INFO, "DECODER FAILED\n");
    return;
  }
  const ggml_tensor* qk = state.aheads_cross_QKs;
  if (!qk || qk->type != GGML_TYPE_F32 || !ggml_is_contiguous(qk) || qk->ne[1] < n_positions ||
      qk->ne[0] != n_tokens) {
    sonus_log(GGML_LOG_LEVEL_WARN, "%s: the decoder kept no usable alignment-head weights\n", kFn);
    return;
  }
  const int64_t T = qk->ne[0], P = qk->ne[1], H = qk->ne[2];
  const int64_t A = n_positions;
  const std::vector<float>& data = state.aheads_cross_QKs_data;
  if (static_cast<int64_t>(data.size()) < T * P * H) return;

  // three copies of the weights (read, normalised, filtered), the mean, its negation, the
  // tensor headers and the graph; a context too small for them skips the window instead of
  // stopping the program in ggml's pool check
  const size_t weights_bytes = sizeof(float) * static_cast<size_t>(T * A * H);
  const size_t need = 3 * weights_bytes + 2 * sizeof(float) * static_cast<size_t>(T * A) +
                      16 * (ggml_tensor_overhead() + GGML_MEM_ALIGN) + ggml_graph_overhead();
  if (need > wctx.params.dtw_work_bytes) {
    sonus_log(GGML_LOG_LEVEL_WARN, "%s: the alignment needs %zu bytes, more than the work context's %zu\n", kFn, need,
              wctx.params.dtw_work_bytes);
    return;
  }
  work_context work;
  ggml_init_params ip = {wctx.params.dtw_work_bytes, nullptr, false};
  work.ctx = ggml_init(ip);
  work.backend = ggml_backend_cpu_init();
  if (!work.ctx || !work.backend) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to set up the alignment work context\n", kFn);
    return;
  }
  ggml_context* c = work.ctx;
  ggml_tensor* w = ggml_new_tensor_3d(c, GGML_TYPE_F32, T, A, H);
  if (!w) return;
  auto* wd = static_cast<float*>(w->data);
  for (int64_t h = 0; h < H; ++h)
    for (int64_t a = 0; a < A; ++a)
      std::copy_n(data.data() + (h * P + a) * T, T, wd + (h * A + a) * T);

  ggml_tensor* x = ggml_norm(c, w, 1e-9f);
  x = ggml_permute(c, ggml_permute(c, x, 2, 1, 0, 3), 0, 2, 1, 3);  // (heads, tokens, positions)
  // a window with fewer positions than the filter needs gets the widest odd filter it can
  // hold; below three there is nothing to filter
  int width = medfilt_width;
  if (width >= A) width = static_cast<int>(A % 2 ? A - 2 : A - 1);
  // the filter writes a new contiguous tensor; without it the permuted view needs a copy
  // before the mean, which sums contiguous rows
  x = width >= 3 ? ggml_map_custom1(c, x, whisper_median_filter, 1, &width) : ggml_cont(c, x);
  x = ggml_scale(c, ggml_mean(c, x), -1.0f);
  x = ggml_reshape_2d(c, x, T, A);
  x = ggml_view_2d(c, x, T - start_len - 1, A, x->nb[1], ggml_element_size(x) * start_len);
  ggml_cgraph* gf = ggml_new_graph(c);
  ggml_build_forward_expand(gf, x);
  ggml_backend_cpu_set_n_threads(work.backend, std::max(1, n_threads));
  if (ggml_backend_graph_compute(work.backend, gf) != GGML_STATUS_SUCCESS) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to compute the alignment matrix\n", kFn);
    return;
  }

  const auto path = whisper_dtw_backtrace(static_cast<const float*>(x->data), x->ne[0], x->ne[1], x->nb[0], x->nb[1]);

  // each step of the path onto a new token row marks where that token starts
  std::vector<whisper_token_record*> text;
  for (int s = i_segment; s < i_segment + n_segments; ++s)
    for (auto& t : state.segments[s].tokens)
      if (t.id < vocab.eot) text.push_back(&t);
  size_t next = 0;
  int32_t last_row = 0;
  for (const auto& [row, position] : path) {
    if (row == last_row) continue;
    last_row = row;
    if (next >= text.size()) break;
    text[next++]->dtw_time = seek + 2 * position;
  }
}
