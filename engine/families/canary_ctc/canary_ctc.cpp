// canary-ctc: load (keys, vocabulary, weights with their shapes checked, batch norm folded),
// the encoder with its CTC head on the context's scheduler, the greedy decoding into text
// with byte ranges, and the session's branch.

#include "engine/families/canary_ctc/canary_ctc.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/ctc.h"
#include "engine/core/decoding_state.h"
#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/canary_ctc/canary_ctc_impl.h"

namespace {

// Turns audio samples into mel features, runs them through a FastConformer encoder and a linear
// CTC head, and collapses the best class of each frame into tokens and text. Loading has a fixed
// order: keys, dimension check, runtime, weights, tensor binding, batch norm fold, then the
// scheduler. Inference only reads the context and takes its runtime as a separate argument, so the
// context's own runtime and the decoding states share one set of weights. The session reaches all
// this through the table of operations at the end, whose two transcribe entries meet in the same
// helper.
constexpr const char* kTag = "canary_ctc";

// Each lookup gets the field's present value as its fallback, so a key that is absent leaves the
// struct's default in place, such as 8 for frame_dur_cs.
void read_keys(canary_ctc_hparams& h, const gguf_context* meta) {
  fastconformer_read_keys(meta, std::string(kTag) + ".", "n_layers", h);
  auto u32 = [&](const char* key, uint32_t& v) { v = core_gguf_get_u32(meta, (std::string(kTag) + "." + key).c_str(), v); };
  u32("vocab_size", h.vocab_size);
  u32("blank_id", h.blank_id);
  u32("frame_dur_cs", h.frame_dur_cs);
  u32("xscaling", h.xscaling);
}

// Every tensor the graph reads is required: a model without one is refused here rather
// than failing (or crashing) at its first computation.
bool bind(canary_ctc_context* c) {
  const canary_ctc_hparams& h = c->hp;
  core_tensor_lookup look{c->rt.weights.tensors, kTag};
  // Encoder biases may be absent, but the head's bias may not: the graph adds it unconditionally.
  if (!fastconformer_bind(look, h, c->enc, fastconformer_biases::optional)) return false;
  c->ctc_b = look.get("ctc.bias", core_types_f32, {-1});
  // The class count is taken from the bias and then imposed on the weight, so the two cannot
  // disagree when the graph adds them. With no bias, V is -1 and the weight is still looked up, so
  // both lookups have run before look.ok is tested once at the end.
  const int64_t V = c->ctc_b ? c->ctc_b->ne[0] : -1;
  c->ctc_w = look.get("ctc.weight", core_types_matrix, {h.d_model, V});
  return look.ok;
}

// Stops at the first failure and leaves whatever was already set up in the context;
// canary_ctc_init_from_file releases it.
bool load_model(canary_ctc_context* c, const char* path) {
  gguf_context* meta = core_gguf_open_metadata(path);
  if (meta == nullptr) return false;
  canary_ctc_hparams& h = c->hp;
  read_keys(h, meta);
  std::vector<std::string> tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  if (!tokens.empty()) c->vocab = std::move(tokens);
  // Counted before the metadata is freed, because the dimension check that takes it runs
  // afterwards.
  const auto n_tensors = static_cast<size_t>(gguf_get_n_tensors(meta));
  core_gguf_free(meta);
  if (!fastconformer_dims_usable(h, kTag, n_tensors)) return false;
  // the family always runs on the best device
  if (!core_runtime_start(c->rt, kTag, true, c->params.n_threads)) return false;
  // Needs the runtime started first, since the weights are placed on rt.main.
  if (!core_gguf_load_weights(path, c->rt.main, kTag, c->rt.weights)) return false;
  if (!bind(c)) return false;
  sonus_log(GGML_LOG_LEVEL_INFO, "canary_ctc: vocab=%u  d_model=%u  n_layers=%u  n_heads=%u  ff=%u\n", h.vocab_size,
            h.d_model, h.n_layers, h.n_heads, h.ff_dim);
  return true;
}

// A token's bytes within the joined texts, before the trim.
struct piece_span {
  int offset, length;
};

}  // namespace

// At most 4 threads: 2 cores give 2, 16 give 4, and an unknown count of 0 also gives 4.
canary_ctc_params canary_ctc_default_params() {
  const auto hw = static_cast<unsigned>(ggml_cpu_cores_available());
  return {static_cast<int32_t>(std::min(hw == 0 ? 4u : hw, 4u)), 1};
}

// The weights belong to the runtime, so the tensor pointers in enc, ctc_w and ctc_b are dead once
// it is freed; nothing may use the context or a state opened on it afterwards.
void canary_ctc_free(canary_ctc_context* c) {
  if (c == nullptr) return;
  core_runtime_free(c->rt);
  delete c;
}

canary_ctc_context* canary_ctc_init_from_file(const char* path, canary_ctc_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new canary_ctc_context;
  c->params = params;
  // Settled before load_model, which hands the count to the runtime, and canary_ctc_features reads
  // the same field later.
  if (c->params.n_threads < 1) c->params.n_threads = 4;
  // The one way out after the context exists: it logs the path and frees a context that may be
  // only partly loaded.
  auto fail = [&]() -> canary_ctc_context* {
    sonus_log(GGML_LOG_LEVEL_ERROR, "canary_ctc: failed to load '%s'\n", path);
    canary_ctc_free(c);
    return nullptr;
  };
  if (!load_model(c, path)) return fail();
  // the shared fold takes f32 and f16 depthwise weights alike
  if (!fastconformer_fold_all(c->enc.layers, c->hp.d_model, kFastConformerEps, kTag)) return fail();
  // The node count comes from the same function that sizes the graph in canary_ctc_logits_on;
  // change both together, or the scheduler may be too small for the graph.
  if (!core_runtime_make_sched(c->rt, fastconformer_graph_nodes(c->hp.n_layers))) return fail();
  return c;
}

std::vector<float> canary_ctc_features(const canary_ctc_context* c, const float* pcm, int n, int* n_frames) {
  const canary_ctc_hparams& h = c->hp;
  core_mel_params p = fastconformer_mel_params(static_cast<int>(h.n_fft), static_cast<int>(h.hop_length),
                                               static_cast<int>(h.win_length), static_cast<int>(h.n_mels),
                                               c->params.n_threads);
  // Keeps the final centred frame: 16000 samples at a hop of 160 give 101 frames, not 100.
  p.drop_last_frame = 0;
  return fastconformer_features(c->enc.fb, c->enc.window, pcm, n, p, n_frames);
}

int32_t canary_ctc_compute_logits(canary_ctc_context* c, const float* pcm, int n_samples, float** logits, int* n_frames,
                                  int* n_classes) {
  // Checked here as well as in canary_ctc_logits_on, because passing c->rt would already
  // dereference a null context.
  if (c == nullptr) {
    if (logits) *logits = nullptr;
    return -1;
  }
  return canary_ctc_logits_on(c, c->rt, pcm, n_samples, logits, n_frames, n_classes);
}

int32_t canary_ctc_logits_on(const canary_ctc_context* c, core_runtime& rt, const float* pcm, int n_samples,
                             float** logits, int* n_frames, int* n_classes) {
  // Cleared before any check, so a caller may free the pointer whatever the status. The two counts
  // are written only on success.
  if (logits) *logits = nullptr;
  if (c == nullptr || pcm == nullptr || n_samples < 1 || logits == nullptr || n_frames == nullptr ||
      n_classes == nullptr)
    return -1;
  const canary_ctc_hparams& h = c->hp;
  int T = 0;
  const std::vector<float> mel = canary_ctc_features(c, pcm, n_samples, &T);
  if (T == 0) return -1;
  // The encoder's length has to be known before the graph is built, since it sizes the position
  // input: one column for each relative offset from -(Tp-1) to Tp-1. With T = 101, Tp is 13 and
  // there are 25 columns.
  const int64_t Tp = fastconformer_subsampled(c->enc.pre, T, true);
  if (Tp < 1) return -1;
  core_graph g(rt, fastconformer_graph_nodes(h.n_layers));
  ggml_tensor* enc =
      fastconformer_encoder(g.ctx, core_graph_in(g.ctx, GGML_TYPE_F32, "mel", h.n_mels, T),
                            core_graph_in(g.ctx, GGML_TYPE_F32, "pos_enc", h.d_model, 2 * Tp - 1), c->enc.pre,
                            h.subsampling_channels, c->enc.layers, fastconformer_block_of(h), h.xscaling != 0);
  // The weight is {d_model, V} and the encoder output {d_model, Tp}, so the product is {V, Tp} and
  // the bias is broadcast over the frames. Hence ne[0] counts classes, ne[1] counts frames, and
  // the scores of one frame lie side by side.
  ggml_tensor* out = ggml_add(g.ctx, ggml_mul_mat(g.ctx, c->ctc_w, enc), c->ctc_b);
  core_graph_out(g.gf, out, "ctc_logits");
  const std::vector<float> pos = core_rel_pos_sinusoids(static_cast<int>(h.d_model), static_cast<int>(Tp));
  switch (core_runtime_run(
      rt, g.gf, {{"mel", mel.data(), mel.size() * sizeof(float)}, {"pos_enc", pos.data(), pos.size() * sizeof(float)}},
      "encoder")) {
    case core_compute_status::alloc_failed:
      return -2;
    case core_compute_status::compute_failed:
      return -3;
    case core_compute_status::ok:
      break;
  }
  ggml_tensor* t = ggml_graph_get_tensor(g.gf, "ctc_logits");
  if (t == nullptr) return -4;
  const size_t count = static_cast<size_t>(t->ne[0]) * static_cast<size_t>(t->ne[1]);
  *logits = core_runtime_output(rt, g.gf, "ctc_logits", count);
  if (*logits == nullptr) return -4;
  *n_classes = static_cast<int>(t->ne[0]);
  *n_frames = static_cast<int>(t->ne[1]);
  return 0;
}

// Makes two passes: the first turns runs into pieces and joins them while noting byte ranges, the
// second shifts those ranges onto the trimmed text. The result owns its arrays and must go to
// canary_ctc_result_free.
canary_ctc_result* canary_ctc_greedy_decode(const canary_ctc_context* c, const float* logits, int n_frames,
                                            int n_classes) {
  if (c == nullptr || logits == nullptr || n_frames < 1 || n_classes < 1) return nullptr;
  // The UTF-8 bytes of U+2581, the mark that begins a word in the vocabulary's pieces.
  static const std::string kMark = "\xE2\x96\x81";
  struct token {
    core_ctc_run run;
    piece_span span;
  };
  std::vector<token> tokens;
  std::string joined;
  for (const core_ctc_run& r : core_ctc_greedy(logits, n_frames, n_classes, static_cast<int>(c->hp.blank_id))) {
    // Drops classes that have no piece. An empty vocabulary therefore gives an empty text and no
    // tokens rather than a failure.
    if (r.id < 0 || static_cast<size_t>(r.id) >= c->vocab.size()) continue;
    const std::string& piece = c->vocab[static_cast<size_t>(r.id)];
    std::string text;
    // The three-byte mark becomes one space, so byte lengths follow the text and not the piece. A
    // bare mark yields just the space and still counts as a token.
    if (piece.size() > 2 && piece.compare(0, 3, kMark) == 0) {
      text.assign(1, ' ').append(piece, 3, std::string::npos);
    } else if (piece.size() > 1 && piece.front() == '<' && piece.back() == '>') {
      // Skipped only after the runs are formed, so a special token between two equal ones still
      // keeps them apart.
      continue;  // special token
    } else {
      text = piece;
    }
    // Must precede the append: the joined length at this moment is the token's offset.
    tokens.push_back({r, {static_cast<int>(joined.size()), static_cast<int>(text.size())}});
    joined += text;
  }
  const size_t first = joined.find_first_not_of(' ');
  const int lead = first == std::string::npos ? 0 : static_cast<int>(first);
  const std::string trimmed =
      first == std::string::npos ? std::string() : joined.substr(first, joined.find_last_not_of(' ') - first + 1);

  // Zeroed, so that canary_ctc_result_free can take a result whose arrays are only partly
  // allocated.
  auto* r = static_cast<canary_ctc_result*>(std::calloc(1, sizeof(canary_ctc_result)));
  if (r == nullptr) return nullptr;
  r->text = static_cast<char*>(std::malloc(trimmed.size() + 1));
  const size_t n = tokens.size();
  if (n > 0) {
    r->ids = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
    r->probs = static_cast<float*>(std::malloc(n * sizeof(float)));
    r->frame_first = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
    r->frame_last = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
    r->text_offset = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
    r->text_length = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
  }
  if (r->text == nullptr || (n > 0 && (!r->ids || !r->probs || !r->frame_first || !r->frame_last || !r->text_offset ||
                                       !r->text_length))) {
    canary_ctc_result_free(r);
    return nullptr;
  }
  std::memcpy(r->text, trimmed.c_str(), trimmed.size() + 1);
  // The end of the kept text, counted in the untrimmed string as the spans are. For " Hello
  // world", lead is 1 and end is 12. The span {0, 6} starts from 1 and becomes offset 0, length 5;
  // the span {6, 6} becomes offset 5, length 6.
  const int end = lead + static_cast<int>(trimmed.size());
  for (size_t i = 0; i < n; ++i) {
    const token& t = tokens[i];
    r->ids[i] = t.run.id;
    r->probs[i] = t.run.p;
    r->frame_first[i] = t.run.first;
    r->frame_last[i] = t.run.last;
    const int from = std::max(t.span.offset, lead);
    r->text_offset[i] = std::max(0, from - lead);
    // A span wholly inside trimmed space would come out negative or zero, so it is held at 0 and
    // the token stays in the arrays.
    r->text_length[i] = std::max(0, std::min(end, t.span.offset + t.span.length) - from);
  }
  r->n_tokens = static_cast<int32_t>(n);
  return r;
}

int32_t canary_ctc_frame_duration(const canary_ctc_context* c) {
  return c ? static_cast<int32_t>(c->hp.frame_dur_cs) : 0;
}

void canary_ctc_result_free(canary_ctc_result* r) {
  if (r == nullptr) return;
  for (void* p : {static_cast<void*>(r->text), static_cast<void*>(r->ids), static_cast<void*>(r->probs),
                  static_cast<void*>(r->frame_first), static_cast<void*>(r->frame_last),
                  static_cast<void*>(r->text_offset), static_cast<void*>(r->text_length)})
    std::free(p);
  std::free(r);
}

// ---- the session's branch ----

namespace {

// Without a requested thread count the default stands; a requested count below 1 is replaced by 4
// in canary_ctc_init_from_file.
void* open(const sonus_open_request& request) {
  canary_ctc_params p = canary_ctc_default_params();
  if (request.has_threads) p.n_threads = request.n_threads;
  p.flag = 0;
  return canary_ctc_init_from_file(request.model_path, p);
}

void close(void* ctx) { canary_ctc_free(static_cast<canary_ctc_context*>(ctx)); }

// Shared by both transcribe entries, which differ only in the runtime they pass. Any failure in
// the logits or the decoding returns null.
sonus_result* transcribe_on(const canary_ctc_context* c, core_runtime& rt, const float* samples, int n) {
  float* logits = nullptr;
  int frames = 0, classes = 0;
  if (canary_ctc_logits_on(c, rt, samples, n, &logits, &frames, &classes) != 0 || logits == nullptr) {
    std::free(logits);
    return nullptr;
  }
  canary_ctc_result* r = canary_ctc_greedy_decode(c, logits, frames, classes);
  std::free(logits);
  if (r == nullptr) return nullptr;
  std::vector<sonus::ctc_span> spans;
  for (int i = 0; i < r->n_tokens; ++i)
    spans.push_back({r->text_offset[i], r->text_length[i], r->frame_first[i], r->frame_last[i], r->probs[i]});
  // Built before the decoded result is freed, because r->text is passed in by pointer.
  sonus_result* result = sonus::ctc_spans_result(n, r->text, spans, canary_ctc_frame_duration(c));
  canary_ctc_result_free(r);
  return result;
}

sonus_result* transcribe(sonus_session&, void* ctx, const float* samples, int n, const sonus_call&) {
  auto* c = static_cast<canary_ctc_context*>(ctx);
  return transcribe_on(c, c->rt, samples, n);
}

// A decoding state is a runtime of its own over the context's weights.
void* state_open(void* ctx) { return core_state_open(ctx, static_cast<canary_ctc_context*>(ctx)->rt); }

sonus_result* transcribe_on_state(sonus_session&, void*, void* state, int n_threads, const float* samples, int n,
                                  const sonus_call&) {
  // The state carries its own pointer to the context, which must therefore outlive it; the context
  // argument is ignored.
  auto* s = static_cast<core_state*>(state);
  core_runtime_set_threads(s->rt, n_threads);
  sonus_result* r = transcribe_on(static_cast<const canary_ctc_context*>(s->ctx), s->rt, samples, n);
  // Gives the compute buffers back between calls, so an idle state holds less memory. The result
  // is already complete by then.
  core_runtime_release_buffers(s->rt);
  return r;
}

// The encoder, and the logits of every frame.
size_t call_bytes(const canary_ctc_context* c, double seconds) {
  // A hundred mel frames a second, reduced by 8, with one added for the remainder: 1 s gives 13
  // and 30 s gives 376.
  const size_t frames = static_cast<size_t>(seconds * 100) / 8 + 1;
  // One class more than the vocabulary, for the blank. The score block is counted twice: 376
  // frames with the default 16384 entries come to 376 × 16385 × 4 × 2 = 49,286,080 bytes.
  return sonus_state::kRuntimeBytes + sonus_state::fastconformer_bytes(c->hp, seconds) + 2 * frames * (c->hp.vocab_size + 1) * sizeof(float);
}

// Weights are counted once as shared, while each state is charged for a chunk of kChunkSeconds.
void state_memory(const sonus_session&, void* ctx, size_t* shared, size_t* per_state) {
  const auto* c = static_cast<const canary_ctc_context*>(ctx);
  *shared = core_runtime_weight_bytes(c->rt);
  *per_state = call_bytes(c, sonus_state::kChunkSeconds);
}

// The same estimate as for a state, but for the actual length of the samples.
size_t call_memory(const sonus_session&, void* ctx, int n) {
  return call_bytes(static_cast<const canary_ctc_context*>(ctx), sonus_state::seconds_of(n));
}

}  // namespace

// A const object at namespace scope has internal linkage in C++; this declaration makes the table
// visible to other translation units.
extern const sonus_family_ops canary_ctc_family_ops;
const sonus_family_ops canary_ctc_family_ops{
    .open = open,
    .close = close,
    .transcribe = transcribe,
    .state_open = state_open,
    .state_close = core_state_close,
    .transcribe_on_state = transcribe_on_state,
    .state_memory = state_memory,
    .call_memory = call_memory,
};
