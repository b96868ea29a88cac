#pragma once
// What a model family needs to run graphs: a main backend (the best device, or the CPU)
// and a CPU backend beside it, the weights loaded onto them (split by decoder layer when
// SONUS_N_GPU_LAYERS asks), a scheduler over both, and one compute-meta buffer that every
// graph is built in. Plus the key/value cache of the decoder-only language models.

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/gguf_loader.h"

struct core_runtime {
  const char* tag = "sonus";  // the family's log name
  int n_threads = 4;
  // Threads for a graph of matrix-vector products (a decode step): below 1, n_threads up to
  // core_step_threads_most. Such a graph is bound by memory bandwidth, which a few threads
  // fill; more only spin at the barriers between its many small operations.
  int step_threads = 0;
  ggml_backend_t main = nullptr;
  ggml_backend_t cpu = nullptr;
  sonus_tensor_map weights;
  ggml_backend_sched_t sched = nullptr;
  int graph_nodes = 0;
  std::unique_ptr<uint8_t[]> meta;  // graphs are built here; never needs zeroing
  size_t meta_size = 0;
  // Tests: when set to n, the n-th graph allocation of core_runtime_run from now fails as if
  // memory ran out (0: none).
  int failing_alloc = 0;
};

// The backends: ggml_backend_init_best when use_gpu (else, or when that gives none, the
// CPU) and a CPU backend of its own. n_threads below 1 means 4. With `cpu_main`, a main
// backend that would be a CPU is the CPU backend object itself, so main != cpu means a GPU
// (and nothing is ever split across two CPU backends).
bool core_runtime_start(core_runtime& rt, const char* tag, bool use_gpu, int n_threads, bool cpu_main = false);

// One CPU backend as both the main and the CPU backend, for families that run on the CPU
// only; its thread count is left to the run (n_threads is only kept). False after
// "tag: failed to init CPU backend".
bool core_runtime_start_cpu(core_runtime& rt, const char* tag, int n_threads);

// All tensors of the file. With SONUS_N_GPU_LAYERS=K, 0 <= K < n_layers and two distinct
// backends, "blk.N." tensors with N >= K go to the CPU backend and the line
// "tag: layer offload: gpu=[0,K), cpu=[K,n_layers) (SONUS_N_GPU_LAYERS=K)" is printed.
// `layer_prefix` (null: "blk.") names the decoder layers that may move.
bool core_runtime_load(core_runtime& rt, const char* path, int n_layers, const char* layer_prefix = nullptr);

// Whether layer counts from a file's keys can be real: no more layers of either stack than
// the file has tensors (looking up more would only waste). False after one line.
bool core_runtime_layers_fit(const core_runtime& rt, uint32_t audio_layers, uint32_t llm_layers);

// The start of a family's load: the file's keys through `read_keys` (false refuses them),
// the backends, every tensor (split as core_runtime_load does, by `llm_layers`), and the
// layer counts checked against the file. The counts are read after `read_keys` has run, so
// they may name the fields it fills. False after the failing step's lines.
bool core_runtime_open(core_runtime& rt, const char* tag, const char* path, bool use_gpu, int n_threads,
                       const std::function<bool(const gguf_context*)>& read_keys, const uint32_t& audio_layers,
                       const uint32_t& llm_layers);

// The scheduler over both backends and the compute-meta buffer for graphs of up to
// `graph_nodes` nodes.
bool core_runtime_make_sched(core_runtime& rt, int graph_nodes);

// A node budget for graphs of `n_layers` alike layers: the scheduler reserves memory in
// proportion to it, so a small model should not pay for the largest one.
int core_graph_budget(int64_t n_layers);

// Frees the scheduler, the weights, the main backend (unless it is the CPU backend) and
// the CPU backend, in that order.
void core_runtime_free(core_runtime& rt);

// The most threads a decode step uses by default: a step is bound by memory bandwidth,
// and each thread's reads in flight add to what the step draws, up to about this many
// threads of a desktop CPU; past them every further thread is one more to wait for at each
// of the step's barriers, and on a busy machine one thread that loses its time slice stalls
// the whole step. (Since the barriers sleep after a short spin, eight measured clearly
// faster than four: bench/qwen3_asr_peer_bench --step-sweep.)
constexpr int core_step_threads_most = 8;

// The threads `gf` runs on: step_threads (as above) when no product in it has more than a
// few columns, else n_threads.
int core_graph_threads(const core_runtime& rt, const ggml_cgraph* gf);

// The runtime of one decoding state over `shared`'s weights: backends of the same kinds,
// a scheduler and a compute-meta buffer of its own with the same node budget, and no
// weights, so graphs of several states run at once while the weights stay in one place.
// Freed with core_runtime_free, which leaves the weights to `shared`. False after a line.
// `graph_nodes` above 0 replaces the budget.
bool core_runtime_fork(core_runtime& rt, const core_runtime& shared, int graph_nodes = 0);

// Frees the compute buffers the scheduler grew for the graphs run so far (it keeps them
// for the largest otherwise): an idle decoding state then holds none, and the next call
// allocates what its own chunk needs. False after a line; the runtime has no scheduler then.
bool core_runtime_release_buffers(core_runtime& rt);

// Raises the node budget to `graph_nodes` when it is lower, remaking the scheduler and the
// compute-meta buffer (a graph whose node count follows the input, as blocks of queries do,
// may need more than the budget set at load). False after a line.
bool core_runtime_reserve_nodes(core_runtime& rt, int graph_nodes);

// The threads both CPU backends run graphs with (below 1: 1).
void core_runtime_set_threads(core_runtime& rt, int n_threads);

// Bytes of the weights the runtime holds, both parts of a split load.
size_t core_runtime_weight_bytes(const core_runtime& rt);

// One graph built over the runtime's compute-meta buffer; the context goes with it. Its
// size is at most the runtime's budget.
struct core_graph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* gf = nullptr;
  core_graph(core_runtime& rt, int nodes);
  ~core_graph();
  core_graph(const core_graph&) = delete;
  core_graph& operator=(const core_graph&) = delete;
};

// Tensors that outlive the graphs that read and write them (an encoder's state across its
// blocks of rows), in one buffer of a backend: make them in `ctx`, then allocate.
struct core_held_tensors {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  explicit core_held_tensors(int count);
  ~core_held_tensors();
  core_held_tensors(const core_held_tensors&) = delete;
  core_held_tensors& operator=(const core_held_tensors&) = delete;
  bool alloc(ggml_backend_t backend);  // false when there is no room
};
// The f32 values of a tensor of any buffer.
std::vector<float> core_tensor_values(ggml_tensor* t);

// n rows in blocks of `rows` from the first: a rest of `least` rows or more is a block of its
// own, a shorter one joins the block before it (so no block but a lone one is shorter than
// `least`, and none longer than rows + least - 1). Cut on such blocks, a product keeps the
// bits of one product over all rows where its paths keep them for pieces of `least` columns
// or more starting on multiples of `rows`.
struct core_row_blocks {
  int n = 0, rows = 1, count = 1;
  core_row_blocks(int n_rows, int block_rows, int least);
  int first(int b) const { return b * rows; }
  int end(int b) const { return b + 1 < count ? (b + 1) * rows : n; }
};

// One layer's keys and values of every row ([hd, n, heads] f32 each) in a buffer of the main
// backend, which the graphs of a pass in blocks write a block's rows into and read whole: the
// graphs hold no copy of them, so a pass holds them once.
struct core_rows_kv {
  core_held_tensors held{2};
  ggml_tensor *k = nullptr, *v = nullptr;
  // False after a line when the buffer cannot be had.
  bool alloc(const core_runtime& rt, int64_t hd, int64_t n, int64_t heads);
  // Copies of a block's [hd, rows, heads] keys and values into rows [first, first + rows), for gf.
  void store(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* keys, ggml_tensor* values, int64_t first) const;
};

// A named graph input of a × b elements (1-D when b is 1), and a named output added to gf.
ggml_tensor* core_graph_in(ggml_context* ctx, ggml_type type, const char* name, int64_t a, int64_t b = 1);
void core_graph_out(ggml_cgraph* gf, ggml_tensor* t, const std::string& name);

// A graph input (a tensor of the graph named `name`) and the bytes to upload into it.
struct core_graph_input {
  const char* name;
  const void* data;
  size_t bytes;
};

// Resets the scheduler, allocates the graph, uploads the inputs and computes. On failure
// one line: "tag: failed to alloc WHAT graph" or "tag: WHAT graph compute failed".
bool core_runtime_compute(core_runtime& rt, ggml_cgraph* gf, const std::vector<core_graph_input>& inputs,
                          const char* what);
// The same, telling the failing step apart (a bad input counts as an allocation failure).
enum class core_compute_status { ok, alloc_failed, compute_failed };
core_compute_status core_runtime_run(core_runtime& rt, ggml_cgraph* gf, const std::vector<core_graph_input>& inputs,
                                     const char* what);

// The first `count` floats of the output named `name` in a malloc'd array; null when the
// graph has no such tensor (after "tag: missing NAME tensor") or it is smaller.
float* core_runtime_output(const core_runtime& rt, ggml_cgraph* gf, const char* name, size_t count);
// The same floats as values: empty where there is no such output.
std::vector<float> core_runtime_output_values(const core_runtime& rt, ggml_cgraph* gf, const char* name,
                                              size_t count);

// The whole 2-D output named `name` (columns of rows) in a malloc'd array, its column count
// and width through the out-pointers (either may be null); null as above.
float* core_runtime_output_rows(const core_runtime& rt, ggml_cgraph* gf, const char* name, int* out_rows,
                                int* out_width);

// Keys and values of every decoder layer: head_dim × max_ctx × KV heads × layers each.
struct core_kv_cache {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor* k = nullptr;  // "kv_k"
  ggml_tensor* v = nullptr;  // "kv_v"
  int max_ctx = 0;
  int n_past = 0;  // positions filled: the steps that write the cache keep it
};

// Allocates a cache of the given element types on `backend`, its bytes cleared (a masked
// row still enters the products, and uninitialised bytes may read as NaN). A caller that
// only ever reads rows it has written passes cleared = false: the rows it never reaches
// then take no memory. False after a line; the cache is left empty.
bool core_kv_cache_alloc(core_kv_cache& kv, ggml_backend_t backend, const char* tag, ggml_type k_type, ggml_type v_type,
                         int head_dim, int max_ctx, int n_kv_heads, int n_layers, bool cleared = true);

// Allocates the cache once (later calls change nothing): element types from SONUS_KV_QUANT,
// SONUS_KV_QUANT_K and SONUS_KV_QUANT_V, on the main backend unless SONUS_KV_ON_CPU. With
// verbosity >= 1 prints its size.
// `cleared` as in core_kv_cache_alloc.
bool core_kv_cache_init(core_kv_cache& kv, const core_runtime& rt, int head_dim, int max_ctx, int n_kv_heads,
                        int n_layers, int verbosity, bool cleared = true);
// A cache that holds at least max_ctx positions: kept as it is when it does, else made anew
// (cleared; what the old one held is gone), on the CPU backend when `on_cpu` (a language
// model whose weights stay there) or as core_kv_cache_init places it. False after a line.
bool core_kv_cache_ensure(core_kv_cache& kv, const core_runtime& rt, bool on_cpu, int head_dim, int max_ctx,
                          int n_kv_heads, int n_layers, int verbosity);
// Bytes of one position of such a cache (keys and values of every layer and head).
size_t core_kv_cache_position_bytes(const core_runtime& rt, int head_dim, int n_kv_heads, int n_layers);
// Whether n_tokens more positions at n_past fit; else one line ("kv cache not initialized"
// or "kv overflow ...").
bool core_kv_cache_fits(const core_kv_cache& kv, const char* tag, int n_past, int n_tokens);
void core_kv_cache_free(core_kv_cache& kv);

// A host copy of the filled positions of both cache tensors (the first kv.n_past of every
// layer and head), for searches that branch from one decoder state: take it, put it back as
// often as needed (restoring n_past with it), free it once. Positions past n_past are never
// read before a step writes them, so a snapshot costs what the decoded prefix holds, not the
// whole cache.
void* core_kv_snapshot(const core_kv_cache& kv);
void core_kv_restore(core_kv_cache& kv, const void* snapshot);
void core_kv_snapshot_free(void* snapshot);
