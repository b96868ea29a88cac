/*
 * Starts ggml backends, loads weights onto them, builds and runs graphs over them, and keeps the
 * key/value cache that decoding reads and writes. A runtime is filled in order: backends, then
 * weights, then the scheduler, whose creation also makes the memory that core_graph builds in.
 * core_runtime_run allocates a graph, uploads its inputs by name and computes it; the
 * core_runtime_output functions then read results by name. Graphs of one runtime share that memory
 * and scheduler, so results must be read before the next graph is built or run. Held tensors and
 * the cache have buffers of their own and so outlive graphs.
 */
#include "engine/core/runtime.h"

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/core/attention.h"
#include "engine/core/sonus_log.h"

bool core_runtime_start(core_runtime& rt, const char* tag, bool use_gpu, int n_threads, bool cpu_main) {
  rt.tag = tag;
  rt.n_threads = n_threads < 1 ? 4 : n_threads;
  rt.main = use_gpu ? ggml_backend_init_best() : nullptr;
  // On a machine without a GPU, ggml_backend_init_best can itself return a CPU backend. It is
  // dropped here so that main can become an alias of rt.cpu below.
  if (cpu_main && rt.main != nullptr && ggml_backend_is_cpu(rt.main)) {
    ggml_backend_free(rt.main);
    rt.main = nullptr;
  }
  // Without cpu_main, a CPU main backend is a separate object from rt.cpu, so main != cpu does not
  // prove that there is a GPU.
  if (rt.main == nullptr && !cpu_main) rt.main = ggml_backend_cpu_init();
  rt.cpu = ggml_backend_cpu_init();
  if (rt.main == nullptr) rt.main = rt.cpu;
  // A backend that did start stays in rt after a failure, for core_runtime_free to release.
  if (rt.main == nullptr || rt.cpu == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "cannot start a backend");
    return false;
  }
  ggml_backend_cpu_set_n_threads(rt.cpu, rt.n_threads);
  if (ggml_backend_is_cpu(rt.main)) ggml_backend_cpu_set_n_threads(rt.main, rt.n_threads);
  return true;
}

bool core_runtime_start_cpu(core_runtime& rt, const char* tag, int n_threads) {
  rt.tag = tag;
  rt.n_threads = n_threads;
  // Both names hold one object; core_runtime_free compares them so that it is freed once.
  rt.cpu = rt.main = ggml_backend_cpu_init();
  if (rt.cpu != nullptr) return true;
  sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "failed to init CPU backend");
  return false;
}

bool core_runtime_load(core_runtime& rt, const char* path, int n_layers, const char* layer_prefix) {
  const char* env = std::getenv("SONUS_N_GPU_LAYERS");
  // Unset gives -1, which the range test below turns into an ordinary load onto main.
  const int32_t k = env ? std::atoi(env) : -1;
  // With 28 layers, K=20 keeps layers 0 to 19 on main and sends 20 to 27 to the CPU, and K=0 sends
  // all of them. K=28 or more leaves nothing to move, so it takes the unsplit path.
  if (rt.cpu != nullptr && rt.cpu != rt.main && k >= 0 && k < n_layers) {
    int32_t rule = k;
    core_gguf_prefix_layer prefixed{layer_prefix, k};
    const bool split =
        layer_prefix ? core_gguf_load_weights_split(path, rt.main, rt.cpu, core_gguf_prefix_layer_of, &prefixed, rt.tag,
                                                    rt.weights)
                     : core_gguf_load_weights_split(path, rt.main, rt.cpu, core_gguf_layer_of, &rule, rt.tag, rt.weights);
    if (!split) return false;
    sonus_log_from(GGML_LOG_LEVEL_INFO, rt.tag, "layer offload: gpu=[0,%d), cpu=[%d,%d) (SONUS_N_GPU_LAYERS=%d)", k, k, n_layers,
                    k);
    return true;
  }
  return core_gguf_load_weights(path, rt.main, rt.tag, rt.weights);
}

float* core_runtime_output_rows(const core_runtime& rt, ggml_cgraph* gf, const char* name, int* out_rows,
                                int* out_width) {
  const ggml_tensor* t = ggml_graph_get_tensor(gf, name);
  // ggml puts the row length in ne[0] and the number of rows in ne[1]. A missing tensor gives 0 by
  // 0 here and is left to core_runtime_output, which looks it up again, logs it and returns null;
  // the out-pointers are then not written.
  const int64_t rows = t ? t->ne[1] : 0, width = t ? t->ne[0] : 0;
  float* out = core_runtime_output(rt, gf, name, static_cast<size_t>(rows * width));
  if (out) {
    if (out_rows) *out_rows = static_cast<int>(rows);
    if (out_width) *out_width = static_cast<int>(width);
  }
  return out;
}

bool core_runtime_layers_fit(const core_runtime& rt, uint32_t audio_layers, uint32_t llm_layers) {
  const size_t n_tensors = rt.weights.tensors.size();
  if (llm_layers <= n_tensors && audio_layers <= n_tensors) return true;
  sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "layer counts (audio %u, llm %u) exceed the file's %zu tensors", audio_layers,
                 llm_layers, n_tensors);
  return false;
}

bool core_runtime_open(core_runtime& rt, const char* tag, const char* path, bool use_gpu, int n_threads,
                       const std::function<bool(const gguf_context*)>& read_keys, const uint32_t& audio_layers,
                       const uint32_t& llm_layers) {
  gguf_context* meta = path ? core_gguf_open_metadata(path) : nullptr;
  if (meta == nullptr) return false;
  const bool usable = read_keys(meta);
  // The metadata is gone from here on, so read_keys must copy whatever it wants to keep.
  core_gguf_free(meta);
  // The layer check comes last because it compares with the loaded tensors. A damaged count too
  // large for int usually turns negative in the cast, which rules out a split in
  // core_runtime_load, and the check then refuses it. Failures after the start leave backends in
  // rt, to be released with core_runtime_free.
  return usable && core_runtime_start(rt, tag, use_gpu, n_threads) &&
         core_runtime_load(rt, path, static_cast<int>(llm_layers)) &&
         core_runtime_layers_fit(rt, audio_layers, llm_layers);
}

// Overwrites rt.sched without freeing it, so a caller that already has a scheduler frees it first.
// It also replaces rt.meta, so no core_graph may be in use across a call.
bool core_runtime_make_sched(core_runtime& rt, int graph_nodes) {
  // Order is priority: the scheduler prefers earlier backends and expects a CPU backend last. When
  // both names hold one object, it is listed once.
  ggml_backend_t backends[2] = {rt.main, rt.cpu};
  const int n = rt.cpu != nullptr && rt.cpu != rt.main ? 2 : 1;
  rt.sched = ggml_backend_sched_new(backends, nullptr, n, static_cast<size_t>(graph_nodes), false, false);
  if (rt.sched == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "cannot create the scheduler");
    return false;
  }
  rt.graph_nodes = graph_nodes;
  // Room for tensor headers and the graph's own tables only; tensor data lives in backend buffers,
  // since core_graph creates its context with no_alloc.
  rt.meta_size = ggml_tensor_overhead() * static_cast<size_t>(graph_nodes) +
                 ggml_graph_overhead_custom(static_cast<size_t>(graph_nodes), false);
  rt.meta.reset(new uint8_t[rt.meta_size]);
  return true;
}

void core_runtime_free(core_runtime& rt) {
  // The scheduler and the weight buffers belong to the backends, so they go while those still
  // exist.
  if (rt.sched) ggml_backend_sched_free(rt.sched);
  rt.sched = nullptr;
  core_gguf_release_buffers(rt.weights);
  if (rt.main && rt.main != rt.cpu) ggml_backend_free(rt.main);
  if (rt.cpu) ggml_backend_free(rt.cpu);
  rt.cpu = rt.main = nullptr;
}

// Expects rt without backends or a scheduler, since their pointers are overwritten. `shared` must
// outlive the fork while its graphs use the shared weights.
bool core_runtime_fork(core_runtime& rt, const core_runtime& shared, int graph_nodes) {
  rt.tag = shared.tag;
  rt.n_threads = shared.n_threads;
  rt.step_threads = shared.step_threads;
  if (shared.cpu != nullptr) rt.cpu = ggml_backend_cpu_init();
  if (shared.main != nullptr && shared.main == shared.cpu) {
    rt.main = rt.cpu;  // the CPU backend serves as the main one, as in `shared`
  } else if (shared.main != nullptr && !ggml_backend_is_cpu(shared.main)) {
    // A new backend on the same device can work directly on weights that `shared` placed there, so
    // nothing is copied.
    rt.main = ggml_backend_dev_init(ggml_backend_get_device(shared.main), nullptr);
  } else {
    // Reached when main in `shared` is a CPU backend separate from its cpu, or is null.
    rt.main = ggml_backend_cpu_init();
  }
  if (rt.main == nullptr || (shared.cpu != nullptr && rt.cpu == nullptr)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "cannot start a backend");
    return false;
  }
  core_runtime_set_threads(rt, rt.n_threads);
  return core_runtime_make_sched(rt, graph_nodes > 0 ? graph_nodes : shared.graph_nodes);
}

bool core_runtime_release_buffers(core_runtime& rt) {
  if (rt.sched == nullptr) return false;
  ggml_backend_sched_free(rt.sched);
  rt.sched = nullptr;
  // The node budget is unchanged, so graphs that fitted before still fit.
  return core_runtime_make_sched(rt, rt.graph_nodes);
}

bool core_runtime_reserve_nodes(core_runtime& rt, int graph_nodes) {
  // A runtime without a scheduler is never taken as sufficient, so this call also restores one
  // after a failed remake, with the larger of the two budgets.
  if (rt.sched != nullptr && graph_nodes <= rt.graph_nodes) return true;
  if (rt.sched) ggml_backend_sched_free(rt.sched);
  rt.sched = nullptr;
  return core_runtime_make_sched(rt, std::max(graph_nodes, rt.graph_nodes));
}

void core_runtime_set_threads(core_runtime& rt, int n_threads) {
  // The stored value is what lasts: core_runtime_run sets the backends' thread counts again for
  // each graph, deriving them from rt.n_threads.
  rt.n_threads = std::max(1, n_threads);
  for (ggml_backend_t b : {rt.main, rt.cpu})
    if (b != nullptr && ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, rt.n_threads);
}

size_t core_runtime_weight_bytes(const core_runtime& rt) {
  size_t bytes = 0;
  for (ggml_backend_buffer_t b : {rt.weights.buffer, rt.weights.buffer_cpu})
    if (b != nullptr) bytes += ggml_backend_buffer_get_size(b);
  return bytes;
}

int core_graph_budget(int64_t n_layers) {
  // a layer takes about forty nodes and a dozen weights, the ends under a hundred: the
  // budget leaves room for half as much again
  constexpr int64_t kFixed = 256, kPerLayer = 96, kMost = 16384;
  // 28 layers give 256 + 96 * 28 = 2944 nodes. The ceiling is reached at 168 layers (256 + 16128 =
  // 16384), and a negative count gives 256.
  return static_cast<int>(std::clamp<int64_t>(kFixed + kPerLayer * std::max<int64_t>(n_layers, 0), kFixed, kMost));
}

// Needs core_runtime_make_sched first, for the memory and the budget. The memory stays owned by
// rt, so ggml_free in the destructor does not release it, and a second core_graph built while this
// one is in use would overwrite it.
core_graph::core_graph(core_runtime& rt, int nodes) {
  ggml_init_params ip{rt.meta_size, rt.meta.get(), true};
  ctx = ggml_init(ip);
  // Capped because rt.meta was sized for rt.graph_nodes; a graph that needs more has to go through
  // core_runtime_reserve_nodes first.
  gf = ggml_new_graph_custom(ctx, static_cast<size_t>(std::min(nodes, rt.graph_nodes)), false);
}

core_graph::~core_graph() { ggml_free(ctx); }

core_held_tensors::core_held_tensors(int count) {
  // Holds exactly `count` tensor headers, and a view made in this context takes one too.
  ctx = ggml_init({static_cast<size_t>(count) * ggml_tensor_overhead(), nullptr, true});
}

core_held_tensors::~core_held_tensors() {
  if (buffer) ggml_backend_buffer_free(buffer);
  if (ctx) ggml_free(ctx);
}

bool core_held_tensors::alloc(ggml_backend_t backend) {
  // A repeated call reports the earlier result and allocates nothing, so make every tensor in ctx
  // before the first successful call.
  if (ctx == nullptr || buffer != nullptr) return buffer != nullptr;
  buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  return buffer != nullptr;
}

std::vector<float> core_tensor_values(ggml_tensor* t) {
  // t must be f32, as the type is not checked and the bytes are copied without conversion.
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

core_row_blocks::core_row_blocks(int n_rows, int block_rows, int least)
    : n(std::max(0, n_rows)), rows(std::max(1, block_rows)) {
  // 1000 rows in blocks of 300 leave a rest of 100. With least = 50 that makes a fourth block,
  // [900, 1000); with least = 200 there are three, and end() stretches the last to [600, 1000).
  // Raising least to 1 keeps a rest of 0 from adding an empty block, while no rows at all still
  // give one block, [0, 0).
  count = std::max(1, n / rows + (n % rows >= std::max(1, least) ? 1 : 0));
}

bool core_rows_kv::alloc(const core_runtime& rt, int64_t hd, int64_t n, int64_t heads) {
  // The tensors are made once, so a later call keeps the shape of the first whatever its
  // arguments.
  if (held.ctx != nullptr && k == nullptr) {
    k = ggml_new_tensor_3d(held.ctx, GGML_TYPE_F32, hd, n, heads);
    v = ggml_new_tensor_3d(held.ctx, GGML_TYPE_F32, hd, n, heads);
  }
  if (k != nullptr && held.alloc(rt.main)) return true;
  sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "cannot hold the keys and values of %lld rows", static_cast<long long>(n));
  return false;
}

void core_rows_kv::store(ggml_context* c, ggml_cgraph* gf, ggml_tensor* keys, ggml_tensor* values,
                         int64_t first) const {
  for (auto [from, to] : {std::pair{keys, k}, std::pair{values, v}}) {
    // The view has the block's row count but the strides of the full tensor, so each head's rows
    // land in that head's part. With hd = 64 a row is 256 bytes, so first = 300 starts at byte
    // 76800. The block must end within the n rows given to alloc.
    ggml_tensor* rows = ggml_view_3d(c, to, to->ne[0], from->ne[1], to->ne[2], to->nb[1], to->nb[2],
                                     static_cast<size_t>(first) * to->nb[1]);
    // No later node takes the copy as its source, so it must be added to gf explicitly. Call store
    // before adding nodes that read k or v, because only their order in the graph puts the write
    // first.
    ggml_build_forward_expand(gf, ggml_cpy(c, from, rows));
  }
}

int core_graph_threads(const core_runtime& rt, const ggml_cgraph* gf) {
  constexpr int64_t kStepColumns = 4;  // a few beams or speculative rows still read like one
  int64_t columns = 0;
  auto* g = const_cast<ggml_cgraph*>(gf);
  // Stops at the first product that is wide enough, as the answer can no longer change.
  for (int i = 0; i < ggml_graph_n_nodes(g) && columns <= kStepColumns; ++i) {
    const ggml_tensor* t = ggml_graph_node(g, i);
    // In a plain product, src[1]->ne[1] is the number of columns multiplied: 1 for a single-token
    // step, 200 for a prompt of 200 tokens.
    if (t->op == GGML_OP_MUL_MAT || t->op == GGML_OP_MUL_MAT_ID) columns = std::max(columns, t->src[1]->ne[1]);
    // Flash attention takes the queries as src[0], with one column for each query position.
    if (t->op == GGML_OP_FLASH_ATTN_EXT) columns = std::max(columns, t->src[0]->ne[1]);
  }
  if (columns > kStepColumns) return rt.n_threads;
  // With n_threads = 16, an unset step_threads gives 8 and step_threads = 12 gives 12; n_threads
  // is the limit either way. A graph without products also ends up here.
  return std::min(rt.n_threads, rt.step_threads > 0 ? rt.step_threads : core_step_threads_most);
}

core_compute_status core_runtime_run(core_runtime& rt, ggml_cgraph* gf, const std::vector<core_graph_input>& inputs,
                                     const char* what) {
  if (rt.sched == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "no scheduler for the %s graph", what);
    return core_compute_status::alloc_failed;
  }
  const int threads = core_graph_threads(rt, gf);
  for (ggml_backend_t b : {rt.main, rt.cpu})
    if (b != nullptr && ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, threads);
  // Drops the previous graph's allocation, after which its tensors can no longer be read.
  ggml_backend_sched_reset(rt.sched);
  // Set to 2, the counter lets this run pass at 1 and refuses the next at 0. At 0 it is not
  // decremented, so later runs are unaffected.
  const bool refused = rt.failing_alloc > 0 && --rt.failing_alloc == 0;
  // Tensors have no memory until this succeeds, which is why the inputs are uploaded after it.
  if (refused || !ggml_backend_sched_alloc_graph(rt.sched, gf)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "failed to alloc %s graph", what);
    return core_compute_status::alloc_failed;
  }
  for (const core_graph_input& in : inputs) {
    ggml_tensor* t = ggml_graph_get_tensor(gf, in.name);
    // The size must match exactly. An input that no node of the graph uses is not found by name,
    // and so fails here too.
    if (t == nullptr || ggml_nbytes(t) != in.bytes) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "%s graph input '%s' does not match", what, in.name);
      return core_compute_status::alloc_failed;
    }
    ggml_backend_tensor_set(t, in.data, 0, in.bytes);
  }
  if (ggml_backend_sched_graph_compute(rt.sched, gf) != GGML_STATUS_SUCCESS) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "%s graph compute failed", what);
    return core_compute_status::compute_failed;
  }
  return core_compute_status::ok;
}

bool core_runtime_compute(core_runtime& rt, ggml_cgraph* gf, const std::vector<core_graph_input>& inputs,
                          const char* what) {
  return core_runtime_run(rt, gf, inputs, what) == core_compute_status::ok;
}

float* core_runtime_output(const core_runtime& rt, ggml_cgraph* gf, const char* name, size_t count) {
  ggml_tensor* t = ggml_graph_get_tensor(gf, name);
  // A tensor larger than `count` is accepted, and only its start is copied.
  if (t == nullptr || t->type != GGML_TYPE_F32 || static_cast<size_t>(ggml_nelements(t)) < count) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, rt.tag, "missing %s tensor", name);
    return nullptr;
  }
  // The caller releases the array with free. If malloc fails, the result is null without a log
  // line.
  auto* out = static_cast<float*>(std::malloc(count * sizeof(float)));
  if (out) ggml_backend_tensor_get(t, out, 0, count * sizeof(float));
  return out;
}

std::vector<float> core_runtime_output_values(const core_runtime& rt, ggml_cgraph* gf, const char* name,
                                              size_t count) {
  float* p = core_runtime_output(rt, gf, name, count);
  if (p == nullptr) return {};
  std::vector<float> values(p, p + count);
  std::free(p);
  return values;
}

namespace {

// A quantised row holds whole blocks, so a head narrower than (or not a multiple of) a
// block is stored as f16, after a line when `warn`.
void kv_types_fit(const char* tag, int head_dim, bool warn, ggml_type* k_type, ggml_type* v_type) {
  for (ggml_type* t : {k_type, v_type}) {
    const int64_t block = ggml_blck_size(*t);
    // Keys and values are judged separately. Q8_0 has blocks of 32 values, so a head of 128 keeps
    // it, while a head of 80 leaves a remainder of 16 and becomes f16. Plain float types have a
    // block of 1 and always fit.
    if (block > 0 && head_dim % block == 0) continue;
    if (warn) {
      sonus_log_from(GGML_LOG_LEVEL_WARN, tag, "kv cache type %s needs head_dim (%d) in multiples of %lld, using f16",
                     ggml_type_name(*t), head_dim, static_cast<long long>(block));
    }
    *t = GGML_TYPE_F16;
  }
}

// The cache's element types from the environment, as they fit `head_dim`.
void kv_types_for(const char* tag, int head_dim, ggml_type* k_type, ggml_type* v_type) {
  core_kv_cache_types(tag, k_type, v_type);
  // No warning here, because this only serves the size estimate; core_kv_cache_alloc warns when a
  // cache is really made.
  kv_types_fit(tag, head_dim, false, k_type, v_type);
}

}  // namespace

bool core_kv_cache_alloc(core_kv_cache& kv, ggml_backend_t backend, const char* tag, ggml_type k_type, ggml_type v_type,
                         int head_dim, int max_ctx, int n_kv_heads, int n_layers, bool cleared) {
  // every family's cache comes through here, whatever chose its types
  kv_types_fit(tag, head_dim, true, &k_type, &v_type);
  ggml_init_params ip{4 * ggml_tensor_overhead() + 1024, nullptr, true};
  // kv must be empty on entry: its old context and buffer would be overwritten, not freed.
  kv.ctx = ggml_init(ip);
  if (kv.ctx == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "failed to allocate kv context");
    return false;
  }
  // Positions are the second dimension, so the first n positions of one head lie in one unbroken
  // run. The snapshot functions depend on this.
  kv.k = ggml_new_tensor_4d(kv.ctx, k_type, head_dim, max_ctx, n_kv_heads, n_layers);
  kv.v = ggml_new_tensor_4d(kv.ctx, v_type, head_dim, max_ctx, n_kv_heads, n_layers);
  ggml_set_name(kv.k, "kv_k");
  ggml_set_name(kv.v, "kv_v");
  if (ggml_nbytes(kv.k) + ggml_nbytes(kv.v) == 0) {
    // a cache of no layers (or heads): ggml allocates nothing for it, so an empty buffer
    // holds both tensors
    kv.buffer = ggml_backend_alloc_buffer(backend, 0);
    if (kv.buffer != nullptr) {
      ggml_backend_tensor_alloc(kv.buffer, kv.k, ggml_backend_buffer_get_base(kv.buffer));
      ggml_backend_tensor_alloc(kv.buffer, kv.v, ggml_backend_buffer_get_base(kv.buffer));
    }
  } else {
    kv.buffer = ggml_backend_alloc_ctx_tensors(kv.ctx, backend);
  }
  if (kv.buffer == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "failed to allocate kv buffer");
    // Also frees the context and clears the tensor pointers, so a later attempt starts from an
    // empty cache.
    core_kv_cache_free(kv);
    return false;
  }
  if (cleared) ggml_backend_buffer_clear(kv.buffer, 0);
  kv.max_ctx = max_ctx;
  kv.n_past = 0;
  return true;
}

size_t core_kv_cache_position_bytes(const core_runtime& rt, int head_dim, int n_kv_heads, int n_layers) {
  ggml_type k_type, v_type;
  kv_types_for(rt.tag, head_dim, &k_type, &v_type);
  // Negative counts become 0 before the cast, which would otherwise turn them into huge sizes.
  const size_t heads = static_cast<size_t>(std::max(n_kv_heads, 0)) * static_cast<size_t>(std::max(n_layers, 0));
  // With f16 for both, head_dim 128, 8 heads and 28 layers, this is (256 + 256) * 224 = 114688
  // bytes, or 112 KiB a position.
  return (ggml_row_size(k_type, head_dim) + ggml_row_size(v_type, head_dim)) * heads;
}

namespace {

bool kv_cache_make(core_kv_cache& kv, const core_runtime& rt, bool on_cpu, int head_dim, int max_ctx, int n_kv_heads,
                   int n_layers, int verbosity, bool cleared) {
  ggml_type k_type, v_type;
  core_kv_cache_types(rt.tag, &k_type, &v_type);  // the allocation fits them to the head, with its line
  ggml_backend_t backend = rt.main;
  // Either the caller or the environment can ask for the CPU; without a CPU backend the cache goes
  // on main instead of failing.
  if (on_cpu || core_kv_on_cpu()) {
    if (rt.cpu != nullptr) {
      backend = rt.cpu;
    } else {
      sonus_log_from(GGML_LOG_LEVEL_WARN, rt.tag, "SONUS_KV_ON_CPU=%s requested but no CPU backend available, falling back to GPU",
                      std::getenv("SONUS_KV_ON_CPU"));
    }
  }
  if (!core_kv_cache_alloc(kv, backend, rt.tag, k_type, v_type, head_dim, max_ctx, n_kv_heads, n_layers, cleared))
    return false;
  if (verbosity >= 1) {
    const size_t bytes = ggml_nbytes(kv.k) + ggml_nbytes(kv.v);
    sonus_log_from(GGML_LOG_LEVEL_INFO, rt.tag, "kv cache %d MiB (head_dim=%d max_ctx=%d n_kv=%d n_layers=%d)",
                    static_cast<int>(bytes >> 20), head_dim, max_ctx, n_kv_heads, n_layers);
  }
  return true;
}

}  // namespace

bool core_kv_cache_init(core_kv_cache& kv, const core_runtime& rt, int head_dim, int max_ctx, int n_kv_heads,
                        int n_layers, int verbosity, bool cleared) {
  if (max_ctx < 1) return false;
  // The size is not compared: a smaller existing cache is kept, where core_kv_cache_ensure would
  // replace it.
  if (kv.buffer != nullptr) return true;
  return kv_cache_make(kv, rt, false, head_dim, max_ctx, n_kv_heads, n_layers, verbosity, cleared);
}

bool core_kv_cache_ensure(core_kv_cache& kv, const core_runtime& rt, bool on_cpu, int head_dim, int max_ctx,
                          int n_kv_heads, int n_layers, int verbosity) {
  if (max_ctx < 1) return false;
  if (kv.buffer != nullptr && kv.max_ctx >= max_ctx) return true;
  // Freed before the new one is made, so the two never take up memory together. If the allocation
  // then fails, the old contents are lost as well.
  core_kv_cache_free(kv);
  return kv_cache_make(kv, rt, on_cpu, head_dim, max_ctx, n_kv_heads, n_layers, verbosity, true);
}

bool core_kv_cache_fits(const core_kv_cache& kv, const char* tag, int n_past, int n_tokens) {
  if (kv.buffer == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "kv cache not initialized — call %s_kv_init first", tag);
    return false;
  }
  // Added in 64 bits so that a large n_past cannot wrap round and pass. With max_ctx = 4096 and
  // n_past = 4000, 96 tokens fit and 97 do not.
  if (n_past < 0 || static_cast<int64_t>(n_past) + n_tokens > kv.max_ctx) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "kv overflow (n_past=%d + n_tokens=%d > max_ctx=%d)", n_past, n_tokens, kv.max_ctx);
    return false;
  }
  return true;
}

void core_kv_cache_free(core_kv_cache& kv) {
  if (kv.buffer) ggml_backend_buffer_free(kv.buffer);
  if (kv.ctx) ggml_free(kv.ctx);
  // Back to defaults, so freeing twice is harmless and core_kv_cache_init will allocate again.
  kv = core_kv_cache{};
}

namespace {
// Raw bytes in the cache's element types, with no record of type or shape.
struct kv_snapshot {
  int n_past = 0;
  std::vector<uint8_t> k, v;
};

// Calls f(offset in the tensor, offset in the copy, bytes) for the first n positions of
// every layer and head: one run of rows each.
template <class F>
void for_filled_rows(const ggml_tensor* t, int n, F f) {
  // With rows of 256 bytes, max_ctx = 4096 and n = 100, a run is 25600 bytes. Slab 3 is read at 3
  // * 1048576 = 3145728 in the tensor and sits at 76800 in the copy, which has no gaps for
  // unfilled positions. Stepping by nb[2] across layers works because the layers follow each other
  // without padding.
  const size_t run = static_cast<size_t>(n) * t->nb[1];
  const int64_t slabs = t->ne[2] * t->ne[3];
  for (int64_t s = 0; s < slabs; ++s) f(static_cast<size_t>(s) * t->nb[2], static_cast<size_t>(s) * run, run);
}
}  // namespace

void* core_kv_snapshot(const core_kv_cache& kv) {
  auto* s = new kv_snapshot;
  // n_past is set by the code that runs the steps; clamping keeps the copy within the tensor.
  s->n_past = std::clamp(kv.n_past, 0, kv.max_ctx);
  for (const auto& pair : {std::pair{kv.k, &s->k}, std::pair{kv.v, &s->v}}) {
    ggml_tensor* t = pair.first;
    std::vector<uint8_t>* bytes = pair.second;
    bytes->resize(static_cast<size_t>(s->n_past) * t->nb[1] * static_cast<size_t>(t->ne[2] * t->ne[3]));
    for_filled_rows(t, s->n_past, [&](size_t at, size_t to, size_t n) {
      ggml_backend_tensor_get(t, bytes->data() + to, at, n);
    });
  }
  return s;
}

// The cache must have the element types, head size, heads and layers of the one copied, and room
// for the saved positions. Its max_ctx may differ, as offsets in the tensor come from its own
// strides. Rows past the saved n_past keep their present bytes.
void core_kv_restore(core_kv_cache& kv, const void* snapshot) {
  const auto* s = static_cast<const kv_snapshot*>(snapshot);
  for (const auto& pair : {std::pair{kv.k, &s->k}, std::pair{kv.v, &s->v}}) {
    ggml_tensor* t = pair.first;
    const std::vector<uint8_t>* bytes = pair.second;
    for_filled_rows(t, s->n_past, [&](size_t at, size_t from, size_t n) {
      ggml_backend_tensor_set(t, bytes->data() + from, at, n);
    });
  }
  kv.n_past = s->n_past;
}

// The cast back is needed for the vectors' destructors to run.
void core_kv_snapshot_free(void* snapshot) { delete static_cast<kv_snapshot*>(snapshot); }

ggml_tensor* core_graph_in(ggml_context* ctx, ggml_type type, const char* name, int64_t a, int64_t b) {
  ggml_tensor* t = b == 1 ? ggml_new_tensor_1d(ctx, type, a) : ggml_new_tensor_2d(ctx, type, a, b);
  ggml_set_name(t, name);
  // Marks the tensor so that the allocator gives inputs addresses that do not overlap. The name is
  // what core_runtime_run matches against core_graph_input.
  ggml_set_input(t);
  return t;
}

void core_graph_out(ggml_cgraph* gf, ggml_tensor* t, const std::string& name) {
  ggml_set_name(t, name.c_str());
  // Without this mark the allocator may reuse the tensor's memory for later nodes, and a read
  // after the run would find other data.
  ggml_set_output(t);
  ggml_build_forward_expand(gf, t);
}
