// The log-mel spectrogram: 400-sample Hann-windowed frames every 160 samples of the audio
// followed by 30 s of silence, power spectrum, mel filters, log10 and a clamp 8 below the
// maximum. Frames are shared out over worker threads; each frame's value does not depend
// on which thread computed it.

#include <algorithm>
#include <cmath>
#include <thread>

#include "engine/core/fft.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_tables.h"
#include "engine/whisper/whisper_impl.h"

namespace {

// Half of the 400-sample frame. With this much in front of the audio, frame i is centred on audio
// sample i * 160.
constexpr int kReflect = 200;

// Takes frames ith, ith + n_threads and so on: of 4 threads, number 1 fills frames 1, 5, 9. No two
// workers write the same element of mel.data, so no lock is needed.
void worker(int ith, const float* hann, const std::vector<float>& padded, int n_usable, int frame_size, int frame_step,
            int n_threads, const whisper_mel_filters& filters, whisper_mel& mel) {
  std::vector<float> fft_in(static_cast<size_t>(frame_size), 0.0f);
  std::vector<float> fft_out(static_cast<size_t>(frame_size) * 2, 0.0f);
  const int n_fft = filters.n_fft;
  int i = ith;
  // Frames starting at or before the end of the audio. For 16000 samples n_usable is 16200, giving
  // 16200 / 160 + 1 = 102; frame 101 starts at 16160 and has 40 samples left.
  const int last = std::min(mel.n_len, n_usable / frame_step + 1);
  for (; i < last; i += n_threads) {
    const int offset = i * frame_step;
    const int n = std::min(frame_size, n_usable - offset);
    for (int j = 0; j < n; ++j) fft_in[j] = hann[j] * padded[static_cast<size_t>(offset) + j];
    // The buffer still holds the previous frame, so a short frame must clear its tail.
    for (int j = std::max(n, 0); j < frame_size; ++j) fft_in[j] = 0.0f;
    core_fft_real(fft_in.data(), frame_size, fft_out.data(), core_fft_rounding::single_angle);
    // Power is written over the interleaved real and imaginary parts. Going upwards is what makes
    // this work: slot k is written after 2k and 2k + 1 are read, and later steps read only higher
    // slots.
    for (int k = 0; k < n_fft; ++k)
      fft_out[k] = fft_out[2 * k] * fft_out[2 * k] + fft_out[2 * k + 1] * fft_out[2 * k + 1];
    for (int b = 0; b < mel.n_mel; ++b) {
      double sum = 0.0;
      const float* f = filters.data.data() + static_cast<size_t>(b) * n_fft;
      for (int k = 0; k < n_fft; ++k) sum += static_cast<double>(fft_out[k] * f[k]);
      // An empty band would give log10(0), minus infinity; the bound makes the lowest value -10.
      sum = std::log10(std::max(sum, 1e-10));
      mel.data[static_cast<size_t>(b) * mel.n_len + i] = static_cast<float>(sum);
    }
  }
  // frames past the audio are silence: no transform needed
  const double floor_value = std::log10(1e-10);
  // Carries on from the same i, so the thread keeps its own stride of frames.
  for (; i < mel.n_len; i += n_threads)
    for (int b = 0; b < mel.n_mel; ++b)
      mel.data[static_cast<size_t>(b) * mel.n_len + i] = static_cast<float>(floor_value);
}

}  // namespace

// Needs n_samples above 200, because the reflection reads samples[1] to samples[200]; the caller
// below checks this.
bool whisper_log_mel_compute(whisper_state& state, const float* samples, int n_samples, int /*sample_rate*/,
                             int frame_size, int frame_step, int n_mel, int n_threads,
                             const whisper_mel_filters& filters, whisper_mel& mel) {
  SONUS_ASSERT(frame_size == WHISPER_N_FFT && "Unsupported frame_size");
  const int64_t t_start_us = ggml_time_us();
  std::vector<float> padded(static_cast<size_t>(n_samples) + WHISPER_CHUNK_SAMPLES + 2 * kReflect, 0.0f);
  std::copy(samples, samples + n_samples, padded.begin() + kReflect);
  // reflect the first 200 samples (sample 0 is the mirror) in front of the audio
  for (int j = 0; j < kReflect; ++j) padded[j] = samples[kReflect - j];

  mel.n_mel = n_mel;
  // With 16000 samples and 480000 of silence, (496400 - 400) / 160 = 3100 frames. n_len_org counts
  // the audio alone: 1 + 15800 / 160 = 99.
  mel.n_len = static_cast<int>((padded.size() - static_cast<size_t>(frame_size)) / frame_step);
  mel.n_len_org = 1 + (n_samples - kReflect) / frame_step;
  mel.data.assign(static_cast<size_t>(mel.n_mel) * mel.n_len, 0.0f);

  const float* hann = sonus::whisper_sin_cos_cache().window;
  const int n_usable = n_samples + kReflect;
  // Zero or negative counts become one, which also keeps the reserve size below from wrapping.
  n_threads = std::max(1, n_threads);
  {
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(n_threads) - 1);
    // The calling thread does share 0 itself, so only n_threads - 1 are started. std::thread
    // copies its arguments, hence the reference wrappers.
    for (int t = 1; t < n_threads; ++t)
      workers.emplace_back(worker, t, hann, std::cref(padded), n_usable, frame_size, frame_step, n_threads,
                           std::cref(filters), std::ref(mel));
    worker(0, hann, padded, n_usable, frame_size, frame_step, n_threads, filters, mel);
    // The maximum below needs every frame, so all workers must have finished.
    for (auto& w : workers) w.join();
  }

  double mmax = -1e20;
  for (float v : mel.data) mmax = std::max(mmax, static_cast<double>(v));
  // Values are log10, so 8 is a power ratio of 10^8. A peak of 1 gives a floor of -7, and scaling
  // then maps -7 to -0.75 and 1 to 1.25.
  mmax -= 8.0;
  for (float& v : mel.data) {
    if (v < mmax) v = static_cast<float>(mmax);
    v = (v + 4.0f) / 4.0f;
  }
  state.t_mel_us += ggml_time_us() - t_start_us;
  return true;
}

// Returns 0 with the result in state->mel, or -1 on bad arguments or failure.
int whisper_pcm_to_mel_with_state(whisper_context* ctx, whisper_state* state, const float* samples, int n_samples,
                                  int n_threads) {
  const char* const fn = "whisper_pcm_to_mel_with_state";
  if (!ctx || !state) return -1;
  // the reflection at the start reads samples 1..200
  if (!samples || n_samples <= 200) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: %d samples are too few for a mel frame (at least 201 needed)\n", fn,
              samples ? n_samples : 0);
    return -1;
  }
  bool ok = false;
  // An exception here, such as a failed allocation for the padded audio, becomes a return code.
  try {
    ok = whisper_log_mel_compute(*state, samples, n_samples, WHISPER_SAMPLE_RATE, WHISPER_N_FFT, WHISPER_HOP,
                                 ctx->model.filters.n_mel, n_threads, ctx->model.filters, state->mel);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to compute mel spectrogram\n", fn);
    return -1;
  }
  return 0;
}
