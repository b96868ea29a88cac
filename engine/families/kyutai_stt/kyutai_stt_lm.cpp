// The kyutai-stt language model: one step per codec frame (the previous text token and the
// frame's audio codes in, text logits out) over the shared decoder layers, the greedy loop,
// the beam search's hooks over cache snapshots, the emission of text and the transcription.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/beam_decode.h"
#include "engine/core/sonus_decode.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_result.h"
#include "engine/families/kyutai_stt/kyutai_stt_impl.h"

// Runs the language model one codec frame at a time and gathers its tokens into a transcript. The
// transcription entry encodes the audio to codes, sets up a fresh cache, then drives the step
// either greedily or through the beam search, and each chosen token passes through one emitter
// that builds the text and the optional lists. Steps share the context's cache, so a position can
// only follow those already stored there, and the cache must be initialised before the first step.
bool kyutai_stt_lm_step(kyutai_stt_context* c, int32_t prev_text, const std::vector<std::vector<int32_t>>& codes,
                        int32_t frame, int32_t position, std::vector<float>& logits) {
  if (c == nullptr || frame < 0 || position < 0) return false;
  const kyutai_stt_hparams& h = c->hp;
  // The id text_card itself is accepted: it is the start token, one past the last id the logits
  // can pick. Lists beyond n_q are ignored.
  if (prev_text < 0 || prev_text > static_cast<int32_t>(h.text_card) || codes.size() < h.n_q) return false;
  if (!core_kv_cache_fits(c->kv, kKyutaiTag, position, 1)) return false;
  std::vector<int32_t> audio(h.n_q, static_cast<int32_t>(h.card));  // frame 0 reads the initial token
  // The codes of frame 0 are never read, and a list too short for the frame fails the step before
  // any graph is built.
  if (frame > 0) {
    for (uint32_t d = 0; d < h.n_q; ++d) {
      if (static_cast<size_t>(frame) >= codes[d].size()) return false;
      audio[d] = codes[d][static_cast<size_t>(frame)];
    }
  }
  // Counted before the compute, so a step that fails there still counts, while one rejected by the
  // checks above does not.
  ++c->last_steps;
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_context* ctx = g.ctx;
  ggml_tensor* x = ggml_get_rows(ctx, c->lm.token_embd, core_graph_in(ctx, GGML_TYPE_I32, "text_token", 1));
  // Sized once up front: the input list below keeps c_str() pointers into these strings, and
  // growing the vector could move them.
  std::vector<std::string> names(h.n_q);
  for (uint32_t d = 0; d < h.n_q; ++d) {
    names[d] = "audio_tok_" + std::to_string(d);
    ggml_tensor* id = core_graph_in(ctx, GGML_TYPE_I32, names[d].c_str(), 1);
    // Text and audio embeddings are summed into one column, so a frame takes one cache position
    // however many codebooks it has; with n_q = 32 that is 33 embeddings.
    x = ggml_add(ctx, x, ggml_get_rows(ctx, c->audio_embeddings[d], id));
  }
  ggml_tensor* pos = core_graph_in(ctx, GGML_TYPE_I32, "lm_pos", 1);
  core_decoder_run run;
  run.rows_at_positions = true;  // the new keys and values go to the row the position names
  x = core_decoder_layers(ctx, g.gf, x, c->lm, &c->kv, pos, nullptr, position, nullptr, &run);
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, c->lm.rms_eps), c->lm.output_norm);
  core_graph_out(g.gf, ggml_mul_mat(ctx, c->lm.output, x), "logits");
  std::vector<core_graph_input> inputs = {{"text_token", &prev_text, sizeof(int32_t)},
                                          {"lm_pos", &position, sizeof(int32_t)}};
  for (uint32_t d = 0; d < h.n_q; ++d) inputs.push_back({names[d].c_str(), &audio[d], sizeof(int32_t)});
  if (!core_runtime_compute(c->rt, g.gf, inputs, "lm step")) return false;
  float* out = core_runtime_output(c->rt, g.gf, "logits", h.text_card);
  if (out == nullptr) return false;
  logits.assign(out, out + h.text_card);
  std::free(out);
  // Set from the position rather than incremented, and only after success, so a failed step leaves
  // the length as it was.
  c->kv.n_past = position + 1;
  return true;
}

namespace {

// The lists belong to the caller and may be null; only the text is owned here.
struct emission {
  std::string text;
  std::vector<int32_t>* ids = nullptr;
  std::vector<float>* probs = nullptr;
  std::vector<int32_t>* frames = nullptr;
};

// Padding, 0 and ids past the vocabulary write nothing; a "▁" is a space.
void emit_token(const kyutai_stt_context* c, emission& e, int32_t token, float prob, int32_t frame) {
  if (token == 0 || token == static_cast<int32_t>(c->hp.existing_text_padding_id) || token < 0 ||
      static_cast<size_t>(token) >= c->tokens.size())
    return;
  const std::string& piece = c->tokens[static_cast<size_t>(token)];
  for (size_t i = 0; i < piece.size(); ++i) {
    // Near the end of the piece compare sees fewer than 3 bytes and simply differs. A match skips
    // 2 bytes here and 1 in the loop: the 6 bytes of "▁the" become the 4 of " the".
    if (piece.compare(i, 3, "\xE2\x96\x81") == 0) {
      e.text += ' ';
      i += 2;
    } else {
      e.text += piece[i];
    }
  }
  if (e.ids && e.probs) {
    e.ids->push_back(token);
    e.probs->push_back(prob);
  }
  if (e.frames) e.frames->push_back(frame);
}

// The row must outlive the step that filled it, so it is copied to malloc'd memory; null if that
// fails.
float* copy_row(const std::vector<float>& row) {
  auto* out = static_cast<float*>(std::malloc(row.size() * sizeof(float)));
  if (out) std::memcpy(out, row.data(), row.size() * sizeof(float));
  return out;
}

}  // namespace

// The caller's lists are appended to, not cleared. If no token writes text, the result is a
// malloc'd empty string.
char* kyutai_stt_transcribe_ex(kyutai_stt_context* c, const float* pcm, int32_t n_samples,
                               std::vector<int32_t>* out_ids, std::vector<float>* out_probs,
                               std::vector<int32_t>* out_frames) {
  if (c == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  const kyutai_stt_hparams& h = c->hp;
  const int verbosity = c->params.verbosity;
  // resampled a piece at a time as the codec reads it
  const int64_t m = kyutai_stt_resampled_count(n_samples);
  if (verbosity >= 1)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kKyutaiTag, "resampled %d → %lld samples (16k → 24k)", n_samples,
                   static_cast<long long>(m));
  // The text of a frame comes audio_delay_seconds after its sound: that much silence behind
  // the audio lets the model write the last words.
  const auto delay_frames = static_cast<int64_t>(std::floor(h.mimi_frame_rate * h.audio_delay_seconds));
  // With the default rates ⌊12.5 · 0.5⌋ = 6 frames, or 11520 samples. One second of audio is then
  // 24000 + 11520 = 35520 samples and gives 18 frames, against 12 without the silence.
  const int64_t total = m + delay_frames * kMimiHop;
  // The encoder takes its sample count as int32.
  if (total > INT32_MAX) return nullptr;
  std::vector<std::vector<int32_t>> codes;
  int32_t T = 0;
  // Reads past m return zeros, which is how the trailing silence is made without a buffer.
  auto source = [pcm, n_samples](int64_t begin, int64_t count, float* out) {
    kyutai_stt_resample_range(pcm, n_samples, begin, count, out);
  };
  if (!kyutai_stt_mimi_encode_from(c, source, static_cast<int32_t>(total), codes, &T)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "mimi encode failed");
    return nullptr;
  }
  if (verbosity >= 1)
    sonus_log_from(GGML_LOG_LEVEL_INFO, kKyutaiTag, "mimi encoded %d frames, %zu codebooks", T, codes.size());
  // T counts the delay's frames: the cache holds them and a margin of 64
  if (!kyutai_stt_kv_init(c, T + 64)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "KV cache init failed");
    return nullptr;
  }
  c->last_steps = 0;
  emission e;
  if (out_ids && out_probs) {
    e.ids = out_ids;
    e.probs = out_probs;
  }
  e.frames = out_frames;
  int32_t prev = static_cast<int32_t>(h.text_card);
  std::vector<float> logits;
  if (c->params.beam_size > 1) {
    // Frame 0 is the same for every hypothesis, so it runs once and its logits seed the search.
    if (!kyutai_stt_lm_step(c, prev, codes, 0, 0, logits)) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "beam prefill (frame 0) failed");
      // This return skips the shared release at the end, so it frees the cache itself.
      core_kv_cache_free(c->kv);
      return nullptr;
    }
    core_beam_decode::Config cfg;
    cfg.max_tokens = T;
    cfg.eot_id = -1;  // never produced: every hypothesis runs to the last frame
    cfg.vocab_size = static_cast<int>(h.text_card);
    cfg.beam_size = c->params.beam_size;
    cfg.pos_offset = 1;  // a hypothesis of k tokens steps at frame k
    auto save = [](kyutai_stt_context* k) { return core_kv_snapshot(k->kv); };
    auto restore = [](kyutai_stt_context* k, void* s) { core_kv_restore(k->kv, s); };
    auto release = [](void* s) { core_kv_snapshot_free(s); };
    auto step = [&codes](kyutai_stt_context* k, int token, int position) -> float* {
      std::vector<float> row;
      // Position doubles as the frame index: the token picked from frame 0's logits is fed at
      // position 1 with the codes of frame 1.
      return kyutai_stt_lm_step(k, token, codes, position, position, row) ? copy_row(row) : nullptr;
    };
    const core_beam_decode::Result r =
        core_beam_decode::run_with_probs_branched(c, logits.data(), save, restore, release, step, cfg);
    // One token per frame, so a token's index is its frame.
    for (size_t i = 0; i < r.tokens.size(); ++i) emit_token(c, e, r.tokens[i], r.probs[i], static_cast<int32_t>(i));
  } else {
    for (int32_t i = 0; i < T; ++i) {
      if (!kyutai_stt_lm_step(c, prev, codes, i, i, logits)) {
        sonus_log_from(GGML_LOG_LEVEL_ERROR, kKyutaiTag, "LM step failed at frame %d", i);
        break;  // keeps what was written so far
      }
      float p = 0.0f;
      // The choice is fed back at the next frame even when it is padding; the emitter only keeps
      // it out of the text.
      prev = glm_asr_sample(logits.data(), static_cast<int>(h.text_card), c->params.temperature, &p);
      if (verbosity >= 2 && (i < 5 || i % 20 == 0))
        sonus_log(GGML_LOG_LEVEL_INFO, "  [frame %d] text_token=%d logit=%.4f\n", i, prev,
                  static_cast<double>(logits[static_cast<size_t>(prev)]));
      emit_token(c, e, prev, p, i);
    }
  }
  // Also reached after a failed greedy step, so a partial transcript releases the cache too.
  core_kv_cache_free(c->kv);
  auto* out = static_cast<char*>(std::malloc(e.text.size() + 1));
  if (out) std::memcpy(out, e.text.c_str(), e.text.size() + 1);
  return out;
}

sonus_token_result* kyutai_stt_transcribe(kyutai_stt_context* c, const float* pcm, int32_t n_samples) {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  // Both lists are passed because ids and probabilities are recorded only as a pair, which keeps
  // them equally long.
  char* text = kyutai_stt_transcribe_ex(c, pcm, n_samples, &ids, &probs, nullptr);
  return text ? sonus::make_token_result(text, ids, probs) : nullptr;
}
