#pragma once
// The engine calls the pipeline makes, gathered in one table so that test builds can run
// the whole pipeline against a stand-in engine (no real weights exist there). Production
// code only ever sees the real engine's functions.
#include <cstdint>
#include <string>

#include "engine/sonus.h"

struct whisper_vad_context;
struct whisper_vad_segments;

namespace quorle::transcription {

struct VadContextOptions {
  int n_threads = 1;  // the engine's default: one window's graph is too small to share
  bool use_gpu = false;
  int gpu_device = 0;
};
struct VadDetectOptions {
  float threshold = 0.3f;
  int min_speech_ms = 250;
  int min_silence_ms = 100;
  float max_speech_s = 25.0f;
  int speech_padding_ms = 30;
  float samples_overlap_s = 0.1f;
};

struct EngineApi {
  sonus_session* (*session_open)(const char* model_path, const char* backend, int n_threads);
  const char* (*session_backend_name)(const sonus_session*);
  void (*session_close)(sonus_session*);
  sonus_result* (*transcribe)(sonus_session*, const float* samples, int n_samples);
  sonus_result* (*transcribe_ex)(sonus_session*, const float* samples, int n_samples, const char* language);
  void (*result_free)(sonus_result*);
  int (*n_segments)(const sonus_result*);
  const char* (*segment_text)(const sonus_result*, int);
  int64_t (*segment_t0)(const sonus_result*, int);
  int64_t (*segment_t1)(const sonus_result*, int);
  int (*n_tokens)(const sonus_result*, int);
  const char* (*token_text)(const sonus_result*, int, int);
  int64_t (*token_t0)(const sonus_result*, int, int);
  int64_t (*token_t1)(const sonus_result*, int, int);
  float (*token_p)(const sonus_result*, int, int);

  sonus_firered_vad* (*firered_load)(const char* path);
  int (*firered_detect)(const sonus_firered_vad*, const float* samples, int32_t n_samples, float** out_spans,
                        int32_t* out_count, float threshold, float min_speech_s, float min_silence_s);
  void (*firered_free)(sonus_firered_vad*);

  whisper_vad_context* (*vad_init)(const char* path, VadContextOptions options);
  whisper_vad_segments* (*vad_segments)(whisper_vad_context*, VadDetectOptions options, const float* samples,
                                        int n_samples);
  int (*vad_n_segments)(const whisper_vad_segments*);
  float (*vad_t0)(const whisper_vad_segments*, int);
  float (*vad_t1)(const whisper_vad_segments*, int);
  void (*vad_segments_free)(whisper_vad_segments*);
  void (*vad_context_free)(whisper_vad_context*);

  // why the calling thread's last open or transcription failed ("" when unknown)
  const char* (*last_error)();
  // Null in engines whose sessions take one call at a time.
  int (*session_set_parallel)(sonus_session*, int n_calls);
};

// `message` followed by the engine's reason for the calling thread's last failure, when it
// gave one.
std::string with_engine_reason(std::string message);

// The table in use: the real engine unless a test installed another.
const EngineApi& engine_api();
// Installs `api` (null restores the real engine). Not for production code.
void set_engine_api(const EngineApi* api);
const EngineApi& real_engine_api();

}  // namespace quorle::transcription
