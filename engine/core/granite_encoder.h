#pragma once
// The granite conformer encoder that granite-speech and granite-nle share: the 80-bin
// log-mel front end with two frames per row, the weights of its layers (looked up and
// checked at load, batch norms folded, relative-position lookups built on the main
// backend), and the encoder itself as one ggml graph or as a step-by-step path of small
// graphs and host loops. What differs between the families (which layer outputs leave the
// encoder, where the self-conditioning CTC step sits, which heads are read) is a plan.

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/runtime.h"

constexpr int kGraniteFeatureWidth = 160;  // two 80-bin frames per row

struct core_granite_layer {
  core_conformer_ffn ff1, ff2;
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
  ggml_tensor *attn_q = nullptr, *attn_kv = nullptr, *attn_out_w = nullptr, *attn_out_b = nullptr;
  ggml_tensor* attn_rel_pos = nullptr;
  core_conformer_conv conv;
  ggml_tensor *post_norm_w = nullptr, *post_norm_b = nullptr;
};

// The relative-position lookup tables on the main backend, one [D, C, C] tensor per layer.
struct core_granite_rel {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor*> layers;  // null for a layer without a table
  int built = 0;
  bool complete() const { return !layers.empty() && built == static_cast<int>(layers.size()); }
};

// The encoder's settings as the model file gives them.
struct core_granite_dims {
  uint32_t n_layers = 16, d_model = 1024, n_heads = 8, head_dim = 128, context_size = 200, max_pos_emb = 512;
  int64_t ctc_vocab = -1;  // rows the character CTC head must have (-1: any)
};

struct core_granite_encoder {
  ggml_tensor *input_w = nullptr, *input_b = nullptr;
  ggml_tensor* mel_filters = nullptr;
  ggml_tensor *ctc_out_w = nullptr, *ctc_out_b = nullptr, *ctc_mid_w = nullptr, *ctc_mid_b = nullptr;
  std::vector<core_granite_layer> layers;
  core_granite_dims dims;
  core_granite_rel rel;
};
void core_granite_encoder_free(core_granite_encoder& enc);

// Looks up and checks the encoder's tensors ("enc.input", "enc.ctc_out", "enc.ctc_mid",
// "enc.blk.N." ..., "audio.mel_filters" of 257 × 80 f32 values when present). False after
// the lookup's "tag: ..." lines.
bool core_granite_lookup(core_tensor_lookup& look, core_granite_encoder& enc);

// Folds each layer's batch norm into its scale and shift and builds the relative-position
// tables of the layers that can have them; "tag: unsupported RPE type ..." for the others.
struct core_granite_prepared {
  int folded = 0;
  int tables = 0;
};
core_granite_prepared core_granite_prepare(core_granite_encoder& enc, const core_runtime& rt);

// A comma-separated list of layer numbers: blanks and tabs around each entry are dropped,
// empty entries skipped, leading digits taken; an entry that is no 32-bit number is logged
// ("tag: ignoring unparseable WHAT entry '...'") and skipped.
std::vector<int> core_granite_layer_list(const std::string& text, const char* tag, const char* what);

// T rows of 160 log-mel features (log10, floored at 1e-10, clamped to the spectrogram's
// largest value − 8, then (x + 4) / 4) of 16 kHz samples, from a 257 × 80 frequency-major
// filterbank; empty when the samples make no pair of frames.
std::vector<float> core_granite_mel(const ggml_tensor* filters, const float* samples, int n_samples, int* T);

// Which outputs a run gives. Entry 0 names the input projection's output, L the output of
// layer L; an entry outside 0..n_layers gives the final output on the graph path and zeros
// on the step path.
struct core_granite_plan {
  std::vector<int> layers;
  int self_cond_layer = 0;            // 1-based layer followed by the self-conditioning step; 0 none
  bool take_after_self_cond = false;  // an entry naming that layer takes x after the step
  bool append_final = true;           // the final output after the entries' outputs
  bool heads = false;                 // also the final hidden rows, mid softmax and final CTC logits
};

struct core_granite_result {
  std::vector<float> output;  // T rows of `width`
  int width = 0;
  // with plan.heads: T rows of d_model; T rows of the CTC classes (empty without the step or
  // the head)
  std::vector<float> final_hidden, mid_probs, ctc_logits;
};

// The encoder as one graph; false after "tag_encoder_graph: alloc failed", "... compute
// failed" or, when it would not fit the runtime's node budget, "... nodes exceed ...".
// Without a complete set of relative tables every layer attends within its blocks without
// relative positions.
bool core_granite_encoder_graph(const core_granite_encoder& enc, const core_granite_plan& plan, core_runtime& rt,
                                const float* features, int T, core_granite_result& out);

// Rows of a block of the blocked encoder below (whole attention blocks from the first row):
// a shorter rest joins the block before it, so every product has pieces of this many
// columns or more.
constexpr int kGraniteBlockLeast = 256;

// The same in blocks of block_rows rows (rounded down to whole attention blocks), each layer's
// attention over a block and its convolution over the block and the rows its kernel reads
// around it: what a run holds past the weights is the encoder's rows, its outputs and a
// block's activations, and every row takes the path one graph gives it, for the same bits.
// An input of one block or less runs as one graph.
bool core_granite_encoder_blocks(const core_granite_encoder& enc, const core_granite_plan& plan, core_runtime& rt,
                                 const float* features, int T, int block_rows, core_granite_result& out);

// The same as small graphs and host loops; a layer without its table attends without
// relative positions. A failing small graph ends the run (false): its output would be stale.
// At verbosity 2 the value statistics of layers 1, 4, 8 and the last (with their first
// values when `first_values`).
bool core_granite_encoder_steps(const core_granite_encoder& enc, const core_granite_plan& plan, core_runtime& rt,
                                const float* features, int T, int verbosity, bool first_values,
                                core_granite_result& out);

// Minimum, maximum and mean of n values, for the verbosity-2 lines.
struct core_value_stats {
  float lo = 0, hi = 0;
  double mean = 0;
};
core_value_stats core_value_stats_of(const float* x, size_t n);

// A malloc'd copy of v (one float when empty), for the families' C results.
float* core_malloc_floats(const std::vector<float>& v);

// Whether an environment switch is on: set, non-empty and not beginning with "0".
bool core_env_on(const char* name);

// A stage timer: prints "  bench: NAME ms" when it ends, if `on`.
class core_stage_timer {
 public:
  core_stage_timer(const char* name, bool on);
  ~core_stage_timer();
  core_stage_timer(const core_stage_timer&) = delete;
  core_stage_timer& operator=(const core_stage_timer&) = delete;
  // Prints now and not again at the end.
  void stop();

 private:
  const char* name_;
  bool on_;
  int64_t start_us_;
};
