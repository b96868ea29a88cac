#pragma once
// The records behind whisper_context and whisper_state, shared by the recogniser's files
// and its tests.

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/runtime.h"
#include "engine/families/whisper/whisper.h"
#include "engine/families/whisper/whisper_records.h"

constexpr int WHISPER_N_FFT = 400;
constexpr int WHISPER_HOP = 160;
constexpr int WHISPER_SAMPLE_RATE = 16000;
constexpr int WHISPER_CHUNK_SAMPLES = 480000;  // 30 s of padding after the audio
constexpr int WHISPER_MAX_NODES = 4096;
constexpr int WHISPER_MAX_DECODERS = 8;

struct whisper_hyperparams {
  int32_t n_vocab = 51864;
  int32_t n_audio_ctx = 1500;
  int32_t n_audio_state = 384;
  int32_t n_audio_head = 6;
  int32_t n_audio_layer = 4;
  int32_t n_text_ctx = 448;
  int32_t n_text_state = 384;
  int32_t n_text_head = 6;
  int32_t n_text_layer = 4;
  int32_t n_mels = 80;
  int32_t ftype = 1;
  float eps = 1e-5f;
};

struct whisper_mel_filters {
  int32_t n_mel = 0;
  int32_t n_fft = 0;
  std::vector<float> data;
};

struct whisper_vocabulary {
  int32_t n_vocab = 51864;
  // Dense by id: a file may declare a large n_vocab with a short list, and every id past
  // the list still gets a name.
  std::unordered_map<std::string, whisper_token_id> token_to_id;
  std::vector<std::string> id_to_token;
  whisper_token_id eot = 50256;
  whisper_token_id sot = 50257;
  whisper_token_id translate = 50357;
  whisper_token_id transcribe = 50358;
  whisper_token_id solm = 50359;
  whisper_token_id prev = 50360;
  whisper_token_id nosp = 50361;
  whisper_token_id not_ = 50362;
  whisper_token_id beg = 50363;
  bool is_multilingual() const { return n_vocab >= 51865; }
  int num_languages() const { return n_vocab - 51765 - (is_multilingual() ? 1 : 0); }
  // The text of an id, or null outside the vocabulary.
  const std::string* text_of(whisper_token_id id) const {
    return id >= 0 && static_cast<size_t>(id) < id_to_token.size() ? &id_to_token[static_cast<size_t>(id)] : nullptr;
  }
  // The text of an id, or an empty text outside the vocabulary.
  const std::string& text_or_empty(whisper_token_id id) const {
    static const std::string empty;
    const std::string* text = text_of(id);
    return text ? *text : empty;
  }
};

// The 15 tensors of a block (decoder blocks add the 9 cross-attention ones).
struct whisper_layer {
  ggml_tensor *mlp_ln_w = nullptr, *mlp_ln_b = nullptr;
  ggml_tensor *mlp_0_w = nullptr, *mlp_0_b = nullptr;
  ggml_tensor *mlp_1_w = nullptr, *mlp_1_b = nullptr;  // "mlp.2"
  ggml_tensor *attn_ln_w = nullptr, *attn_ln_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *o_w = nullptr, *o_b = nullptr;
  ggml_tensor *c_ln_w = nullptr, *c_ln_b = nullptr;
  ggml_tensor *c_q_w = nullptr, *c_q_b = nullptr, *c_k_w = nullptr, *c_v_w = nullptr, *c_v_b = nullptr;
  ggml_tensor *c_o_w = nullptr, *c_o_b = nullptr;
};

struct whisper_weights {
  int size_class = 0;
  whisper_hyperparams hparams;
  whisper_mel_filters filters;
  ggml_tensor *e_pe = nullptr, *e_conv_1_w = nullptr, *e_conv_1_b = nullptr, *e_conv_2_w = nullptr,
              *e_conv_2_b = nullptr, *e_ln_w = nullptr, *e_ln_b = nullptr;
  ggml_tensor *d_pe = nullptr, *d_te = nullptr, *d_ln_w = nullptr, *d_ln_b = nullptr;
  std::vector<whisper_layer> layers_encoder;
  std::vector<whisper_layer> layers_decoder;
  std::vector<ggml_context*> ctxs;
  std::vector<ggml_backend_buffer_t> buffers;
  int n_loaded = 0;
  std::map<std::string, ggml_tensor*> tensors;
};

struct whisper_encoder_stage;
struct whisper_encoder_stage_free {
  void operator()(whisper_encoder_stage* stage) const;
};

struct whisper_context {
  int64_t load_start_us = 0;
  int64_t load_time_us = 0;
  ggml_type wtype = GGML_TYPE_F16;
  ggml_type itype = GGML_TYPE_F16;
  whisper_context_options params{};
  whisper_weights model;
  whisper_vocabulary vocab;
  whisper_state* state = nullptr;
  std::string path_model;
  // Made with the first decoding state, shared by all of them.
  std::unique_ptr<whisper_encoder_stage, whisper_encoder_stage_free> encoder;
  size_t decode_compute_bytes = 0;  // a state's decoder scheduler buffers, from the first state
};

struct whisper_kv_slot {
  int32_t pos = -1;
  std::set<int32_t> seq_ids;
};

// The engine's key-value cache with the sequences that own each of its positions, so
// that several decoders share one cache.
struct whisper_kv_store {
  uint32_t head = 0;
  uint32_t size = 0;
  uint32_t n = 0;
  std::vector<whisper_kv_slot> slots;
  core_kv_cache cache;
};

struct whisper_token_batch {
  int32_t n_tokens = 0;
  std::vector<whisper_token_id> token;
  std::vector<int32_t> pos;
  std::vector<int32_t> n_seq_id;
  std::vector<int32_t*> seq_id;  // capacity + 1 entries, the last null
  std::vector<int32_t> seq_id_store;
  std::vector<int8_t> logits;
  int32_t capacity = 0;
};

struct whisper_graph_sched {
  ggml_backend_sched_t sched = nullptr;
  std::vector<uint8_t> meta;
};

struct whisper_mel {
  int32_t n_len = 0;
  int32_t n_len_org = 0;
  int32_t n_mel = 0;
  std::vector<float> data;  // band-major
};

struct whisper_aheads_masks {
  std::vector<ggml_tensor*> m;  // one per text layer, null when the layer has none
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

// The encoder's half of a run: the convolution, encoder and cross-projection schedulers
// with their backends, the padded self-attention store and the spectrogram scratch. One per
// context, shared by all of its decoding states under `mu`: an encoding is a few large
// products that already keep every thread busy, while the decoder's many small steps are
// what parallel calls gain from, so only the decoder's half is copied per state.
struct whisper_encoder_stage {
  std::mutex mu;
  bool ready = false;  // set by the first state, which sizes the schedulers
  std::vector<ggml_backend_t> backends;
  whisper_kv_store kv_pad;
  whisper_graph_sched sched_conv;
  whisper_graph_sched sched_encode;
  whisper_graph_sched sched_cross;
  ggml_tensor* embd_conv = nullptr;
  ggml_tensor* embd_enc = nullptr;
  std::vector<float> inp_mel;
};

struct whisper_state {
  int64_t t_sample_us = 0, t_encode_us = 0, t_decode_us = 0, t_batchd_us = 0, t_prompt_us = 0, t_mel_us = 0;
  int32_t n_sample = 0, n_encode = 0, n_decode = 0, n_batchd = 0, n_prompt = 0, n_fail_p = 0, n_fail_h = 0;

  whisper_kv_store kv_self;
  whisper_kv_store kv_cross;

  whisper_mel mel;
  whisper_token_batch batch;
  whisper_run_decoder decoders[WHISPER_MAX_DECODERS];

  std::vector<ggml_backend_t> backends;
  whisper_graph_sched sched_decode;

  ggml_tensor* embd_enc = nullptr;  // the last encoding this state asked for, in the shared stage
  int encode_threads = 0;           // above the run's thread count: the threads of an encoding

  std::vector<float> inp_mask;
  std::vector<float> logits;

  whisper_aheads_masks aheads_masks;
  ggml_tensor* aheads_cross_QKs = nullptr;
  std::vector<float> aheads_cross_QKs_data;

  int32_t exp_n_audio_ctx = 0;  // above 0: replaces n_audio_ctx in every graph

  // The voice-activity pass of a full run (created on first use) and the table that maps
  // times of the reduced audio back to the source.
  void* vad_context = nullptr;
  void (*vad_free)(void*) = nullptr;
  std::vector<std::pair<int64_t, int64_t>> vad_time_table;
  bool has_vad_time_table = false;

  // Energy of the padded samples for token times; the full run fills it.
  std::vector<float> energy;
  int32_t lang_id = 0;

  // What a full run leaves behind and carries from window to window (and run to run).
  std::vector<whisper_text_segment> segments;
  std::vector<whisper_token_id> prompt_past;  // past text
  std::vector<whisper_token_id> prompt_kept;  // the repeated initial prompt
  float no_speech_prob = 0.0f;
  int64_t ts_window_start = 0;
  int64_t ts_last_time = 0;
  whisper_token_id ts_last_id = 0;
  std::unique_ptr<whisper_vad_state> vad;
  std::vector<whisper_beam_candidate> beam_candidates[WHISPER_MAX_DECODERS];
};

// Internal steps, exposed for the tests.
// Token steps a window's decoders take at most.
inline int whisper_max_steps(const whisper_hyperparams& hp) { return hp.n_text_ctx / 2 - 4; }
// Cells the self-attention store needs for n_dec decoders. Sampling decoders only add cells,
// one a step each after the shared prompt, and prompt plus steps stay within the text
// context. Beams free and reuse cells, and where a reused run lands depends on the size, so
// beams keep a size with ample room.
int whisper_self_store_cells(const whisper_hyperparams& hp, bool beam, int n_dec);
// Bytes a context holds once (weights, the shared encoder stage) and the most one decoding
// state takes with n_dec decoders.
size_t whisper_shared_bytes(const whisper_context& ctx);
size_t whisper_state_bytes(const whisper_context& ctx, bool beam, int n_dec);
std::vector<ggml_backend_t> whisper_backend_init(const whisper_context_options& params);
bool whisper_kv_cache_init(whisper_kv_store& store, ggml_backend_t backend, ggml_type type, int head_dim,
                           int n_heads, int layers, int size);
void whisper_kv_cache_free(whisper_kv_store& store);
// The rows of the batch whose logits are wanted (appended to `rows` when not null), counted.
int whisper_batch_outputs(const whisper_token_batch& batch, std::vector<int32_t>* rows);
bool whisper_kv_cache_find_slot(whisper_kv_store& store, const whisper_token_batch& batch);
void whisper_kv_store_clear(whisper_kv_store& store);
void whisper_kv_store_remove(whisper_kv_store& store, int32_t seq_id, int32_t p0, int32_t p1);
void whisper_kv_store_copy(whisper_kv_store& store, int32_t src, int32_t dst, int32_t p0, int32_t p1);
void whisper_token_batch_init(whisper_token_batch& batch, int capacity);
void whisper_token_batch_fill(whisper_token_batch& batch, const whisper_token_id* tokens, int n, int n_past,
                              int seq_id);
// Readies the context's shared encoder stage (once, the first state's call sizes it).
bool whisper_encoder_stage_init(whisper_context& ctx, whisper_state& state);
bool whisper_sched_graph_init(whisper_graph_sched& sched, std::vector<ggml_backend_t> backends,
                              const std::function<ggml_cgraph*()>& builder);
size_t whisper_graph_sched_size(const whisper_graph_sched& sched);
bool aheads_masks_init(const whisper_context_options& params, const whisper_hyperparams& hparams,
                       whisper_aheads_masks& masks, ggml_backend_t backend);
std::vector<int> whisper_alignment_heads_of_layer(const whisper_context_options& params, int layer, int n_text_layer,
                                                  int n_head);

ggml_cgraph* whisper_conv_graph(whisper_context& ctx, whisper_state& state);
ggml_cgraph* whisper_encoder_graph(whisper_context& ctx, whisper_state& state);
ggml_cgraph* whisper_cross_graph(whisper_context& ctx, whisper_state& state);
ggml_cgraph* whisper_decoder_graph(whisper_context& ctx, whisper_state& state, const whisper_token_batch& batch,
                                   bool save_alignment_heads_QKs, bool worst_case);
bool whisper_graph_compute(ggml_backend_sched_t sched, ggml_cgraph* graph, int n_threads, bool reset);
bool whisper_encode_run(whisper_context& ctx, whisper_state& state, int mel_offset, int n_threads,
                        whisper_abort_hook abort_callback, void* abort_data);
bool whisper_decode_run(whisper_context& ctx, whisper_state& state, const whisper_token_batch& batch, int n_threads,
                        bool save_alignment_heads_QKs, whisper_abort_hook abort_callback, void* abort_data);

bool whisper_log_mel_compute(whisper_state& state, const float* samples, int n_samples, int sample_rate, int frame_size,
                             int frame_step, int n_mel, int n_threads, const whisper_mel_filters& filters,
                             whisper_mel& mel);

// The tokenizer's word split (the pattern's matches, in order).
std::vector<std::string> whisper_split_words(const std::string& text);

// Logits processing, sampling and scoring of one token step.
void whisper_filter_logits(whisper_context& ctx, whisper_state& state, whisper_run_decoder& decoder,
                           const whisper_full_options& params, float temperature);
void whisper_log_softmax(const float* logits, int n, float* logprobs);
void whisper_softmax_probs(const float* logits, int n, const float* logprobs, float* probs);
whisper_token_record whisper_pick_token(const whisper_context& ctx, whisper_run_decoder& decoder, bool best,
                                        int n_alternatives, std::vector<whisper_token_alternative>* alternatives);
std::vector<whisper_token_record> whisper_pick_tokens_top_k(const whisper_context& ctx, whisper_run_decoder& decoder,
                                                            int k);
void whisper_top_alternatives(const float* probs, int n, whisper_token_id chosen, int n_alternatives,
                              std::vector<whisper_token_alternative>& out);
void whisper_score_sequence(const whisper_full_options& params, whisper_token_sequence& sequence);
// Per-decoder work of a token step, spread over up to n_threads threads.
void whisper_sampling_step(whisper_context& ctx, whisper_state& state, const whisper_full_options& params,
                           int n_decoders, float temperature);
void whisper_logits_step(whisper_context& ctx, whisper_state& state, const whisper_full_options& params, int n_decoders,
                         float temperature);

// Grammar: lowers the logits of tokens the decoder's grammar rejects, and moves the grammar
// past an accepted token.
whisper_grammar_state whisper_grammar_start(const whisper_grammar_item* const* rules, size_t n_rules,
                                            size_t start_rule);
void whisper_grammar_mask_logits(const whisper_context& ctx, const whisper_full_options& params, float* logits,
                                 const whisper_grammar_state& grammar);
void whisper_grammar_take_token(const whisper_context& ctx, whisper_grammar_state& grammar, whisper_token_id id);
// Code points of `text` (then a 0) continuing from `partial`, and the remainder after it.
std::pair<std::vector<uint32_t>, whisper_utf8_remainder> whisper_utf8_decode_prefix(const std::string& text,
                                                                                    whisper_utf8_remainder partial);

// Token times and wrapping of the state's segments.
void whisper_exp_compute_token_level_timestamps(whisper_context& ctx, whisper_state& state, int i_segment,
                                                float thold_pt, float thold_ptsum);
int whisper_split_long_segment(whisper_context& ctx, whisper_state& state, int max_len, bool split_on_word);
std::vector<float> whisper_signal_energy(const float* samples, int n);
// Segment times of the state's last run, mapped back to the recording after a
// voice-activity pass.
int64_t whisper_segment_t0(const whisper_state& state, int i_segment);
int64_t whisper_segment_t1(const whisper_state& state, int i_segment);

// Token times from the alignment heads: sets `dtw_time` of the text tokens of segments
// i_segment .. i_segment + n_segments - 1 of the window at `seek`, n_frames long.
void whisper_dtw_token_times(whisper_context& ctx, whisper_state& state, const whisper_full_options& params,
                             int i_segment, int n_segments, int64_t seek, int n_frames, int medfilt_width,
                             int n_threads);
// The median of `userdata` (an odd int width) values along the third extent, reflected at
// the ends; a ggml custom operation for one thread.
void whisper_median_filter(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata);
// The cheapest monotone path through x (n_rows along the first extent, n_cols along the
// second; strides in bytes) as (row, column) pairs from (0, 0) on.
std::vector<std::pair<int32_t, int32_t>> whisper_dtw_backtrace(const float* x, int64_t n_rows, int64_t n_cols,
                                                               size_t row_stride, size_t col_stride);
