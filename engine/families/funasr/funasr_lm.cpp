// funasr language model: the embedding lookup, the cache (grown, never shrunk), and the
// forward pass of the shared decoder, with its step cache: one graph for one token built
// and reserved once per cache size, attending over every cache position behind a mask, so
// a generated token costs no graph build, scheduling or allocation.

#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/core/sonus_log.h"
#include "engine/families/funasr/funasr_impl.h"

namespace {

std::vector<float> tensor_floats(ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

void print_layer_dump(const funasr_context* c, ggml_cgraph* gf, int n_tokens, int n_past) {
  sonus_log(GGML_LOG_LEVEL_INFO, "funasr_dump: ---- LLM layer stats (n_tokens=%d, n_past=%d, n_layers=%u) ----\n",
            n_tokens, n_past, c->hp.llm_n_layers);
  for (uint32_t l = 0; l < c->hp.llm_n_layers; ++l) {
    const std::string name = "llm_layer_" + std::to_string(l);
    ggml_tensor* t = ggml_graph_get_tensor(gf, name.c_str());
    if (t == nullptr) {
      sonus_log(GGML_LOG_LEVEL_INFO, "funasr_dump: %-28s [not found]\n", name.c_str());
      continue;
    }
    const std::vector<float> v = tensor_floats(t);
    const funasr_stats s = funasr_stats_of(v.data(), v.size());
    sonus_log(GGML_LOG_LEVEL_INFO, "%s nan=%d inf=%d %s\n", funasr_stats_head(name.c_str(), v.size(), s).c_str(), s.nan,
              s.inf, funasr_first8(v.data(), v.size()).c_str());
  }
  if (ggml_tensor* t = ggml_graph_get_tensor(gf, "llm_pre_lmhead")) {
    const std::vector<float> v = tensor_floats(t);
    const funasr_stats s = funasr_stats_of(v.data(), v.size());
    sonus_log(GGML_LOG_LEVEL_INFO, "%s nan=%d inf=%d\n", funasr_stats_head("llm_pre_lmhead", v.size(), s).c_str(),
              s.nan, s.inf);
  }
  sonus_log(GGML_LOG_LEVEL_INFO, "funasr_dump: ---- end LLM ----\n");
}

// Builds and reserves the one-token graph for the cache as it is; false (with the step
// cache released) when any part of it cannot be had.
bool step_setup(funasr_context* c) {
  funasr_step_cache& s = c->step;
  const auto nodes = static_cast<size_t>(c->rt.graph_nodes);
  s.meta_size = ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false);
  s.meta.reset(new uint8_t[s.meta_size]);
  s.ctx = ggml_init({s.meta_size, s.meta.get(), true});
  if (s.ctx == nullptr) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "funasr: failed to init step graph context\n");
    funasr_step_cache_free(s);
    return false;
  }
  s.gf = ggml_new_graph_custom(s.ctx, nodes, false);
  core_decoder_run run;
  run.n_kv = c->kv.max_ctx;
  run.rows_at_positions = true;
  core_decoder_build(s.ctx, s.gf, c->lm, c->kv, 1, 0, c->kv.max_ctx, &run);
  s.alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(c->rt.main));
  if (s.alloc == nullptr || !ggml_gallocr_reserve(s.alloc, s.gf)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "funasr: failed to reserve step gallocr\n");
    funasr_step_cache_free(s);
    return false;
  }
  return true;
}

enum class step_outcome { done, failed, not_run };

// One token through the prebuilt graph on the main backend. not_run: the computation
// itself failed (a backend that cannot reach weights the split load left on the CPU), and
// the normal form should take the step over.
step_outcome cached_step(funasr_context* c, const float* embeds, int n_past, std::vector<float>& logits) {
  funasr_step_cache& s = c->step;
  const int cols = c->kv.max_ctx;
  if (n_past < 0 || n_past >= cols) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "funasr: step at %d outside the cache of %d positions\n", n_past, cols);
    return step_outcome::failed;
  }
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(cols), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (int i = 0; i <= n_past; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  if (!ggml_gallocr_alloc_graph(s.alloc, s.gf)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "funasr: failed to alloc cached step graph\n");
    return step_outcome::failed;
  }
  const int32_t pos = n_past;
  ggml_backend_tensor_set(ggml_graph_get_tensor(s.gf, "inputs_embeds"), embeds, 0,
                          static_cast<size_t>(c->lm.d_model) * sizeof(float));
  ggml_backend_tensor_set(ggml_graph_get_tensor(s.gf, "positions"), &pos, 0, sizeof(pos));
  ggml_backend_tensor_set(ggml_graph_get_tensor(s.gf, "causal_mask"), mask.data(), 0,
                          mask.size() * sizeof(ggml_fp16_t));
  if (ggml_backend_is_cpu(c->rt.main)) ggml_backend_cpu_set_n_threads(c->rt.main, core_graph_threads(c->rt, s.gf));
  if (ggml_backend_graph_compute(c->rt.main, s.gf) != GGML_STATUS_SUCCESS) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "funasr: cached step graph compute failed\n");
    return step_outcome::not_run;
  }
  ggml_tensor* out = ggml_graph_get_tensor(s.gf, "logits");
  logits.resize(static_cast<size_t>(c->lm.n_vocab_out));
  ggml_backend_tensor_get(out, logits.data(), 0, logits.size() * sizeof(float));
  c->kv.n_past = n_past + 1;
  return step_outcome::done;
}

}  // namespace

void funasr_step_cache_free(funasr_step_cache& s) {
  if (s.alloc) ggml_gallocr_free(s.alloc);
  if (s.ctx) ggml_free(s.ctx);
  s.alloc = nullptr;
  s.ctx = nullptr;
  s.gf = nullptr;
  s.meta.reset();
  s.meta_size = 0;
}

std::vector<float> funasr_embed_tokens(funasr_context* c, const std::vector<int32_t>& ids) {
  if (c == nullptr || ids.empty()) return {};
  float* e = core_decoder_embed(c->rt, c->lm, ids.data(), static_cast<int>(ids.size()));
  if (e == nullptr) return {};
  std::vector<float> out(e, e + ids.size() * static_cast<size_t>(c->lm.d_model));
  std::free(e);
  return out;
}

bool funasr_kv_init(funasr_context* c, int n_ctx) {
  if (c == nullptr || n_ctx < 1) return false;
  if (c->kv.buffer != nullptr && c->kv.max_ctx >= n_ctx) return true;
  funasr_step_cache_free(c->step);  // its graph is built for one cache size
  const funasr_hparams& h = c->hp;
  return core_kv_cache_ensure(c->kv, c->rt, c->lm_on_cpu, static_cast<int>(h.llm_head_dim), n_ctx,
                              static_cast<int>(h.llm_n_kv_heads), static_cast<int>(h.llm_n_layers), 0);
}

std::vector<float> funasr_run_llm(funasr_context* c, const float* embeds, int n_tokens, int n_past) {
  if (c == nullptr || embeds == nullptr || n_tokens < 1) return {};
  if (c->step_cache && n_tokens == 1) {
    if (c->step.gf == nullptr && c->kv.buffer != nullptr && c->kv.max_ctx > 0) step_setup(c);
    if (c->step.gf == nullptr) {
      c->step_cache = false;  // for good: the normal form serves every later step
    } else {
      std::vector<float> logits;
      switch (cached_step(c, embeds, n_past, logits)) {
        case step_outcome::done:
          return logits;
        case step_outcome::failed:
          return {};
        case step_outcome::not_run:
          c->step_cache = false;
          funasr_step_cache_free(c->step);
          break;
      }
    }
  }
  const bool dump = c->dump_stages;
  // copies of every layer's output and of the state before the output product, and their
  // statistics after a prompt pass
  core_decoder_run run;
  if (dump) {
    run.on_layer = [](ggml_context* ctx, ggml_cgraph* gf, size_t layer, ggml_tensor* x) {
      core_graph_out(gf, ggml_cont(ctx, x), "llm_layer_" + std::to_string(layer));
    };
    run.on_final = [](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* y) {
      core_graph_out(gf, ggml_cont(ctx, y), "llm_pre_lmhead");
    };
    if (n_tokens >= 2)
      run.on_computed = [&](const core_runtime&, ggml_cgraph* gf) { print_layer_dump(c, gf, n_tokens, n_past); };
  }
  float* logits = core_decoder_step(c->rt, c->lm, c->kv, embeds, n_tokens, n_past, dump ? &run : nullptr);
  if (logits == nullptr) return {};
  std::vector<float> out(logits, logits + c->lm.n_vocab_out);
  std::free(logits);
  return out;
}
