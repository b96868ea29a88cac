// The second half of the wav2vec2 pass: the transformer encoder and the CTC head as one
// graph on the model's backend, or layer by layer on the CPU when that graph cannot run.

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstring>

#include "engine/core/sonus_log.h"
#include "engine/families/wav2vec2/wav2vec2_impl.h"

namespace {

// Turns the hidden frames from wav2vec2_features into CTC logits. wav2vec2_forward first tries
// graph_path, which builds the norm, the layers and the head as one scheduler graph; if that fails
// or is switched off, layer_path computes the same stages one at a time on the CPU through
// host_graph. Both paths share build_layer and build_head, so a change to either reaches both. The
// encoder norm is placed separately in each path, before or after the layers by the same flag, and
// the two placements must stay in step.
ggml_tensor* norm(ggml_context* c, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return core_layer_norm(c, x, w, b, eps);
}

ggml_tensor* build_layer(ggml_context* c, ggml_tensor* x, const wav2vec2_layer& L, const wav2vec2_hparams& hp) {
  return core_wav_encoder_layer(c, x, L, static_cast<int>(hp.num_attention_heads), hp.layer_norm_eps,
                                hp.do_stable_layer_norm != 0);
}

// Multiplies weights [H, V] by frames [H, T] into [V, T]; the optional bias of V values is
// repeated over the frames.
ggml_tensor* build_head(ggml_context* c, ggml_tensor* x, const wav2vec2_context* ctx) {
  ggml_tensor* y = ggml_mul_mat(c, ctx->lm_w, x);
  return ctx->lm_b ? ggml_add(c, y, ctx->lm_b) : y;
}

// Takes hidden as const so that the fallback can start again from the same features. When the
// compute fails, logits is left untouched.
bool graph_path(wav2vec2_context* ctx, const std::vector<float>& hidden, int T, std::vector<float>& logits) {
  const wav2vec2_hparams& hp = ctx->hp;
  core_graph g(ctx->rt, kWav2vec2GraphNodes);
  ggml_context* c = g.ctx;
  ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, hp.hidden_size, T);
  ggml_set_name(x, "hidden_in");
  ggml_set_input(x);
  ggml_tensor* first_ln = nullptr;
  // The encoder norm is applied exactly once: here, ahead of the layers, or after the last one
  // when the flag is off.
  if (hp.global_ln_before_encoder) {
    x = first_ln = norm(c, x, ctx->enc_ln_w, ctx->enc_ln_b, hp.layer_norm_eps);
    ggml_set_name(x, "after_global_ln");
    // Marking it as an output keeps the allocator from reusing its memory for later nodes, so it
    // can still be read for the dump after the compute.
    ggml_set_output(x);
    ggml_build_forward_expand(g.gf, x);
  }
  for (const wav2vec2_layer& L : ctx->layers) x = build_layer(c, x, L, hp);
  if (!hp.global_ln_before_encoder) x = norm(c, x, ctx->enc_ln_w, ctx->enc_ln_b, hp.layer_norm_eps);
  x = build_head(c, x, ctx);
  ggml_set_name(x, "logits");
  ggml_set_output(x);
  ggml_build_forward_expand(g.gf, x);
  if (!wav2vec2_compute(ctx, g.gf, {{"hidden_in", hidden.data(), hidden.size() * sizeof(float)}}, "encoder"))
    return false;
  if (first_ln) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(first_ln)));
    // The tensor may live in device memory, so it is fetched through the backend, not through its
    // data pointer.
    ggml_backend_tensor_get(first_ln, v.data(), 0, v.size() * sizeof(float));
    wav2vec2_dump("after_global_ln", v.data(), v.size(), first_ln->ne[0], first_ln->ne[1]);
  }
  // vocab_size is the inner dimension, so the copy is already frame-major: frame t starts at t *
  // vocab_size.
  logits.resize(static_cast<size_t>(hp.vocab_size) * T);
  ggml_backend_tensor_get(x, logits.data(), 0, logits.size() * sizeof(float));
  wav2vec2_dump("logits", logits.data(), logits.size(), hp.vocab_size, T);
  return true;
}

// Null counts as host memory because an optional bias may be absent; a tensor without a buffer
// does not.
bool in_host_memory(const ggml_tensor* t) {
  return t == nullptr || (t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer));
}

// Runs `build` over an [n_in, T] input in a CPU context of its own; the result's floats
// replace `data`.
template <typename Build>
bool host_graph(std::vector<uint8_t>& scratch, std::vector<uint8_t>& work, int n_threads, std::vector<float>& data,
                int64_t n_in, int64_t T, Build build) {
  // With no_alloc false, the input, every intermediate and the result take their data from
  // scratch, which must therefore be large enough for all of them together. The caller owns the
  // buffer, so ggml_free leaves it for the next run.
  ggml_init_params ip{scratch.size(), scratch.data(), false};
  ggml_context* c = ggml_init(ip);
  if (c == nullptr) return false;
  ggml_tensor* in = ggml_new_tensor_2d(c, GGML_TYPE_F32, n_in, T);
  std::memcpy(in->data, data.data(), ggml_nbytes(in));
  ggml_tensor* out = build(c, in);
  ggml_cgraph* gf = ggml_new_graph_custom(c, 512, false);
  ggml_build_forward_expand(gf, out);
  ggml_cplan plan = ggml_graph_plan(gf, n_threads, nullptr);
  // Only grows, so later layers reuse the work buffer of earlier ones.
  if (work.size() < plan.work_size) work.resize(plan.work_size);
  plan.work_data = work.data();
  const bool ok = ggml_graph_compute(gf, &plan) == GGML_STATUS_SUCCESS;
  if (ok) {
    // Resized because the result can differ in shape from the input: the head turns H·T floats
    // into V·T. After a failed compute, data keeps the input.
    data.resize(static_cast<size_t>(ggml_nelements(out)));
    std::memcpy(data.data(), out->data, ggml_nbytes(out));
  }
  ggml_free(c);
  return ok;
}

// Works in place on x: each layer's output replaces its input, so after a failure x no longer
// holds the original features. head_ms is set only on success.
bool layer_path(wav2vec2_context* ctx, std::vector<float>& x, int T, int n_threads, std::vector<float>& logits,
                double& head_ms) {
  const wav2vec2_hparams& hp = ctx->hp;
  // the CPU computes here: weights in device memory cannot be read without copying them all
  bool host = in_host_memory(ctx->lm_w) && in_host_memory(ctx->lm_b);
  for (const wav2vec2_layer& L : ctx->layers)
    for (const ggml_tensor* t : {L.ln1_w, L.ln1_b, L.q_w, L.q_b, L.k_w, L.k_b, L.v_w, L.v_b, L.out_w, L.out_b, L.ln2_w,
                                 L.ln2_b, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b})
      host = host && in_host_memory(t);
  if (!host) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] per-layer fallback needs the weights in host memory\n");
    return false;
  }
  const size_t H = hp.hidden_size, F = hp.intermediate_size, nh = hp.num_attention_heads, V = hp.vocab_size;
  const size_t t = static_cast<size_t>(T);
  // Room for one layer's tensors, 4 bytes a float, plus 32 MiB. With the default sizes and 100
  // frames that is 4·100·(15360 + 18432 + 2400 + 78) = 14508000 bytes before overheads. The
  // T·T·heads part is for attention and grows with the square of the length: at 1500 frames it
  // alone takes 216000000 bytes.
  const size_t bytes = ggml_graph_overhead_custom(512, false) + 512 * ggml_tensor_overhead() +
                       4 * t * (40 * H + 12 * F + 4 * t * nh + 2 * V) + (size_t{32} << 20);
  std::vector<uint8_t> scratch(bytes), work;
  const float eps = hp.layer_norm_eps;
  // These two go through wav2vec2_host_weights, which is why the host-memory check above does not
  // include them.
  const float* ln_w = wav2vec2_host_weights(ctx, ctx->enc_ln_w);
  const float* ln_b = wav2vec2_host_weights(ctx, ctx->enc_ln_b);
  if (hp.global_ln_before_encoder) wav2vec2_norm_rows(x.data(), T, static_cast<int>(H), ln_w, ln_b, eps);
  for (const wav2vec2_layer& L : ctx->layers) {
    if (!host_graph(scratch, work, n_threads, x, static_cast<int64_t>(H), T,
                    [&](ggml_context* c, ggml_tensor* in) { return build_layer(c, in, L, hp); })) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] per-layer compute failed\n");
      return false;
    }
  }
  // The time from here covers the final norm, if it comes last, and the head.
  const int64_t t0 = ggml_time_us();
  if (!hp.global_ln_before_encoder) wav2vec2_norm_rows(x.data(), T, static_cast<int>(H), ln_w, ln_b, eps);
  if (!host_graph(scratch, work, n_threads, x, static_cast<int64_t>(H), T,
                  [&](ggml_context* c, ggml_tensor* in) { return build_head(c, in, ctx); })) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "[wav2vec2] LM head compute failed\n");
    return false;
  }
  // After the head, x holds V floats a frame, so swapping hands the result over without a copy.
  logits.swap(x);
  head_ms = static_cast<double>(ggml_time_us() - t0) / 1000.0;
  return true;
}

}  // namespace

// Any failure ends in an empty vector, which callers test for. The thread count is set on the
// context's backends, and the context's buffers are used along the way, so one context should
// serve one call at a time.
std::vector<float> wav2vec2_forward(wav2vec2_context* ctx, const float* pcm, int n, int n_threads) {
  std::vector<float> logits;
  if (ctx == nullptr || pcm == nullptr || n < 1 || ctx->rt.sched == nullptr) return logits;
  if (n_threads < 1) n_threads = 4;
  ggml_backend_cpu_set_n_threads(ctx->rt.cpu, n_threads);
  // The main backend may be a CPU backend of its own or a device; the thread setter accepts only
  // CPU backends, hence the test.
  if (ggml_backend_is_cpu(ctx->rt.main)) ggml_backend_cpu_set_n_threads(ctx->rt.main, n_threads);
  const wav2vec2_switches sw = wav2vec2_switches::read();
  std::vector<float> hidden;
  int T = 0;
  double ms[3] = {0, 0, 0};
  if (!wav2vec2_features(ctx, pcm, n, sw, hidden, T, ms)) return logits;

  const int64_t t0 = ggml_time_us();
  // With the host bit set, graph_path is not even called, and the warning below is skipped because
  // nothing failed.
  const bool graph = (ctx->force_host & kWav2vec2HostEncoder) == 0 && graph_path(ctx, hidden, T, logits);
  double encoder_ms = 0.0, head_ms = 0.0;
  if (!graph) {
    if ((ctx->force_host & kWav2vec2HostEncoder) == 0)
      sonus_log(GGML_LOG_LEVEL_WARN, "[wav2vec2] sched path failed (alloc or compute), using per-layer fallback\n");
    logits.clear();
    if (!layer_path(ctx, hidden, T, n_threads, logits, head_ms)) {
      logits.clear();
      return logits;
    }
  }
  // Counted from before the graph attempt, so after a fallback it includes the time that attempt
  // took.
  encoder_ms = static_cast<double>(ggml_time_us() - t0) / 1000.0;
  if (sw.bench) {
    const int layers = static_cast<int>(ctx->hp.num_hidden_layers);
    sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2: =========== performance report ===========\n");
    sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2:  audio         %7.2f s\n", n / 16000.0);
    sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2:  CNN extract   %7.1f ms\n", ms[0]);
    sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2:  feat proj     %7.1f ms\n", ms[1]);
    sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2:  pos conv      %7.1f ms\n", ms[2]);
    if (graph) {
      sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2:  encoder graph %7.1f ms  (%d layers, sched path)\n", encoder_ms,
                layers);
    } else {
      // head_ms is part of encoder_ms, so it is taken off here and not added again in the total.
      sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2:  transformer   %7.1f ms  (%d layers)\n", encoder_ms - head_ms, layers);
      sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2:  LN + LM head  %7.1f ms\n", head_ms);
    }
    sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2:  total        %7.1f ms\n", ms[0] + ms[1] + ms[2] + encoder_ms);
    sonus_log(GGML_LOG_LEVEL_INFO, "wav2vec2: ================================================\n");
  }
  return logits;
}
