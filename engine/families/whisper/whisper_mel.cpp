// The log-mel spectrogram: 400-sample Hann-windowed frames every 160 samples of the audio
// followed by 30 s of silence, power spectrum, mel filters, log10 and a clamp 8 below the
// maximum. Frames are shared out over worker threads; each frame's value does not depend
// on which thread computed it.

#include <algorithm>
#include <cmath>

#include "engine/core/fft.h"
#include "engine/core/mel.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_tables.h"
#include "engine/core/workers.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

constexpr int kReflect = 200;

// The audio as the frames see it: 200 reflected samples (sample 0 is the mirror), the
// audio, then silence; read in place rather than copied into a padded buffer.
struct Padded {
  const float* samples;
  int n;
  float operator()(int j) const {
    if (j < kReflect) return samples[kReflect - j];
    j -= kReflect;
    return j < n ? samples[j] : 0.0f;
  }
};

void worker(int ith, const float* hann, Padded padded, int n_usable, int frame_size, int frame_step, int n_threads,
            const whisper_mel_filters& filters, const std::vector<core_filter_span>& spans, whisper_mel& mel) {
  std::vector<float> fft_in(static_cast<size_t>(frame_size), 0.0f);
  std::vector<float> fft_out(static_cast<size_t>(frame_size) * 2, 0.0f);
  const int n_fft = filters.n_fft;
  const int last = std::min(mel.n_len, n_usable / frame_step + 1);
  for (int i = ith; i < last; i += n_threads) {
    const int offset = i * frame_step;
    const int n = std::min(frame_size, n_usable - offset);
    if (offset >= kReflect && offset + n <= n_usable) {
      const float* x = padded.samples + (offset - kReflect);
      for (int j = 0; j < n; ++j) fft_in[j] = hann[j] * x[j];
    } else {
      for (int j = 0; j < n; ++j) fft_in[j] = hann[j] * padded(offset + j);
    }
    for (int j = std::max(n, 0); j < frame_size; ++j) fft_in[j] = 0.0f;
    core_fft_real(fft_in.data(), frame_size, fft_out.data(), core_fft_rounding::single_angle);
    for (int k = 0; k < n_fft; ++k)
      fft_out[k] = fft_out[2 * k] * fft_out[2 * k] + fft_out[2 * k + 1] * fft_out[2 * k + 1];
    for (int b = 0; b < mel.n_mel; ++b) {
      double sum = 0.0;
      const float* f = filters.data.data() + static_cast<size_t>(b) * n_fft;
      for (int k = spans[b].lo; k < spans[b].hi; ++k) sum += static_cast<double>(fft_out[k] * f[k]);
      sum = std::log10(std::max(sum, 1e-10));
      mel.data[static_cast<size_t>(b) * mel.n_len + i] = static_cast<float>(sum);
    }
  }
}

}  // namespace

bool whisper_log_mel_compute(whisper_state& state, const float* samples, int n_samples, int /*sample_rate*/,
                             int frame_size, int frame_step, int n_mel, int n_threads,
                             const whisper_mel_filters& filters, whisper_mel& mel) {
  SONUS_ASSERT(frame_size == WHISPER_N_FFT && "Unsupported frame_size");
  const int64_t t_start_us = ggml_time_us();
  const Padded padded{samples, n_samples};
  const size_t padded_size = static_cast<size_t>(n_samples) + WHISPER_CHUNK_SAMPLES + 2 * kReflect;

  mel.n_mel = n_mel;
  mel.n_len = static_cast<int>((padded_size - static_cast<size_t>(frame_size)) / frame_step);
  mel.n_len_org = 1 + (n_samples - kReflect) / frame_step;
  mel.data.resize(static_cast<size_t>(mel.n_mel) * mel.n_len);  // every value is written below

  const float* hann = sonus::whisper_sin_cos_cache().window;
  const int n_usable = n_samples + kReflect;
  const std::vector<core_filter_span> spans = core_filter_spans(filters.data.data(), n_mel, filters.n_fft, false);
  n_threads = std::max(1, n_threads);
  sonus::run_parts(n_threads, [&](int t) {
    worker(t, hann, padded, n_usable, frame_size, frame_step, n_threads, filters, spans, mel);
  });

  // Frames past the audio are silence: each is the floor, so they are filled once the
  // clamp is known instead of being transformed.
  const int audio_frames = std::min(mel.n_len, n_usable / frame_step + 1);
  const auto silence = static_cast<float>(std::log10(1e-10));
  double mmax = -1e20;
  for (int b = 0; b < n_mel; ++b) {
    const float* row = mel.data.data() + static_cast<size_t>(b) * mel.n_len;
    for (int i = 0; i < audio_frames; ++i) mmax = std::max(mmax, static_cast<double>(row[i]));
  }
  if (audio_frames < mel.n_len) mmax = std::max(mmax, static_cast<double>(silence));
  mmax -= 8.0;
  auto clamp = [mmax](float v) {
    if (v < mmax) v = static_cast<float>(mmax);
    return (v + 4.0f) / 4.0f;
  };
  const float silence_value = clamp(silence);
  for (int b = 0; b < n_mel; ++b) {
    float* row = mel.data.data() + static_cast<size_t>(b) * mel.n_len;
    for (int i = 0; i < audio_frames; ++i) row[i] = clamp(row[i]);
    std::fill(row + audio_frames, row + mel.n_len, silence_value);
  }
  state.t_mel_us += ggml_time_us() - t_start_us;
  return true;
}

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
