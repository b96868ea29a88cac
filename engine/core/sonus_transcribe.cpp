// Transcription entry points: the best-of-N rule over runs of the dispatcher, which hands
// the session's family either to its own transcription or to an engine prompt pipeline.

#include <cstring>

#include "engine/core/sonus_log.h"
#include "engine/core/sonus_prompt.h"
#include "engine/core/sonus_session.h"

namespace sonus {

sonus_result* dispatch(sonus_session& session, const float* samples, int n, const char* language) {
  sonus_call call;
  call.language_given = language && *language;
  call.language = call.language_given ? language : "en";
  if (!session.ctx || !session.ops) return nullptr;
  const sonus_family_ops& ops = *session.ops;
  if (ops.qwen3) return qwen3_prompt_pipeline(session, session.ctx, *ops.qwen3, samples, n);
  if (ops.granite) return granite_prompt_pipeline(session, session.ctx, *ops.granite, samples, n);
  if (ops.llm) {
    return sonus_build_voxtral_prompt(session.ctx, *ops.llm, samples, n, call.language.c_str(), session.prompt.c_str(),
                                      session.beam_size);
  }
  if (ops.transcribe) return ops.transcribe(session, session.ctx, samples, n, call);
  return nullptr;  // speech synthesis and translation families only open and close
}

}  // namespace sonus

extern "C" {

sonus_result* sonus_session_transcribe_ex(sonus_session* session, const float* samples, int n_samples,
                                          const char* language) {
  sonus_log_clear_error();
  if (!session || !samples || n_samples < 1) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, nullptr, "nothing to transcribe: no session or no samples");
    return nullptr;
  }
  // whisper runs its own best-of inside the family
  if (session->best_of < 2 || session->backend == "whisper") {
    return sonus::dispatch(*session, samples, n_samples, language);
  }
  sonus_result* kept = nullptr;
  double kept_score = 0.0;
  for (int run = 0; run < session->best_of; ++run) {
    sonus_result* r = sonus::dispatch(*session, samples, n_samples, language);
    if (!r) continue;
    const double score = sonus::mean_token_p(*r);
    // ties keep the earlier run
    if (!kept || score > kept_score) {
      sonus_result_free(kept);
      kept = r;
      kept_score = score;
    } else {
      sonus_result_free(r);
    }
  }
  return kept;
}

sonus_result* sonus_session_transcribe(sonus_session* session, const float* samples, int n_samples) {
  return sonus_session_transcribe_ex(session, samples, n_samples, nullptr);
}

}  // extern "C"
