#pragma once
// The decoding state most families keep apart from their weights, so that a session runs
// several chunks at once: a runtime forked from the context's (backends, scheduler, graph
// buffer) and the language model's cache. And what one state takes for a chunk of audio,
// for the session's bound on how many run at once: the caches are counted exactly, the
// compute buffers of the largest graph as the activations that live at its widest point
// (estimates, on the high side).

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/core/decoder.h"
#include "engine/core/fastconformer.h"
#include "engine/core/runtime.h"
#include "engine/core/step_meeting.h"

struct sonus_session;

// Where the language-model steps of a context's states meet (core_step_meeting), with the
// runtime their joint steps run on: one batch runs at a time, so one runtime serves them.
struct core_lm_meeting {
  core_step_meeting steps{core_decoder_columns_most};
  std::mutex mu;  // the runtime's start and the check of the weights
  core_runtime rt;
  bool started = false;
  int exact = -1;        // core_decoder_columns_exact, once known
  int threads_most = 0;  // above 0: the most threads a batch runs on
  core_lm_meeting() = default;
  core_lm_meeting(const core_lm_meeting&) = delete;
  core_lm_meeting& operator=(const core_lm_meeting&) = delete;
  ~core_lm_meeting() { core_runtime_free(rt); }
};

struct core_state {
  void* ctx = nullptr;                 // the family's context: the weights and what calls share
  core_runtime rt;                     // forked from the context's runtime
  core_runtime tower_rt;               // for a stage with weights of its own (qwen3-asr's audio tower)
  core_kv_cache kv;                    // the language model's cache, for the families that have one
  core_lm_meeting* meeting = nullptr;  // the context's, when its calls' steps may meet
  const core_runtime* shared = nullptr;
  core_step_member* member = nullptr;  // the running call's place at the meeting
  bool lean = false;                   // the running call lets buffers go between its stages
};

// A state over `ctx` whose runtime is forked from `shared`; null after a line. With a
// meeting, calls on the context's states step their language model together there. Closed
// (the void* form, for the session's table) with core_state_close.
core_state* core_state_open(void* ctx, const core_runtime& shared, core_lm_meeting* meeting = nullptr);
void core_state_close(void* state);

// One call on a state: its one-token steps meet the other calls' at the context's meeting
// while it lasts (when `meet` and the state has a meeting), and it leaves when the call
// ends, however it ends.
class core_state_call {
 public:
  core_state_call(core_state* state, bool meet);
  ~core_state_call();
  core_state_call(const core_state_call&) = delete;
  core_state_call& operator=(const core_state_call&) = delete;

 private:
  core_state* state_;
  core_step_member member_;
};

// core_lm_step on the state's runtime and cache; a one-token step of a call at a meeting
// runs there with the other calls' when the model's joint steps are exact, with the same
// result as alone.
float* core_state_step(core_state& s, const core_decoder_model& m, const float* embeds, int n, int n_past,
                       int* out_rows, int* out_vocab);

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
