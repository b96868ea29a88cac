#pragma once
// The decoding state most families keep apart from their weights, so that a session runs
// several chunks at once: a runtime forked from the context's (backends, scheduler, graph
// buffer) and the language model's cache. And what one state takes for a chunk of audio,
// for the session's bound on how many run at once: the caches are counted exactly, the
// compute buffers of the largest graph as the activations that live at its widest point
// (estimates, on the high side).

#include <cstddef>
#include <cstdint>

#include "engine/core/decoder.h"
#include "engine/core/fastconformer.h"
#include "engine/core/runtime.h"

struct sonus_session;

struct core_state {
  void* ctx = nullptr;    // the family's context: the weights and what calls share
  core_runtime rt;        // forked from the context's runtime
  core_runtime tower_rt;  // for a stage with weights of its own (qwen3-asr's audio tower)
  core_kv_cache kv;       // the language model's cache, for the families that have one
};

// A state over `ctx` whose runtime is forked from `shared`; null after a line. Closed (the
// void* form, for the session's table) with core_state_close.
core_state* core_state_open(void* ctx, const core_runtime& shared);
void core_state_close(void* state);

// A language model's cache on `rt`, allocated once; a state passes cleared = false, since a
// step reads only the positions written before it and the others then take no memory.
bool core_lm_kv_init(core_kv_cache& kv, const core_runtime& rt, const core_decoder_model& m, int positions,
                     int verbosity, bool cleared);
// core_decoder_step with the out-parameters of the prompt pipelines (one row of n_vocab_out).
float* core_lm_step(core_runtime& rt, const core_decoder_model& m, core_kv_cache& kv, const float* embeds, int n,
                    int n_past, int* out_rows, int* out_vocab);

namespace sonus_state {

// The longest chunk the pipeline sends, with room to spare.
constexpr int kChunkSeconds = 30;

// The seconds of `n_samples` at 16 kHz.
double seconds_of(int n_samples);

// What a state's forked runtime holds whatever it runs: its backends, the scheduler's
// tables and the graph metadata, of which a run touches a megabyte or two.
constexpr size_t kRuntimeBytes = size_t{3} << 20;

// The FastConformer encoder over `seconds` of audio: the first subsampling convolution's
// output with the next one's beside it, or a layer's attention scores and feed-forward
// rows, whichever is larger; and the host's copies of the features and of the output.
size_t fastconformer_bytes(const fastconformer_hparams& h, double seconds);

// One call of an encoder-decoder over `t_enc` encoder frames that decodes up to `rows`
// positions: its cross cache (F16 keys and values of `layers` layers of width `d`), the
// rows of the self-attention cache it writes (`position_bytes` each; the rows it never
// reaches take no memory) and the cross-attention rows of `heads` heads kept per token.
size_t cross_decoder_bytes(size_t t_enc, size_t layers, size_t d, size_t heads, size_t rows, size_t position_bytes);

// The positions a call decodes within a cache of `max_ctx`: the prompt and the session's
// token limit where it has one.
size_t decoded_rows(const sonus_session& session, size_t max_ctx);

// One run of a transformer stack over `rows` rows of width `d` with feed-forward width `ff`
// and `heads` attention heads whose scores over `keys` keys the run holds (0 for flash
// attention, which holds none).
size_t transformer_bytes(size_t rows, size_t d, size_t ff, size_t heads, size_t keys);

}  // namespace sonus_state
