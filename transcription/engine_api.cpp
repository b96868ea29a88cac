/*
 * Binds the engine table to the real functions and holds an atomic pointer to the table in use.
 * The two VAD wrappers translate the pipeline's option structs into the engine's own. The pointer
 * alone is swapped, so an installed table must stay alive while calls may still read it.
 */
#include "transcription/engine_api.h"

#include <atomic>

#include "engine/families/firered_vad/firered_vad.h"
#include "engine/families/whisper_vad/whisper_vad.h"

namespace quorle::transcription {
namespace {

// Fields not named here keep the engine's defaults, since opts starts from its own initialisers.
whisper_vad_context* real_vad_init(const char* path, VadContextOptions o) {
  whisper_vad_context_options opts;
  opts.n_threads = o.n_threads;
  opts.use_gpu = o.use_gpu;
  opts.gpu_device = o.gpu_device;
  return whisper_vad_init_from_file_with_params(path, opts);
}

whisper_vad_segments* real_vad_segments(whisper_vad_context* ctx, VadDetectOptions o, const float* samples, int n) {
  whisper_vad_options opts;
  opts.threshold = o.threshold;
  opts.min_speech_ms = o.min_speech_ms;
  opts.min_silence_ms = o.min_silence_ms;
  opts.max_speech_s = o.max_speech_s;
  opts.speech_padding_ms = o.speech_padding_ms;
  opts.samples_overlap_s = o.samples_overlap_s;
  return whisper_vad_segments_from_samples(ctx, opts, samples, n);
}

// Filled by position, so the order must follow the members of EngineApi. Swapping two entries of
// one type, such as the t0 and t1 calls, would still compile.
const EngineApi kReal{
    sonus_session_open,          sonus_session_backend_name, sonus_session_close,     sonus_session_transcribe,
    sonus_session_transcribe_ex, sonus_result_free,          sonus_result_n_segments, sonus_result_segment_text,
    sonus_result_segment_t0,     sonus_result_segment_t1,    sonus_result_n_tokens,   sonus_result_token_text,
    sonus_result_token_t0,       sonus_result_token_t1,      sonus_result_token_p,    sonus_firered_vad_load,
    sonus_firered_vad_detect,    sonus_firered_vad_free,     real_vad_init,           real_vad_segments,
    whisper_vad_n_segments,      whisper_vad_segment_t0,     whisper_vad_segment_t1,  whisper_vad_segments_free,
    whisper_vad_context_free,    sonus_last_error, sonus_session_set_parallel,
};

std::atomic<const EngineApi*> g_api{&kReal};

}  // namespace

const EngineApi& engine_api() { return *g_api.load(); }

std::string with_engine_reason(std::string message) {
  // Call this on the thread whose engine call failed, before it makes another, as the reason
  // belongs to that thread's last failure. A table without last_error leaves the message as it is.
  const char* reason = engine_api().last_error ? engine_api().last_error() : nullptr;
  if (reason && *reason) message += std::string("，原因：") + reason;
  return message;
}
void set_engine_api(const EngineApi* api) { g_api.store(api ? api : &kReal); }
const EngineApi& real_engine_api() { return kReal; }

}  // namespace quorle::transcription
