// The decoding state of a model: compute backends, the three key-value stores, the token
// batch, the graph schedulers with worst-case compute buffers, and the alignment-head masks.

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <climits>
#include <cstring>
#include <new>

#include "engine/core/sonus_log.h"
#include "engine/core/sonus_tables.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

// Rounds up to a multiple of 256: 448 becomes 512 and 1500 becomes 1536.
int pad256(int n) { return GGML_PAD(n, 256); }

double store_mb(const whisper_kv_store& s) { return (ggml_nbytes(s.cache.k) + ggml_nbytes(s.cache.v)) / 1e6; }

}  // namespace

// Returns the backends by priority: the chosen GPU, then accelerators, then the CPU, which the
// ggml scheduler requires to be last. Callers place their stores on entry 0, so the order decides
// where the memory goes. The caller owns the backends and must free them; if the CPU backend
// fails, those already made are freed here and the list comes back empty.
std::vector<ggml_backend_t> whisper_backend_init(const whisper_context_options& params) {
  sonus_log_route_ggml();
  std::vector<ggml_backend_t> result;
  ggml_backend_dev_t chosen = nullptr;
  if (params.use_gpu && ggml_backend_dev_count() > 0) {
    int cnt = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      ggml_backend_dev_t dev = ggml_backend_dev_get(i);
      sonus_log(GGML_LOG_LEVEL_INFO, "%s: device %zu: %s (type: %d)\n", "whisper_backend_init_gpu", i,
                ggml_backend_dev_name(dev), static_cast<int>(ggml_backend_dev_type(dev)));
      const auto type = ggml_backend_dev_type(dev);
      if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
      sonus_log(GGML_LOG_LEVEL_INFO, "%s: found GPU device %zu: %s (type: %d, cnt: %d)\n", "whisper_backend_init_gpu",
                i, ggml_backend_dev_name(dev), static_cast<int>(type), cnt);
      // gpu_device counts GPUs, not devices: with a CPU and two GPUs registered in that order,
      // gpu_device 1 picks device 2. Integrated and discrete GPUs share the numbering. An index
      // past the last GPU leaves chosen null, and the run falls back to the backends below.
      if (cnt == params.gpu_device) chosen = dev;
      if (++cnt > params.gpu_device) break;
    }
  }
  if (chosen) {
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: using %s backend\n", "whisper_backend_init_gpu", ggml_backend_dev_name(chosen));
    // A GPU that does not start is logged and passed over, so it costs speed but does not make the
    // whole call fail.
    if (ggml_backend_t b = ggml_backend_dev_init(chosen, nullptr)) {
      result.push_back(b);
    } else {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to initialize %s backend\n", "whisper_backend_init_gpu",
                ggml_backend_dev_name(chosen));
    }
  } else {
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: no GPU found\n", "whisper_backend_init_gpu");
  }
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: using %s backend\n", "whisper_backend_init", ggml_backend_dev_name(dev));
    if (ggml_backend_t b = ggml_backend_dev_init(dev, nullptr)) {
      result.push_back(b);
    } else {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to initialize %s backend\n", "whisper_backend_init",
                ggml_backend_dev_name(dev));
    }
  }
  // Without a CPU backend the list is returned without it and the state fails to build.
  if (ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)) {
    result.push_back(cpu);
  } else {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to initialize CPU backend\n", "whisper_backend_init");
    for (auto* b : result) ggml_backend_free(b);
    result.clear();
  }
  return result;
}

// Allocates the key and value tensors and one slot per cell to record who uses it. On failure the
// store is already released here, so callers just report the error.
bool whisper_kv_cache_init(whisper_kv_store& store, ggml_backend_t backend, ggml_type type, int head_dim,
                           int n_heads, int layers, int size) {
  // Left uncleared: a graph reads only rows below the highest one placed since the store was
  // last emptied, and those were all written since, so the rows a run never reaches stay
  // untouched and take no memory.
  if (!core_kv_cache_alloc(store.cache, backend, "whisper_kv_cache_init", type, type, head_dim, size, n_heads, layers,
                           false)) {
    whisper_kv_cache_free(store);
    return false;
  }
  store.head = 0;
  store.size = static_cast<uint32_t>(size);
  store.slots.assign(static_cast<size_t>(size), whisper_kv_slot{});
  return true;
}

// Resets the counts along with the buffer: a released store has size 0, so
// whisper_kv_cache_find_slot turns down any batch with tokens instead of indexing missing slots.
void whisper_kv_cache_free(whisper_kv_store& store) {
  core_kv_cache_free(store.cache);
  store.head = store.size = store.n = 0;
  store.slots.clear();
}

// Claims n_tokens consecutive free cells, searching from head and wrapping at the end; a cell is
// free while its pos is negative. On success head is the first claimed cell and the tokens lie
// behind it in batch order. On failure no cell is claimed, though head may have moved.
bool whisper_kv_cache_find_slot(whisper_kv_store& store, const whisper_token_batch& batch) {
  const uint32_t n_ctx = store.size;
  const uint32_t n_tokens = static_cast<uint32_t>(batch.n_tokens);
  if (n_tokens > n_ctx) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: n_tokens=%d > n_ctx=%d\n", "whisper_kv_cache_find_slot", batch.n_tokens,
              static_cast<int>(n_ctx));
    return false;
  }
  uint32_t n_tested = 0;
  while (true) {
    // A run of cells may not cross the end of the store. With 10 cells, head 8 and 4 tokens, the
    // last 2 cells count as tested and the search goes on from cell 0.
    if (store.head + n_tokens > n_ctx) {
      n_tested += n_ctx - store.head;
      store.head = 0;
      continue;
    }
    bool found = true;
    for (uint32_t i = 0; i < n_tokens; ++i) {
      // An occupied cell rules out each start up to and including it, so head jumps right behind
      // it instead of advancing by one.
      if (store.slots[store.head + i].pos >= 0) {
        found = false;
        store.head += i + 1;
        n_tested += i + 1;
        break;
      }
    }
    if (found) break;
    // Ends the search once as many cells were passed as the store has; without it a full store
    // would loop forever.
    if (n_tested >= n_ctx) return false;
  }
  for (uint32_t i = 0; i < n_tokens; ++i) {
    auto& slot = store.slots[store.head + i];
    slot.pos = batch.pos[i];
    // Sequence ids are added to the set, not assigned. That works because whisper_kv_store_clear
    // and whisper_kv_store_remove leave the set empty whenever they mark a cell free.
    for (int32_t j = 0; j < batch.n_seq_id[i]; ++j) slot.seq_ids.insert(batch.seq_id[i][j]);
  }
  return true;
}

// Resets the bookkeeping alone and leaves the tensor data in place, so emptying a store is cheap;
// the old rows are overwritten as cells are claimed again.
void whisper_kv_store_clear(whisper_kv_store& store) {
  for (auto& s : store.slots) {
    s.pos = -1;
    s.seq_ids.clear();
  }
  store.head = 0;
}

// Takes seq_id out of the cells with positions from p0 up to but not including p1. A negative
// seq_id means all sequences, a negative p0 the start and a negative p1 no upper end. A cell
// shared by sequences 0 and 1 stays in use after 1 is removed and becomes free when 0 goes as
// well.
void whisper_kv_store_remove(whisper_kv_store& store, int32_t seq_id, int32_t p0, int32_t p1) {
  uint32_t new_head = store.size;
  if (p0 < 0) p0 = 0;
  if (p1 < 0) p1 = INT32_MAX;
  for (uint32_t i = 0; i < store.size; ++i) {
    auto& s = store.slots[i];
    // Free cells have position -1 and p0 is at least 0 by now, so this test skips them too.
    if (s.pos < p0 || s.pos >= p1) continue;
    if (seq_id < 0) {
      s.seq_ids.clear();
    } else if (s.seq_ids.count(seq_id)) {
      s.seq_ids.erase(seq_id);
    } else {
      continue;
    }
    if (s.seq_ids.empty()) {
      s.pos = -1;
      if (new_head == store.size) new_head = i;
    }
  }
  // Moves head to the lowest cell freed, so the next search fills that gap first. If no cell
  // became free, head stays where it was.
  if (new_head != store.size) store.head = new_head;
}

// Copies no tensor data: dst becomes a further owner of the cells src holds in the range, and both
// sequences then use the same keys and values. Resetting head makes the next search start at the
// first cell.
void whisper_kv_store_copy(whisper_kv_store& store, int32_t src, int32_t dst, int32_t p0, int32_t p1) {
  if (p0 < 0) p0 = 0;
  if (p1 < 0) p1 = INT32_MAX;
  store.head = 0;
  for (auto& s : store.slots) {
    if (s.seq_ids.count(src) && s.pos >= p0 && s.pos < p1) s.seq_ids.insert(dst);
  }
}

// The seq_id entries point into seq_id_store with room for eight ids per token, so token 3 starts
// at element 24. They hold only while that store is not reallocated, and a token may not carry
// more than eight sequences. The one extra entry stays null.
void whisper_token_batch_init(whisper_token_batch& batch, int capacity) {
  batch.capacity = capacity;
  batch.n_tokens = 0;
  batch.token.assign(static_cast<size_t>(capacity), 0);
  batch.pos.assign(static_cast<size_t>(capacity), 0);
  batch.n_seq_id.assign(static_cast<size_t>(capacity), 0);
  batch.seq_id_store.assign(static_cast<size_t>(capacity) * 8, 0);
  batch.seq_id.assign(static_cast<size_t>(capacity) + 1, nullptr);
  for (int i = 0; i < capacity; ++i) batch.seq_id[i] = batch.seq_id_store.data() + 8 * static_cast<size_t>(i);
  batch.logits.assign(static_cast<size_t>(capacity), 0);
}

// Lays out one sequence at consecutive positions: n = 3 with n_past = 10 gives 10, 11 and 12. Null
// tokens leave the ids as they were, which is enough when a graph is built just to be measured.
void whisper_token_batch_fill(whisper_token_batch& batch, const whisper_token_id* tokens, int n, int n_past,
                              int seq_id) {
  SONUS_ASSERT(n >= 1 && n <= batch.capacity);
  batch.n_tokens = n;
  for (int i = 0; i < n; ++i) {
    if (tokens) batch.token[i] = tokens[i];
    batch.pos[i] = n_past + i;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = seq_id;
    batch.logits[i] = 0;
  }
  // Logits are requested for the last token alone, because the next token is predicted from that
  // position.
  batch.logits[n - 1] = 1;
}

// Builds the graph once at its largest and allocates it, so the compute buffers reach full size at
// start-up and a shortage of memory shows here instead of in the middle of a run. The builder must
// therefore describe the worst case.
bool whisper_sched_graph_init(whisper_graph_sched& sched, std::vector<ggml_backend_t> backends,
                              const std::function<ggml_cgraph*()>& builder) {
  sched.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), WHISPER_MAX_NODES,
                                       false, true);
  // Room for the headers of WHISPER_MAX_NODES tensors and the graph itself; the tensor data lives
  // in the scheduler's buffers.
  sched.meta.assign(ggml_tensor_overhead() * WHISPER_MAX_NODES + ggml_graph_overhead(), 0);
  ggml_cgraph* gf = builder();
  if (!gf || !ggml_backend_sched_alloc_graph(sched.sched, gf)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to allocate the compute buffer\n", "whisper_sched_graph_init");
    return false;
  }
  // Drops the measuring graph's assignments but keeps the buffers, so that the next graph can be
  // allocated in them.
  ggml_backend_sched_reset(sched.sched);
  return true;
}

size_t whisper_graph_sched_size(const whisper_graph_sched& sched) {
  size_t size = sched.meta.size();
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched.sched); ++i) {
    size += ggml_backend_sched_get_buffer_size(sched.sched, ggml_backend_sched_get_backend(sched.sched, i));
  }
  return size;
}

// Lists the heads of one layer used for token timing; their order fixes the row order of the
// layer's mask. The top-most preset takes all heads of the last dtw_n_top layers: with 12 layers
// and dtw_n_top 4, layers 8 to 11. No preset or an unknown one gives an empty list.
std::vector<int> whisper_alignment_heads_of_layer(const whisper_context_options& params, int layer, int n_text_layer,
                                                  int n_head) {
  std::vector<int> heads;
  if (params.dtw_aheads_preset == DTW_AHEADS_NONE) return heads;
  if (params.dtw_aheads_preset == DTW_AHEADS_N_TOP_MOST) {
    if (layer >= n_text_layer - params.dtw_n_top)
      for (int h = 0; h < n_head; ++h) heads.push_back(h);
    return heads;
  }
  if (params.dtw_aheads_preset == DTW_AHEADS_CUSTOM) {
    for (size_t i = 0; i < params.dtw_aheads.n_heads; ++i)
      if (params.dtw_aheads.heads[i].n_text_layer == layer) heads.push_back(params.dtw_aheads.heads[i].n_head);
    return heads;
  }
  const auto& presets = sonus::whisper_alignment_heads();
  auto it = presets.find(params.dtw_aheads_preset);
  if (it == presets.end()) return heads;
  for (const auto& a : it->second)
    if (a.text_layer == layer) heads.push_back(a.head);
  return heads;
}

// Checks the chosen heads against the model first, then builds one mask per layer that has any;
// other layers keep a null entry that users of the masks must test for. After a failure, whatever
// was already created stays in masks, and whisper_state_free releases it.
bool aheads_masks_init(const whisper_context_options& params, const whisper_hyperparams& hp,
                       whisper_aheads_masks& masks, ggml_backend_t backend) {
  const char* const fn = "aheads_masks_init";
  const int n_text_layer = hp.n_text_layer, n_head = hp.n_text_head;
  // Collected for the range checks below; the masks themselves are filled from
  // whisper_alignment_heads_of_layer. The top-most preset leaves this empty, since checking
  // dtw_n_top already bounds its layers.
  std::vector<sonus::AlignmentHead> pairs;
  switch (params.dtw_aheads_preset) {
    case DTW_AHEADS_NONE:
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: dtw_aheads_preset should be != DTW_AHEADS_NONE\n", fn);
      return false;
    case DTW_AHEADS_N_TOP_MOST:
      if (params.dtw_n_top < 1 || params.dtw_n_top > n_text_layer) {
        sonus_log(GGML_LOG_LEVEL_ERROR, "%s: dtw_n_top must be between %d and %d for this model.", fn, 1, n_text_layer);
        return false;
      }
      break;
    case DTW_AHEADS_CUSTOM:
      if (params.dtw_aheads.n_heads == 0) {
        sonus_log(GGML_LOG_LEVEL_ERROR, "%s: dtw_aheads.n_heads should be > 0", fn);
        return false;
      }
      if (!params.dtw_aheads.heads) {
        sonus_log(GGML_LOG_LEVEL_ERROR, "%s: dtw_aheads.heads unset", fn);
        return false;
      }
      for (size_t i = 0; i < params.dtw_aheads.n_heads; ++i)
        pairs.push_back({params.dtw_aheads.heads[i].n_text_layer, params.dtw_aheads.heads[i].n_head});
      break;
    default: {
      const auto& presets = sonus::whisper_alignment_heads();
      auto it = presets.find(params.dtw_aheads_preset);
      if (it == presets.end()) {
        sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unknown alignment-head preset %d\n", fn, params.dtw_aheads_preset);
        return false;
      }
      pairs = it->second;
    }
  }
  for (const auto& a : pairs) {
    // Indices start at 0 while the message counts from 1: index 12 in a model of 12 layers is
    // reported as layer 13.
    if (a.text_layer >= n_text_layer) {
      sonus_log(GGML_LOG_LEVEL_ERROR,
                "%s: tried to set alignment head on text layer %d, but model only has %d text layers", fn,
                a.text_layer + 1, n_text_layer);
      return false;
    }
    if (a.text_layer < 0) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tried to set alignment head on text layer < 0", fn);
      return false;
    }
    if (a.head >= n_head) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tried to set alignment head on head %d, but model only has %d heads", fn,
                a.head + 1, n_head);
      return false;
    }
    if (a.head < 0) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tried to set alignment head on head < 0", fn);
      return false;
    }
  }
  // Space for tensor headers alone, one per layer at most; the last argument keeps ggml from
  // reserving data here, which goes into a backend buffer instead.
  ggml_init_params p = {static_cast<size_t>(n_text_layer) * ggml_tensor_overhead(), nullptr, true};
  masks.ctx = n_text_layer > 0 ? ggml_init(p) : nullptr;
  if (n_text_layer > 0 && !masks.ctx) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to allocate memory for the aheads_masks context\n", fn);
    return false;
  }
  std::vector<std::vector<int>> selected(static_cast<size_t>(n_text_layer));
  masks.m.assign(static_cast<size_t>(n_text_layer), nullptr);
  for (int l = 0; l < n_text_layer; ++l) {
    selected[l] = whisper_alignment_heads_of_layer(params, l, n_text_layer, n_head);
    if (!selected[l].empty())
      masks.m[l] = ggml_new_tensor_2d(masks.ctx, GGML_TYPE_F32, n_head, static_cast<int64_t>(selected[l].size()));
  }
  if (masks.m.empty()) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: \n", fn);
    return false;
  }
  // Has to follow the loop above, because it allocates the tensors the context holds at this
  // moment.
  masks.buffer = ggml_backend_alloc_ctx_tensors(masks.ctx, backend);
  if (!masks.buffer) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to allocate memory for aheads_masks\n", fn);
    return false;
  }
  for (int l = 0; l < n_text_layer; ++l) {
    if (!masks.m[l]) continue;
    std::vector<float> values(static_cast<size_t>(ggml_nelements(masks.m[l])), 0.0f);
    // Row j has a single 1 at the column of the j-th selected head. With 6 heads and a selection
    // of 1 and 4, the ones land at index 1 and at 6 + 4 = 10.
    for (size_t j = 0; j < selected[l].size(); ++j) values[j * n_head + selected[l][j]] = 1.0f;
    ggml_backend_tensor_set(masks.m[l], values.data(), 0, values.size() * sizeof(float));
  }
  return true;
}

// The encoder stage belongs to the context and is shared by its states: the first state builds it
// and later ones find ready set. The lock is held for the whole build, so two states created at
// the same time cannot both build it.
bool whisper_encoder_stage_init(whisper_context& ctx, whisper_state& state) {
  const char* const fn = "whisper_init_state";
  const auto& hp = ctx.model.hparams;
  whisper_encoder_stage& stage = *ctx.encoder;
  std::lock_guard lock(stage.mu);
  if (stage.ready) return true;
  auto fail = [&](const char* fmt) {
    sonus_log(GGML_LOG_LEVEL_ERROR, fmt, fn);
    return false;
  };
  if (stage.backends.empty()) stage.backends = whisper_backend_init(ctx.params);
  if (stage.backends.empty()) return fail("%s: whisper_backend_init() failed\n");
  // Unlike the stores of a state, this one has a single layer; its length follows the audio
  // context, so 1500 positions give 1536 cells.
  if (!stage.kv_pad.cache.buffer &&
      !whisper_kv_cache_init(stage.kv_pad, stage.backends[0], ctx.itype, hp.n_audio_state / hp.n_audio_head,
                             hp.n_audio_head, 1, pad256(hp.n_audio_ctx)))
    return fail("%s: whisper_kv_cache_init() failed for self-attention cache\n");
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: kv pad  size  = %7.2f MB\n", fn, store_mb(stage.kv_pad));
  const struct {
    whisper_graph_sched* sched;
    ggml_cgraph* (*graph)(whisper_context&, whisper_state&);
    const char* fail;
    const char* size;
  } steps[] = {
      {&stage.sched_conv, whisper_conv_graph, "%s: failed to init conv allocator\n",
       "%s: compute buffer (conv)   = %7.2f MB\n"},
      {&stage.sched_encode, whisper_encoder_graph, "%s: failed to init encoder allocator\n",
       "%s: compute buffer (encode) = %7.2f MB\n"},
      {&stage.sched_cross, whisper_cross_graph, "%s: failed to init cross allocator\n",
       "%s: compute buffer (cross)  = %7.2f MB\n"},
  };
  for (const auto& step : steps) {
    if (!step.sched->sched &&
        !whisper_sched_graph_init(*step.sched, stage.backends, [&] { return step.graph(ctx, state); }))
      return fail(step.fail);
    sonus_log(GGML_LOG_LEVEL_INFO, step.size, fn, whisper_graph_sched_size(*step.sched) / 1e6);
  }
  stage.ready = true;
  return true;
}

// Cells of the self-attention store for n_dec decoders. Beam search with several decoders takes
// whole padded contexts plus two spare ones: a text context of 448 and 5 decoders give 512 * 7 =
// 3584. Otherwise it is one context plus whisper_max_steps for each further decoder, so a single
// decoder needs n_text_ctx in both modes.
int whisper_self_store_cells(const whisper_hyperparams& hp, bool beam, int n_dec) {
  if (beam && n_dec > 1) return GGML_PAD(hp.n_text_ctx, 256) * (n_dec + 2);
  return hp.n_text_ctx + (n_dec - 1) * whisper_max_steps(hp);
}

// Counts what exists once per context however many states run on it: the model weights and the
// shared encoder stage. What each state adds is estimated by whisper_state_bytes.
size_t whisper_shared_bytes(const whisper_context& ctx) {
  size_t bytes = 0;
  for (ggml_backend_buffer_t b : ctx.model.buffers) bytes += ggml_backend_buffer_get_size(b);
  if (whisper_encoder_stage* stage = ctx.encoder.get()) {
    std::lock_guard lock(stage->mu);  // an encoding may be growing its buffers
    if (stage->kv_pad.cache.buffer) bytes += ggml_backend_buffer_get_size(stage->kv_pad.cache.buffer);
    for (const auto* s : {&stage->sched_conv, &stage->sched_encode, &stage->sched_cross})
      if (s->sched) bytes += whisper_graph_sched_size(*s);
  }
  return bytes;
}

// Estimates the memory of one state from the model's dimensions, without creating it. The
// decoder's compute buffer cannot be derived that way and comes from the first state built, so
// that part counts only after whisper_init_state has measured it.
size_t whisper_state_bytes(const whisper_context& ctx, bool beam, int n_dec) {
  const auto& hp = ctx.model.hparams;
  // Bytes of one cell over all text layers, with the 2 standing for key and value. A width of 512,
  // a 2-byte type and 6 layers give 512 * 2 * 2 * 6 = 12288.
  const size_t row = static_cast<size_t>(hp.n_text_state) * ggml_type_size(ctx.itype) * 2 * hp.n_text_layer;
  const size_t n_vocab = static_cast<size_t>(ctx.vocab.n_vocab);
  // Two spectrogram frames make one audio position, hence the 2: with 1500 positions and a hop of
  // 160 samples this is 480000 samples, or 30 seconds at 16 kHz.
  const size_t window = 2 * static_cast<size_t>(hp.n_audio_ctx) * WHISPER_HOP;  // samples of one window
  return row * (static_cast<size_t>(hp.n_audio_ctx) + whisper_self_store_cells(hp, beam, n_dec)) +
         ctx.decode_compute_bytes +
         // each decoder's probabilities, logits, log-probabilities and sorted logits, and the
         // logits of a step's rows
         n_vocab * static_cast<size_t>(n_dec) * (4 * sizeof(float) + sizeof(std::pair<double, whisper_token_id>)) +
         // spectrogram and signal energy of a chunk of up to one window, padded by another
         (static_cast<size_t>(hp.n_mels) * 2 * window / WHISPER_HOP + 2 * window) * sizeof(float);
}

// The store and the schedulers go before the backends they were created on. A stage that was only
// partly built passes through as well, since absent schedulers are skipped.
void whisper_encoder_stage_free::operator()(whisper_encoder_stage* stage) const {
  if (!stage) return;
  whisper_kv_cache_free(stage->kv_pad);
  for (auto* s : {&stage->sched_conv, &stage->sched_encode, &stage->sched_cross})
    if (s->sched) ggml_backend_sched_free(s->sched);
  for (auto* b : stage->backends) ggml_backend_free(b);
  delete stage;
}

// Builds a state that the caller owns and releases with whisper_state_free. The backends come
// first because the stores are placed on entry 0, and the token batch must exist before the
// decoder graph is measured with it. A failure at any step releases what exists so far and returns
// null.
whisper_state* whisper_init_state(whisper_context* ctx) {
  if (!ctx) return nullptr;
  const char* const fn = "whisper_init_state";
  const auto& hp = ctx->model.hparams;
  // This allocation lies outside the try block, so the non-throwing form is what turns a lack of
  // memory into a null result.
  auto* state = new (std::nothrow) whisper_state;
  if (!state) return nullptr;
  auto fail = [&](const char* fmt) {
    sonus_log(GGML_LOG_LEVEL_ERROR, fmt, fn);
    whisper_state_free(state);
    return static_cast<whisper_state*>(nullptr);
  };
  try {
    state->backends = whisper_backend_init(ctx->params);
    if (state->backends.empty()) return fail("%s: whisper_backend_init() failed\n");
    if (!whisper_kv_cache_init(state->kv_self, state->backends[0], ctx->itype, hp.n_text_state / hp.n_text_head,
                               hp.n_text_head, hp.n_text_layer, pad256(hp.n_text_ctx)))
      return fail("%s: whisper_kv_cache_init() failed for self-attention cache\n");
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: kv self size  = %7.2f MB\n", fn, store_mb(state->kv_self));
    if (!whisper_kv_cache_init(state->kv_cross, state->backends[0], ctx->itype, hp.n_text_state / hp.n_text_head,
                               hp.n_text_head, hp.n_text_layer, pad256(hp.n_audio_ctx)))
      return fail("%s: whisper_kv_cache_init() failed for cross-attention cache\n");
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: kv cross size = %7.2f MB\n", fn, store_mb(state->kv_cross));

    if (ctx->params.dtw_token_timestamps) {
      if (!aheads_masks_init(ctx->params, hp, state->aheads_masks, state->backends[0]))
        return fail("%s: aheads_masks_init() failed for alignment heads masks\n");
      size_t bytes = 0;
      for (auto* m : state->aheads_masks.m)
        if (m) bytes += ggml_nbytes(m);
      sonus_log(GGML_LOG_LEVEL_INFO, "%s: alignment heads masks size = %ld B\n", fn, static_cast<long>(bytes));
    }

    // Reserving sets capacity aside without changing the size, here for one row of logits per text
    // position. Only decoder 0 is prepared; the buffers of further decoders grow when
    // whisper_filter_logits first fills them.
    state->logits.reserve(static_cast<size_t>(ctx->vocab.n_vocab) * hp.n_text_ctx);
    whisper_token_batch_init(state->batch, hp.n_text_ctx);
    auto& d0 = state->decoders[0];
    d0.sequence.tokens.reserve(static_cast<size_t>(hp.n_text_ctx));
    d0.probs.reserve(static_cast<size_t>(ctx->vocab.n_vocab));
    d0.logits.reserve(static_cast<size_t>(ctx->vocab.n_vocab));
    d0.logprobs.reserve(static_cast<size_t>(ctx->vocab.n_vocab));
    d0.logits_by_id.reserve(static_cast<size_t>(ctx->vocab.n_vocab));
    // A fixed seed makes the random draws of a fresh state repeatable.
    d0.rng = std::mt19937(0);

    // Logs its own errors, so this path skips fail and its message.
    if (!whisper_encoder_stage_init(*ctx, *state)) {
      whisper_state_free(state);
      return nullptr;
    }
    if (!whisper_sched_graph_init(state->sched_decode, state->backends, [&] {
          // The decoder's worst case is a batch that fills the whole text context from position 0.
          // The ids do not affect the size, so none are passed, and the length equals the capacity
          // set above, as the fill requires.
          whisper_token_batch_fill(state->batch, nullptr, hp.n_text_ctx, 0, 0);
          return whisper_decoder_graph(*ctx, *state, state->batch, ctx->params.dtw_token_timestamps, true);
        }))
      return fail("%s: failed to init decoder allocator\n");
    const size_t decode_bytes = whisper_graph_sched_size(state->sched_decode);
    // Recorded once for whisper_state_bytes; later states leave the first measurement in place.
    if (ctx->decode_compute_bytes == 0) ctx->decode_compute_bytes = decode_bytes;
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: compute buffer (decode) = %7.2f MB\n", fn, decode_bytes / 1e6);
  } catch (const std::bad_alloc&) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: out of memory: the model asks for more memory than the system gives\n", fn);
    whisper_state_free(state);
    return nullptr;
  } catch (const std::exception& e) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: %s\n", fn, e.what());
    whisper_state_free(state);
    return nullptr;
  }
  return state;
}

// Also serves half-built states from whisper_init_state, so optional parts are tested before
// release. The scheduler refers to the backends and therefore goes first. The encoder stage is
// left alone because it belongs to the context and other states may be using it.
void whisper_state_free(whisper_state* state) {
  if (!state) return;
  whisper_kv_cache_free(state->kv_self);
  whisper_kv_cache_free(state->kv_cross);
  if (state->sched_decode.sched) ggml_backend_sched_free(state->sched_decode.sched);
  state->sched_decode.sched = nullptr;
  for (auto* b : state->backends) ggml_backend_free(b);
  state->backends.clear();
  if (state->aheads_masks.ctx) ggml_free(state->aheads_masks.ctx);
  if (state->aheads_masks.buffer) ggml_backend_buffer_free(state->aheads_masks.buffer);
  // The state holds this context together with the function that releases it; deleting the state
  // would drop the pointer and leak what it refers to.
  if (state->vad_context && state->vad_free) state->vad_free(state->vad_context);
  delete state;
}
