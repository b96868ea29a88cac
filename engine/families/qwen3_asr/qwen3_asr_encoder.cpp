// qwen3-asr front end and encoder: offered to the engine's shared audio tower first (loaded
// from the same file at first use), else run on the family's own weights.

#include "engine/core/sonus_log.h"
#include "engine/families/qwen3_asr/qwen3_asr_impl.h"

// Turns samples into mel features and mel features into audio embeddings, through the shared tower
// whenever it loads. Both steps ask qwen3_asr_tower first and turn to c->encoder only when it
// returns null. The tower is kept in the context and created under tower_mu, so threads that
// arrive together share one. A context without a path goes straight to its own weights.
audio_tower_context* qwen3_asr_tower(qwen3_asr_context* c) {
  std::lock_guard lock(c->tower_mu);
  if (c->tower != nullptr || c->path.empty()) return c->tower;
  audio_tower_params p = audio_tower_default_params();
  p.n_threads = static_cast<uint32_t>(c->params.n_threads);
  p.verbosity = c->params.verbosity;
  p.use_gpu = c->params.use_gpu ? 1 : 0;
  p.tensor_prefix = "audio.";
  p.key_prefix = "qwen3asr.audio.";
  c->tower = audio_tower_load(c->path.c_str(), &p);  // a failed load is tried again next time
  return c->tower;
}

float* qwen3_asr_compute_mel(qwen3_asr_context* c, const float* pcm, int n_samples, int* out_n_mels,
                             int* out_n_frames) {
  if (c == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  if (audio_tower_context* tower = qwen3_asr_tower(c))
    return audio_tower_mel(tower, pcm, n_samples, out_n_mels, out_n_frames);
  if (c->encoder.mel_filters == nullptr || c->encoder.mel_window == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3Tag, "model GGUF missing audio.mel_filters / audio.mel_window");
    return nullptr;
  }
  return audio_encoder_mel(c->encoder, c->audio, kQwen3Tag, pcm, n_samples, out_n_mels, out_n_frames);
}

float* qwen3_asr_encode_on(qwen3_asr_context* c, core_runtime& rt, core_runtime* tower_rt, const float* mel, int n_mels,
                           int n_frames, int* out_n_tokens, int* out_dim) {
  if (c == nullptr || mel == nullptr) return nullptr;
  if (audio_tower_context* tower = qwen3_asr_tower(c)) {
    if (tower_rt == nullptr) return audio_tower_encode(tower, mel, n_mels, n_frames, out_n_tokens, out_dim);
    // A null sched marks a runtime not forked yet, so the fork happens once and later calls reuse
    // it. If it fails the call returns null; the family's own weights are not tried.
    if (tower_rt->sched == nullptr && !core_runtime_fork(*tower_rt, audio_tower_runtime(tower))) return nullptr;
    // Set on each call, because the caller's thread count may have changed since the fork.
    core_runtime_set_threads(*tower_rt, rt.n_threads);
    return audio_tower_encode_on(tower, *tower_rt, mel, n_mels, n_frames, out_n_tokens, out_dim);
  }
  if (n_mels != static_cast<int>(c->audio.n_mels)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kQwen3Tag, "mel feature mismatch (%d vs %d)", n_mels, static_cast<int>(c->audio.n_mels));
    return nullptr;
  }
  return audio_encoder_run(rt, c->encoder, c->audio, c->positions, false, mel, n_frames, out_n_tokens, out_dim);
}

float* qwen3_asr_run_encoder(qwen3_asr_context* c, const float* mel, int n_mels, int n_frames, int* out_n_tokens,
                             int* out_dim) {
  return c ? qwen3_asr_encode_on(c, c->rt, nullptr, mel, n_mels, n_frames, out_n_tokens, out_dim) : nullptr;
}
