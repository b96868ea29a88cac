#pragma once
// The speech engine's flat interface: backend names, sessions on one GGUF model,
// transcription into results timed in centiseconds, wav2vec2 logits for alignment and the
// release of the voice-activity model. Plain types only; every object is freed by its
// matching call.
// Failures return null (or -1); sonus_last_error tells the calling thread why.

#include <stdint.h>

#include "engine/core/sonus_audio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sonus_session sonus_session;
typedef struct sonus_result sonus_result;
typedef struct sonus_firered_vad sonus_firered_vad;

// The result record many families hand back: malloc'd text, token ids and a parallel
// array of per-token probabilities.
typedef struct sonus_token_result {
  char* text;
  int* ids;
  float* probs;
  int count;
} sonus_token_result;

void sonus_token_result_free(sonus_token_result* result);

// Writes the comma-separated backend list (cut to len - 1 bytes, always NUL-terminated)
// and returns its full length; -1 for a null buffer or len < 1.
int sonus_list_backends(char* buf, int len);

// What the CPU's f32 matrix products of many rows and columns run on: "OpenBLAS <version>
// <kernel>" (the kernel OpenBLAS chose for this processor, or the one OPENBLAS_CORETYPE
// named), or "ggml" where OpenBLAS is not there or that kernel cannot run here. Static
// text. The engine's log names it once per process, before the first session's products.
const char* sonus_f32_products(void);

// The cores the process may run on at once: those it may run on, held to its CPU quota (a
// container's cgroup limit, rounded up to whole cores; read once). What a caller's default
// thread count follows.
int sonus_cores_available(void);

sonus_session* sonus_session_open(const char* model_path, const char* backend, int n_threads);
const char* sonus_session_backend_name(const sonus_session* session);
void sonus_session_close(sonus_session* session);

// How many calls the caller makes on the session at once. A family that keeps its decoding
// state apart from its weights then runs that many together, each on a state of its own
// (the weights stay loaded once), with the session's threads shared among them; any other
// family runs them one at a time. The states are fewer where their memory would exceed the
// rule: the states beyond the first add at most half of what one call holds (weights,
// shared buffers and one state); the other calls wait for a state. Returns how many calls
// the session takes at once (at least 1), or -1 for a null session. Calls on one session
// may come from several threads either way.
int sonus_session_set_parallel(sonus_session* session, int n_calls);

// 16 kHz mono samples. language may be null or empty ("en" is then used where a family
// needs one).
sonus_result* sonus_session_transcribe(sonus_session* session, const float* samples, int n_samples);
sonus_result* sonus_session_transcribe_ex(sonus_session* session, const float* samples, int n_samples,
                                          const char* language);

void sonus_result_free(sonus_result* result);
int sonus_result_n_segments(const sonus_result* result);
const char* sonus_result_segment_text(const sonus_result* result, int segment);
int64_t sonus_result_segment_t0(const sonus_result* result, int segment);
int64_t sonus_result_segment_t1(const sonus_result* result, int segment);
int sonus_result_n_tokens(const sonus_result* result, int segment);
const char* sonus_result_token_text(const sonus_result* result, int segment, int token);
int64_t sonus_result_token_t0(const sonus_result* result, int segment, int token);
int64_t sonus_result_token_t1(const sonus_result* result, int segment, int token);
float sonus_result_token_p(const sonus_result* result, int segment, int token);

// CTC logits of a wav2vec2-family model: T x V floats, frame-major, owned by the caller
// and released with sonus_logits_free. The out-values are written only on success.
float* sonus_wav2vec2_logits(const char* model_path, const float* samples, int n_samples, int n_threads, int* out_t,
                             int* out_v, int* out_blank_id, float* out_seconds_per_frame);
// Releases a block of sonus_wav2vec2_logits (null is fine); returns 0.
int sonus_logits_free(float* logits);

void sonus_firered_vad_free(sonus_firered_vad* model);

// Why the calling thread's last open, transcription, logits or voice-activity call failed:
// the error lines it wrote, joined by "; " (the first is usually the cause). "" when there
// are none; valid until the thread's next engine call.
const char* sonus_last_error(void);

#ifdef __cplusplus
}
#endif
