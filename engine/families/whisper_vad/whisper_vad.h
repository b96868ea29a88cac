#pragma once
// The whisper voice-activity detector: a small LSTM speech classifier (Silero form) read
// from the engine's legacy "lmgg" model file, run as one ggml graph per 32 ms window, and
// the speech-timestamp procedure that turns its probabilities into padded, merged speech
// segments in centiseconds. Also the voice-activity pass that full transcription runs
// first: the recording reduced to its speech, and a table that maps times back.
//
// Messages go to standard error as "operation: text" lines at ggml's levels.

#include <ggml.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <vector>

struct whisper_vad_context;

struct whisper_vad_context_options {
  // Compute threads asked for. One window's graph is too small to share (more threads only
  // wait for each other), so the detector computes it on one thread whatever is asked.
  int32_t n_threads = 1;
  bool use_gpu = false;  // only decides where the weights are placed
  int32_t gpu_device = 0;
};

// Segmentation settings; the defaults are those of full transcription.
struct whisper_vad_options {
  float threshold = 0.5f;
  int32_t min_speech_ms = 250;
  int32_t min_silence_ms = 100;
  float max_speech_s = FLT_MAX;
  int32_t speech_padding_ms = 30;
  float samples_overlap_s = 0.1f;
};

// The source of model bytes. read returns the bytes copied (fewer only at the end).
struct whisper_vad_reader {
  void* context = nullptr;
  size_t (*read)(void* context, void* dst, size_t n) = nullptr;
  bool (*eof)(void* context) = nullptr;
  void (*close)(void* context) = nullptr;
};

whisper_vad_context* whisper_vad_init_from_file_with_params(const char* path, whisper_vad_context_options options);
whisper_vad_context* whisper_vad_init_with_params(whisper_vad_reader* reader, whisper_vad_context_options options);
bool whisper_vad_init_context(whisper_vad_context* ctx);
void whisper_vad_context_free(whisper_vad_context* ctx);

// One probability per started window of n_window samples, kept in the context. False when
// the compute resources cannot be set up or a window's computation fails.
bool whisper_vad_detect_speech(whisper_vad_context* ctx, const float* samples, int n_samples);
// The probabilities of the last detection (only the windows that were computed).
const std::vector<float>& whisper_vad_probs(const whisper_vad_context* ctx);
int whisper_vad_n_window(const whisper_vad_context* ctx);
int64_t whisper_vad_time_us(const whisper_vad_context* ctx);

struct whisper_vad_segment {
  int64_t start;  // centiseconds
  int64_t end;
};
struct whisper_vad_segments {
  std::vector<whisper_vad_segment> data;
};

whisper_vad_segments* whisper_vad_segments_from_probs(whisper_vad_context* ctx, whisper_vad_options options);
whisper_vad_segments* whisper_vad_segments_from_samples(whisper_vad_context* ctx, whisper_vad_options options,
                                                        const float* samples, int n_samples);
int whisper_vad_n_segments(const whisper_vad_segments* segments);
float whisper_vad_segment_t0(const whisper_vad_segments* segments, int i);
float whisper_vad_segment_t1(const whisper_vad_segments* segments, int i);
void whisper_vad_segments_free(whisper_vad_segments* segments);

// The segmentation on its own: probabilities of windows of n_window samples.
whisper_vad_segments* whisper_vad_segments_from_prob_list(const float* probs, int n_probs, int n_window,
                                                          const whisper_vad_options& options);

// A point of the time table: a time of the reduced audio and the source time it stands for,
// both in centiseconds.
struct whisper_vad_time_point {
  int64_t processed;
  int64_t source;
  bool operator==(const whisper_vad_time_point&) const = default;
};

// What the voice-activity pass keeps in a decoding state: the model, opened on first use,
// and the table of the last pass.
struct whisper_vad_state {
  whisper_vad_context* ctx = nullptr;
  std::vector<whisper_vad_time_point> table;
  bool mapping_active = false;
  whisper_vad_state() = default;
  whisper_vad_state(const whisper_vad_state&) = delete;
  whisper_vad_state& operator=(const whisper_vad_state&) = delete;
  ~whisper_vad_state() { whisper_vad_context_free(ctx); }
};

// The voice-activity pass: finds the speech of the recording with the model file and
// writes the speech-only samples to `out` (segments joined by 0.1 s of silence), with the
// time table in `state`. True with an empty `out` when there is no speech.
bool whisper_vad_pass(whisper_vad_state& state, const char* vad_model_file, const whisper_vad_options& options,
                      const float* samples, int n_samples, std::vector<float>& out);

// The copying half of the pass, from segments already found.
bool whisper_vad_reduce(const whisper_vad_segments& segments, float samples_overlap_s, const float* samples,
                        int n_samples, std::vector<float>& out, std::vector<whisper_vad_time_point>& table);

// A time of the reduced audio mapped to the recording (unchanged with an empty table).
int64_t whisper_vad_map_time(const std::vector<whisper_vad_time_point>& table, int64_t t);

namespace whisper_vad_testing {
// Installs an abort check on the context's backends (null removes it); it is asked during
// every computation and a true answer makes that computation fail.
void set_abort_callback(whisper_vad_context* ctx, ggml_abort_callback callback, void* data);
}  // namespace whisper_vad_testing
