// The four compute graphs (convolution stage, encoder, cross-attention projection, decoder)
// and the encoder and decoder runs over them.

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "engine/core/attention.h"
#include "engine/core/sonus_log.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

// A positive value in the state overrides the model's audio context. The graph builders and
// whisper_encode_run all take their length from here, so the sizes agree.
int audio_ctx_of(const whisper_context& ctx, const whisper_state& state) {
  return state.exp_n_audio_ctx > 0 ? state.exp_n_audio_ctx : ctx.model.hparams.n_audio_ctx;
}

ggml_context* graph_context(whisper_graph_sched& sched) {
  // The last field turns data allocation off: the context holds tensor and graph descriptions, and
  // the scheduler supplies the data memory. The descriptions live in sched.meta, so they stay
  // readable after ggml_free, until the next graph is built over the same scheduler.
  ggml_init_params p = {sched.meta.size(), sched.meta.data(), true};
  return ggml_init(p);
}

ggml_tensor* norm(ggml_context* c, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(c, ggml_mul(c, ggml_norm(c, x, eps), w), b);
}

// Normalises its input first and returns the change alone; the callers add it to x.
ggml_tensor* mlp(ggml_context* c, ggml_tensor* x, const whisper_layer& l, float eps) {
  ggml_tensor* m = norm(c, x, l.mlp_ln_w, l.mlp_ln_b, eps);
  m = ggml_gelu(c, ggml_add(c, ggml_mul_mat(c, l.mlp_0_w, m), l.mlp_0_b));
  return ggml_add(c, ggml_mul_mat(c, l.mlp_1_w, m), l.mlp_1_b);
}

// The output of an earlier stage as a leaf of this graph: building on the tensor itself
// would pull the earlier stage's nodes into this graph and compute them again.
ggml_tensor* stage_input(ggml_context* c, const ggml_tensor* src) {
  ggml_tensor* t = ggml_new_tensor(c, src->type, GGML_MAX_DIMS, src->ne);
  if (src->data) {
    // Shares the earlier stage's memory without a copy, so that stage must have run and its result
    // must still be in place when this graph is computed.
    t->data = src->data;
    t->buffer = src->buffer;
  } else {
    ggml_set_input(t);  // sizing the buffers before any run
  }
  return t;
}

// Whisper's attention: as many key heads as query heads, no rotation, no head norms.
core_attn_params attn_params(int n_state, int n_head, float scale, bool flash) {
  core_attn_params p;
  p.n_head = p.n_head_kv = n_head;
  p.head_dim = n_state / n_head;
  p.attn_scale = scale;
  p.flash_attn = flash ? 1 : 0;
  return p;
}

// A layer's self-attention weights; the keys have no bias.
core_attn_weights self_attention(const whisper_layer& l) {
  core_attn_weights w;
  w.wq = l.q_w;
  w.bq = l.q_b;
  w.wk = l.k_w;
  w.wv = l.v_w;
  w.bv = l.v_b;
  w.wo = l.o_w;
  w.bo = l.o_b;
  return w;
}

// Asks each backend's registry for the thread setter by name, because it is an optional entry;
// backends without one keep their own settings.
void set_threads(ggml_backend_sched_t sched, int n_threads) {
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (!reg) continue;
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn) fn(backend, n_threads);
  }
}

}  // namespace

// Counts the batch rows that want logits and, if rows is given, appends their indices in ascending
// order. The graph builder and whisper_decode_run both use it, so the size of out_rows and the
// data written to it match. Flags 0, 0, 1 give 1 and the list {2}.
int whisper_batch_outputs(const whisper_token_batch& batch, std::vector<int32_t>* rows) {
  int n = 0;
  for (int j = 0; j < batch.n_tokens; ++j) {
    if (!batch.logits[j]) continue;
    ++n;
    if (rows) rows->push_back(j);
  }
  return n;
}

ggml_cgraph* whisper_conv_graph(whisper_context& wctx, whisper_state& state) {
  const auto& model = wctx.model;
  const auto& hp = model.hparams;
  const int n_ctx = audio_ctx_of(wctx, state);
  whisper_encoder_stage& stage = *wctx.encoder;
  ggml_context* c = graph_context(stage.sched_conv);
  ggml_cgraph* gf = ggml_new_graph(c);
  // Two mel columns per audio position, because the second convolution has stride 2: 3000 columns
  // become 1500 positions.
  ggml_tensor* mel = ggml_new_tensor_2d(c, GGML_TYPE_F32, 2 * n_ctx, hp.n_mels);
  ggml_set_name(mel, "mel");
  ggml_set_input(mel);
  ggml_tensor* cur = ggml_conv_1d_ph(c, model.e_conv_1_w, mel, 1, 1);
  cur = ggml_gelu(c, ggml_add(c, cur, model.e_conv_1_b));
  cur = ggml_conv_1d_ph(c, model.e_conv_2_w, cur, 2, 1);
  cur = ggml_gelu(c, ggml_add(c, cur, model.e_conv_2_b));
  ggml_set_name(cur, "embd_conv");
  // Marked as output so that the allocator does not reuse its memory within the graph; the encoder
  // graph reads it as its input afterwards.
  ggml_set_output(cur);
  stage.embd_conv = cur;
  ggml_build_forward_expand(gf, cur);
  ggml_free(c);
  return gf;
}

// Builds the encoder over the output of the convolution stage, so whisper_conv_graph has to be
// built first for stage.embd_conv to be current. The result is left in stage.embd_enc for the
// cross-attention graph.
ggml_cgraph* whisper_encoder_graph(whisper_context& wctx, whisper_state& state) {
  const auto& model = wctx.model;
  const auto& hp = model.hparams;
  const int n_ctx = audio_ctx_of(wctx, state);
  const int n_state = hp.n_audio_state, n_head = hp.n_audio_head;
  const int h = n_state / n_head;
  const float eps = hp.eps;
  // The full 1/sqrt(h) goes in at one place here, 0.125 for a head size of 64; the decoder splits
  // the same factor into two parts.
  const float scale = 1.0f / std::sqrt(static_cast<float>(h));
  const bool flash = wctx.params.flash_attn;
  whisper_encoder_stage& stage = *wctx.encoder;
  SONUS_ASSERT(!!stage.kv_pad.cache.buffer);

  ggml_context* c = graph_context(stage.sched_encode);
  ggml_cgraph* gf = ggml_new_graph_custom(c, WHISPER_MAX_NODES, false);
  // Takes the first n_ctx rows of the position table, so a shortened audio context still adds up
  // in shape.
  ggml_tensor* pe = ggml_view_2d(c, model.e_pe, n_state, n_ctx, model.e_pe->nb[1], 0);
  // The convolution output has time as its first dimension while the position table has the state
  // first, hence the transpose; ggml_cont then lays the result out contiguously.
  ggml_tensor* x = ggml_add(c, pe, ggml_cont(c, ggml_transpose(c, stage_input(c, stage.embd_conv))));
  const core_attn_params params = attn_params(n_state, n_head, scale, flash);
  core_attn_inputs in;
  in.k_cache = stage.kv_pad.cache.k;
  in.v_cache = stage.kv_pad.cache.v;

  for (int b = 0; b < hp.n_audio_layer; ++b) {
    const auto& l = model.layers_encoder[b];
    // the window's rows only: padding rows would take a share of the softmax
    x = ggml_add(c, x,
                 core_attn_block(c, gf, norm(c, x, l.attn_ln_w, l.attn_ln_b, eps), self_attention(l), in, params));
    x = ggml_add(c, x, mlp(c, x, l, eps));
  }
  ggml_tensor* out = norm(c, x, model.e_ln_w, model.e_ln_b, eps);
  ggml_set_name(out, "embd_enc");
  ggml_set_output(out);
  stage.embd_enc = out;
  ggml_build_forward_expand(gf, out);
  ggml_free(c);
  return gf;
}

// Projects the encoder output to keys and values for each decoder layer and stores them in the
// state's own cross cache. Decoding then reads that cache and does not need the shared encoder
// stage.
ggml_cgraph* whisper_cross_graph(whisper_context& wctx, whisper_state& state) {
  const auto& model = wctx.model;
  const auto& hp = model.hparams;
  const int n_ctx = audio_ctx_of(wctx, state);
  const int n_state = hp.n_audio_state, n_head = hp.n_audio_head;
  // Half of the attention scale, stored with the keys; the decoder applies the other half. For a
  // head size of 64 each half is about 0.354, and their product is 0.125 = 1/sqrt(64).
  const float k_scale = std::pow(static_cast<float>(n_state / n_head), -0.25f);
  whisper_encoder_stage& stage = *wctx.encoder;
  ggml_context* c = graph_context(stage.sched_cross);
  ggml_cgraph* gf = ggml_new_graph(c);
  ggml_tensor* e = stage_input(c, stage.embd_enc);
  const int h = n_state / n_head;
  for (int l = 0; l < hp.n_text_layer; ++l) {
    const auto& layer = model.layers_decoder[l];
    ggml_tensor* K = ggml_scale(c, ggml_mul_mat(c, layer.c_k_w, e), k_scale);
    ggml_tensor* V = ggml_add(c, ggml_mul_mat(c, layer.c_v_w, e), layer.c_v_b);
    // Swaps heads and positions, giving head size × n_ctx × n_head. The decoder reads this cache
    // with the text model's head size and count, so these must equal the audio model's.
    K = ggml_permute(c, ggml_reshape_3d(c, K, h, n_head, n_ctx), 0, 2, 1, 3);
    V = ggml_permute(c, ggml_reshape_3d(c, V, h, n_head, n_ctx), 0, 2, 1, 3);
    kv_cache_write(c, gf, K, V, state.kv_cross.cache.k, state.kv_cross.cache.v, l, 0, n_ctx, nullptr);
  }
  ggml_free(c);
  return gf;
}

// Builds one decoder pass over the batch. With worst_case set it assumes a full cache, which suits
// sizing buffers; otherwise kv.n and kv.head must already describe the slots of this batch. Input
// tensors are found by name afterwards, so the names have to match those in whisper_decode_run.
ggml_cgraph* whisper_decoder_graph(whisper_context& wctx, whisper_state& state, const whisper_token_batch& batch,
                                   bool save_alignment_heads_QKs, bool worst_case) {
  const auto& model = wctx.model;
  const auto& hp = model.hparams;
  auto& kv = state.kv_self;
  SONUS_ASSERT(!!kv.cache.buffer);
  const int n_ctx = audio_ctx_of(wctx, state);
  const int n_state = hp.n_text_state, n_head = hp.n_text_head, h = n_state / n_head;
  const int n_tokens = batch.n_tokens;
  const int n_kv = worst_case ? static_cast<int>(kv.size) : static_cast<int>(kv.n);
  // In the worst case the tokens take the last slots: with a size of 448 and 8 tokens, the head is
  // 440 and the rows end exactly at the cache's end.
  const int kv_head = worst_case ? static_cast<int>(kv.size) - n_tokens : static_cast<int>(kv.head);
  const float kq_scale = std::pow(static_cast<float>(h), -0.25f);
  const float eps = hp.eps;
  const bool flash = wctx.params.flash_attn;
  const bool dtw = wctx.params.dtw_token_timestamps;

  ggml_context* c = graph_context(state.sched_decode);
  ggml_cgraph* gf = ggml_new_graph_custom(c, WHISPER_MAX_NODES, false);
  ggml_tensor* embd = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_tokens);
  ggml_set_name(embd, "embd");
  ggml_set_input(embd);
  ggml_tensor* position = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_tokens);
  ggml_set_name(position, "position");
  ggml_set_input(position);
  ggml_tensor* KQ_mask = ggml_new_tensor_3d(c, GGML_TYPE_F32, n_kv, n_tokens, 1);
  ggml_set_name(KQ_mask, "KQ_mask");
  ggml_set_input(KQ_mask);

  ggml_tensor* x = ggml_add(c, ggml_get_rows(c, model.d_te, embd), ggml_get_rows(c, model.d_pe, position));
  ggml_tensor* aheads_QKs = nullptr;
  // the tokens' own positions: the decoders' rows are placed at kv_head
  core_attn_inputs self_in;
  // ggml's flash attention takes its mask as F16, while the mask itself is filled as F32.
  self_in.mask = flash ? ggml_cast(c, KQ_mask, GGML_TYPE_F16) : KQ_mask;
  self_in.k_cache = kv.cache.k;
  self_in.v_cache = kv.cache.v;
  self_in.n_past = kv_head;
  self_in.n_kv = n_kv;
  core_attn_params self_params = attn_params(n_state, n_head, 1.0f, flash);
  // Self-attention gets its factor through qk_scale and leaves attn_scale at 1. Cross-attention
  // gets it through attn_scale, as its stored keys already carry the other half.
  self_params.qk_scale = kq_scale;
  const core_attn_params cross_params = attn_params(n_state, n_head, kq_scale, flash);

  for (int il = 0; il < hp.n_text_layer; ++il) {
    const auto& l = model.layers_decoder[il];
    // The inputs are shared by all layers, so the index must be set before the block is built, or
    // the layer would use another layer's cache rows.
    self_in.layer = il;
    x = ggml_add(
        c, x,
        core_attn_block(c, gf, norm(c, x, l.attn_ln_w, l.attn_ln_b, eps), self_attention(l), self_in, self_params));
    // cross-attention over the audio window's rows (the store's padding rows would take a
    // share of the softmax); its keys were scaled when they were stored
    {
      ggml_tensor* a = norm(c, x, l.c_ln_w, l.c_ln_b, eps);
      ggml_tensor* Q = ggml_reshape_3d(c, ggml_add(c, ggml_mul_mat(c, l.c_q_w, a), l.c_q_b), h, n_head, n_tokens);
      ggml_tensor* KQ_soft = nullptr;
      ggml_tensor* result = core_attn_cached(c, Q, state.kv_cross.cache.k, state.kv_cross.cache.v, il, n_ctx, nullptr,
                                             cross_params, &KQ_soft);
      // Weights are collected only for layers that have a head mask, and only if the attention
      // call handed them back.
      if (dtw && KQ_soft && il < static_cast<int>(state.aheads_masks.m.size()) && state.aheads_masks.m[il]) {
        ggml_tensor* mask = state.aheads_masks.m[il];
        ggml_tensor* w = ggml_reshape_2d(c, KQ_soft, static_cast<int64_t>(n_ctx) * n_tokens, n_head);
        w = ggml_cont(c, ggml_transpose(c, w));
        // Picks out the alignment heads. The weights are n_head × (n_ctx · n_tokens) at this
        // point, and the product with the mask leaves one column per mask column. After the
        // reshape, the heads of successive layers are joined along the third dimension.
        w = ggml_mul_mat(c, w, mask);
        w = ggml_reshape_3d(c, w, n_ctx, n_tokens, mask->ne[1]);
        aheads_QKs = aheads_QKs ? ggml_concat(c, aheads_QKs, w, 2) : w;
      }
      result = ggml_reshape_2d(c, result, n_state, n_tokens);
      x = ggml_add(c, x, ggml_add(c, ggml_mul_mat(c, l.c_o_w, result), l.c_o_b));
    }
    x = ggml_add(c, x, mlp(c, x, l, eps));
  }
  // logits only for the rows that are read: a prompt's rows would otherwise cost a product
  // with the whole vocabulary each and size the compute buffer at n_text_ctx × n_vocab
  const int n_out = whisper_batch_outputs(batch, nullptr);
  // If no row or every row asks for logits, out_rows does not exist and the product covers the
  // whole batch, so the run has to check for the tensor before filling it.
  if (n_out > 0 && n_out < n_tokens) {
    ggml_tensor* rows = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_out);
    ggml_set_name(rows, "out_rows");
    ggml_set_input(rows);
    x = ggml_get_rows(c, x, rows);
  }
  // The token embedding table doubles as the output projection, giving one row of n_vocab values
  // per remaining row of x.
  ggml_tensor* logits = ggml_mul_mat(c, model.d_te, norm(c, x, model.d_ln_w, model.d_ln_b, eps));
  // Cleared on each build, so that whisper_decode_run cannot read a tensor that belongs to an
  // earlier graph.
  state.aheads_cross_QKs = nullptr;
  if (aheads_QKs) {
    aheads_QKs = ggml_cont(c, ggml_transpose(c, aheads_QKs));
    // Unless the weights are requested, they are not added to the graph and so are not computed,
    // even though their nodes have been described.
    if (save_alignment_heads_QKs) {
      ggml_set_output(aheads_QKs);
      ggml_build_forward_expand(gf, aheads_QKs);
      state.aheads_cross_QKs = aheads_QKs;
    }
  }
  ggml_set_name(logits, "logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);
  ggml_free(c);
  return gf;
}

// With reset false, a successful run leaves the scheduler's allocation in place so that the caller
// can read outputs, and the caller must then reset it. A failed run is reset here in either case.
bool whisper_graph_compute(ggml_backend_sched_t sched, ggml_cgraph* graph, int n_threads, bool reset) {
  set_threads(sched, n_threads);
  const bool ok = ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;
  if (!ok || reset) ggml_backend_sched_reset(sched);
  return ok;
}

// Runs the convolution, encoder and cross stages in that order, since each reads what the one
// before left in the shared stage. Returns false on an allocation or compute failure, and also
// when the abort callback returns true.
bool whisper_encode_run(whisper_context& wctx, whisper_state& state, int mel_offset, int n_threads,
                        whisper_abort_hook abort_callback, void* abort_data) {
  const int64_t t_start_us = ggml_time_us();
  const auto& hp = wctx.model.hparams;
  const int n_ctx = audio_ctx_of(wctx, state);
  whisper_encoder_stage& stage = *wctx.encoder;
  // The encoder stage belongs to the context, and its tensors pass from one step to the next. The
  // lock therefore spans all three steps; otherwise another state's run could overwrite them in
  // between.
  std::lock_guard lock(stage.mu);
  // The state's setting is a lower bound: a request for 4 threads with encode_threads at 8 runs
  // with 8.
  n_threads = std::max(n_threads, state.encode_threads);
  {
    auto& sched = stage.sched_conv.sched;
    ggml_cgraph* gf = whisper_conv_graph(wctx, state);
    // Allocation must come before the mel upload, as the graph's tensors have no memory until
    // then.
    if (!ggml_backend_sched_alloc_graph(sched, gf)) return false;
    ggml_tensor* mel = ggml_graph_get_tensor(gf, "mel");
    const int n_cols = 2 * n_ctx;
    // Zeroed first, because columns outside the recording and bands the spectrogram lacks are not
    // written below.
    stage.inp_mel.assign(static_cast<size_t>(n_cols) * hp.n_mels, 0.0f);
    const auto& m = state.mel;
    const int n_bands = std::min(hp.n_mels, m.n_mel);
    const int i0 = std::max(0, mel_offset);
    // With an offset of 2900, 3000 columns wanted and a length of 3500, frames 2900 to 3499 fill
    // columns 0 to 599 and the other 2400 stay zero. A negative offset leaves leading columns zero
    // instead.
    const int i1 = std::min(m.n_len, mel_offset + n_cols);
    for (int b = 0; b < n_bands; ++b) {
      for (int i = i0; i < i1; ++i)
        stage.inp_mel[static_cast<size_t>(b) * n_cols + (i - mel_offset)] =
            m.data[static_cast<size_t>(b) * m.n_len + i];
    }
    ggml_backend_tensor_set(mel, stage.inp_mel.data(), 0, ggml_nbytes(mel));
    if (!whisper_graph_compute(sched, gf, n_threads, true)) return false;
  }
  {
    auto& sched = stage.sched_encode.sched;
    ggml_cgraph* gf = whisper_encoder_graph(wctx, state);
    if (!ggml_backend_sched_alloc_graph(sched, gf)) return false;
    if (!whisper_graph_compute(sched, gf, n_threads, true)) return false;
    // This points into the stage shared through the context, so a later encode by another state
    // can replace what it refers to.
    state.embd_enc = stage.embd_enc;
  }
  {
    auto& sched = stage.sched_cross.sched;
    ggml_cgraph* gf = whisper_cross_graph(wctx, state);
    if (!ggml_backend_sched_alloc_graph(sched, gf)) return false;
    if (!whisper_graph_compute(sched, gf, n_threads, true)) return false;
  }
  state.t_encode_us += ggml_time_us() - t_start_us;
  state.n_encode++;
  // The callback is asked once, after the work is done, so an abort is reported although the cross
  // cache has been filled.
  return !(abort_callback && abort_callback(abort_data));
}

// Decodes a batch into the state's self-attention cache and leaves its logits in state.logits. The
// order matters: slots are claimed first, then kv.n is set, and the graph and mask are built from
// both.
bool whisper_decode_run(whisper_context& wctx, whisper_state& state, const whisper_token_batch& batch, int n_threads,
                        bool save_alignment_heads_QKs, whisper_abort_hook abort_callback, void* abort_data) {
  const int64_t t_start_us = ggml_time_us();
  const int n_vocab = wctx.vocab.n_vocab;
  const int n_tokens = batch.n_tokens;
  // ids and positions index the embedding tables, whose get-rows would stop the process
  for (int i = 0; i < n_tokens; ++i) {
    if (batch.token[i] < 0 || batch.token[i] >= n_vocab || batch.pos[i] < 0 ||
        batch.pos[i] >= wctx.model.hparams.n_text_ctx) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: token %d at position %d is outside the vocabulary of %d or the text context of %d\n",
                "whisper_decode_run", batch.token[i], batch.pos[i], n_vocab, wctx.model.hparams.n_text_ctx);
      return false;
    }
  }
  auto& kv = state.kv_self;
  // Comes before the count and the mask below, which read the slots and must see this batch's own
  // tokens there.
  if (!whisper_kv_cache_find_slot(kv, batch)) return false;
  int used = 0;
  for (int i = static_cast<int>(kv.size) - 1; i >= 0; --i) {
    if (kv.slots[i].pos >= 0 && !kv.slots[i].seq_ids.empty()) {
      used = i + 1;
      break;
    }
  }
  // Attention covers the cache up to the last slot in use: if slots 0 to 9 and 12 are taken, kv.n
  // is 13, and the gap is left to the mask. The minimum of 1 keeps the tensors from having no
  // rows.
  kv.n = static_cast<uint32_t>(std::min<int>(static_cast<int>(kv.size), std::max(1, used)));

  auto& sched = state.sched_decode.sched;
  ggml_cgraph* gf = whisper_decoder_graph(wctx, state, batch, save_alignment_heads_QKs, false);
  if (!ggml_backend_sched_alloc_graph(sched, gf)) return false;

  ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "embd"), batch.token.data(), 0, n_tokens * sizeof(int32_t));
  ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "position"), batch.pos.data(), 0, n_tokens * sizeof(int32_t));
  {
    const int n_kv = static_cast<int>(kv.n);
    state.inp_mask.assign(static_cast<size_t>(n_kv) * n_tokens, 0.0f);
    for (int j = 0; j < n_tokens; ++j) {
      const int32_t p = batch.pos[j];
      const int32_t s = batch.seq_id[j][0];
      for (int i = 0; i < n_kv; ++i) {
        const auto& slot = kv.slots[i];
        // Minus infinity takes a slot out of the softmax. A token at position 5 of sequence 0 sees
        // slots that belong to sequence 0 and hold position 5 or lower, itself included. A slot
        // shared by several sequences is visible to each of them.
        if (!slot.seq_ids.count(s) || slot.pos > p) state.inp_mask[static_cast<size_t>(j) * n_kv + i] = -INFINITY;
      }
    }
    ggml_tensor* mask = ggml_graph_get_tensor(gf, "KQ_mask");
    ggml_backend_tensor_set(mask, state.inp_mask.data(), 0, ggml_nbytes(mask));
  }
  std::vector<int32_t> rows;
  whisper_batch_outputs(batch, &rows);
  if (ggml_tensor* t = ggml_graph_get_tensor(gf, "out_rows"))
    ggml_backend_tensor_set(t, rows.data(), 0, ggml_nbytes(t));
  // Not reset yet, because the logits and alignment weights are still to be copied out; the reset
  // follows those copies.
  if (!whisper_graph_compute(sched, gf, n_threads, false)) return false;

  // logits row k is the batch's k-th row that asked for them; they are kept by batch row
  ggml_tensor* logits = ggml_graph_get_tensor(gf, "logits");
  state.logits.resize(static_cast<size_t>(n_vocab) * n_tokens);
  for (size_t k = 0; k < rows.size(); ++k) {
    // With three tokens of which the last wants logits, k = 0 is copied to row 2. Rows that did
    // not ask are not written, so their contents must not be read.
    ggml_backend_tensor_get(logits, state.logits.data() + static_cast<size_t>(rows[k]) * n_vocab,
                            sizeof(float) * k * n_vocab, sizeof(float) * n_vocab);
  }
  if (state.aheads_cross_QKs) {
    state.aheads_cross_QKs_data.resize(static_cast<size_t>(ggml_nelements(state.aheads_cross_QKs)));
    ggml_backend_tensor_get(state.aheads_cross_QKs, state.aheads_cross_QKs_data.data(), 0,
                            ggml_nbytes(state.aheads_cross_QKs));
  }
  ggml_backend_sched_reset(sched);

  const int64_t dt = ggml_time_us() - t_start_us;
  // The batch size decides which counter is charged: a single token is a decode step, 2 to 15
  // tokens are batched decoding, and 16 or more count as a prompt.
  if (n_tokens == 1) {
    state.t_decode_us += dt;
    state.n_decode++;
  } else if (n_tokens < 16) {
    state.t_batchd_us += dt;
    state.n_batchd += n_tokens;
  } else {
    state.t_prompt_us += dt;
    state.n_prompt += n_tokens;
  }
  return !(abort_callback && abort_callback(abort_data));
}

// Returns 0 on success and -1 on failure. The null checks stand first in the condition, so the
// pointers are not dereferenced when either is missing.
int whisper_encode_with_state(whisper_context* ctx, whisper_state* state, int offset, int n_threads) {
  if (!ctx || !state || !whisper_encode_run(*ctx, *state, offset, n_threads, nullptr, nullptr)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to eval\n", "whisper_encode_with_state");
    return -1;
  }
  return 0;
}

// Decodes tokens for sequence 0 starting at n_past; returns 0 on success and 1 on failure. The
// last token must still fit: with a text context of 448 and n_past at 440, 8 tokens are accepted
// and 9 are refused.
int whisper_decode_with_state(whisper_context* ctx, whisper_state* state, const whisper_token_id* tokens, int n_tokens,
                              int n_past, int n_threads) {
  const char* const fn = "whisper_decode_with_state";
  if (!ctx || !state) return 1;
  const auto& hp = ctx->model.hparams;
  // ids and positions index the embedding tables, so they are checked before any graph
  if (n_tokens < 1 || n_tokens > state->batch.capacity || n_past < 0 || n_past + n_tokens > hp.n_text_ctx) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: %d tokens at position %d do not fit the text context of %d\n", fn, n_tokens,
              n_past, hp.n_text_ctx);
    return 1;
  }
  for (int i = 0; tokens && i < n_tokens; ++i) {
    if (tokens[i] < 0 || tokens[i] >= ctx->vocab.n_vocab) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: token %d is outside the vocabulary of %d\n", fn, tokens[i],
                ctx->vocab.n_vocab);
      return 1;
    }
  }
  whisper_token_batch_fill(state->batch, tokens, n_tokens, n_past, 0);
  // Drops what sequence 0 holds from n_past on, so that decoding again from an earlier position
  // replaces the old continuation. It has to happen before the run claims slots and builds its
  // mask.
  whisper_kv_store_remove(state->kv_self, 0, n_past, -1);
  if (!whisper_decode_run(*ctx, *state, state->batch, n_threads, false, nullptr, nullptr)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to eval\n", fn);
    return 1;
  }
  return 0;
}

// The pointer refers to the state's own buffer, laid out by batch row with n_vocab values each.
// The next decode overwrites it and may move it, so callers should fetch it again after each run.
const float* whisper_state_logits(const whisper_state* state) { return state ? state->logits.data() : nullptr; }
