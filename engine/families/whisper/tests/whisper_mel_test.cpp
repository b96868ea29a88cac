// The log-mel front end: frame counts, silence, the clamp, thread independence, and the
// values against a direct computation in double precision.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/core/fft.h"
#include "engine/core/sonus_tables.h"
#include "engine/families/whisper/tests/whisper_fixture.h"

namespace {

using namespace whisper_fixture;

// Runs generated audio through the mel front end and checks the frames left in the context's
// state, then checks the real-input FFT against a plain Fourier sum. The fixture opens a hand-set
// model with 8 mel bands for each test, and its mel() helper returns a reference into the state,
// so a later call overwrites what an earlier one returned. Values are stored band by band: band b,
// frame f is at b * n_len + f.
class WhisperMel : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = open_model(dir_, qt::whisper_hand_model());
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { whisper_context_free(ctx_); }
  const whisper_mel& mel(const std::vector<float>& pcm, int threads = 2) {
    EXPECT_EQ(whisper_pcm_to_mel_with_state(ctx_, ctx_->state, pcm.data(), static_cast<int>(pcm.size()), threads), 0);
    return ctx_->state->mel;
  }
  qt::TempDir dir_;
  whisper_context* ctx_ = nullptr;
};

// A fixed seed gives the same samples on each call, so two runs within a test can be compared.
std::vector<float> noise(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = u(rng);
  return v;
}

TEST_F(WhisperMel, FrameCounts) {
  // The rows fit n_len_org = (samples - 200) / 160 + 1 and n_len = samples / 160 + 3000, both in
  // whole numbers. For 360 samples that is 160 / 160 + 1 = 2 and 2 + 3000 = 3002.
  const struct { int samples, n_len, n_len_org; } cases[] = {{16000, 3100, 99}, {360, 3002, 2}, {201, 3001, 1}};
  for (const auto& c : cases) {
    const auto& m = mel(noise(c.samples, 1));
    EXPECT_EQ(m.n_len, c.n_len) << c.samples;
    EXPECT_EQ(m.n_len_org, c.n_len_org) << c.samples;
    EXPECT_EQ(m.n_mel, 8);
    EXPECT_EQ(m.data.size(), size_t(8) * c.n_len);
  }
}

TEST_F(WhisperMel, SilenceIsTheFloorAndFramesPastTheAudioAreTooAfterTheClamp) {
  // Silent power is floored at 1e-10, whose log10 is -10; the final scaling (x + 4) / 4 turns that
  // into -1.5.
  for (float v : mel(std::vector<float>(16000, 0.0f)).data) ASSERT_EQ(v, -1.5f);
  // loud audio: the frames from 102 on were -10 and end at the clamp, 8 below the maximum
  const auto& m = mel(noise(16000, 2));
  // The stored values are already divided by 4, so the clamp distance of 8 shows up as 2. Frame
  // 102 starts at 16320, past the 16200 samples of padding and audio, and so is the first to see
  // none of them.
  const float top = *std::max_element(m.data.begin(), m.data.end());
  for (int b = 0; b < m.n_mel; ++b)
    for (int f = 102; f < m.n_len; ++f) ASSERT_FLOAT_EQ(m.data[size_t(b) * m.n_len + f], top - 2.0f);
  for (float v : m.data) ASSERT_GE(v, top - 2.0f - 1e-6f);
}

TEST_F(WhisperMel, SameValuesForAnyThreadCount) {
  // The 77 extra samples leave a partly filled last frame, and the frames do not divide evenly
  // among the threads.
  const auto pcm = noise(16000 * 2 + 77, 3);
  // This has to be a copy, as the next call to mel() rewrites the state's data.
  const std::vector<float> one = mel(pcm, 1).data;
  for (int threads : {4, 7}) EXPECT_EQ(mel(pcm, threads).data, one) << threads;
}

TEST_F(WhisperMel, TooShortInputIsAnError) {
  // The reflected padding begins with sample 200, so 201 samples are the least that can be padded.
  std::vector<float> pcm(200, 0.1f);
  LogCapture log;
  EXPECT_EQ(whisper_pcm_to_mel_with_state(ctx_, ctx_->state, pcm.data(), 200, 1), -1);
  EXPECT_TRUE(
      log.has("whisper_pcm_to_mel_with_state: 200 samples are too few for a mel frame (at least 201 needed)\n"));
}

TEST_F(WhisperMel, MatchesADirectComputation) {
  const auto pcm = noise(4000, 4);
  const auto& m = mel(pcm, 3);
  const auto& f = ctx_->model.filters;
  // padded signal: 200 reflected samples, the audio, then silence
  const int n = static_cast<int>(pcm.size());
  std::vector<double> padded(size_t(n) + 480400, 0.0);
  // The reflection runs from pcm[200] down to pcm[1] and does not repeat sample 0.
  for (int j = 0; j < 200; ++j) padded[j] = pcm[200 - j];
  for (int k = 0; k < n; ++k) padded[200 + k] = pcm[k];
  // Frames the loop below never reaches keep this floor value.
  std::vector<double> ref(size_t(f.n_mel) * m.n_len, std::log10(1e-10));
  for (int fr = 0; fr <= (n + 200) / 160 && fr < m.n_len; ++fr) {
    std::vector<double> x(400, 0.0);
    // Samples past the audio stay zero: frame 26 starts at 4160 of 4200 and holds only 40. The
    // window is a periodic Hann window, dividing by 400 rather than 399.
    for (int j = 0; j < 400 && fr * 160 + j < n + 200; ++j)
      x[j] = padded[size_t(fr) * 160 + j] * 0.5 * (1 - std::cos(2 * M_PI * j / 400));
    for (int b = 0; b < f.n_mel; ++b) {
      double sum = 0;
      for (int k = 0; k < f.n_fft; ++k) {
        double re = 0, im = 0;
        for (int j = 0; j < 400; ++j) {
          re += x[j] * std::cos(2 * M_PI * k * j / 400);
          im -= x[j] * std::sin(2 * M_PI * k * j / 400);
        }
        sum += (re * re + im * im) * f.data[size_t(b) * f.n_fft + k];
      }
      ref[size_t(b) * m.n_len + fr] = std::log10(std::max(sum, 1e-10));
    }
  }
  // The clamp depends on the maximum over all bands and frames, so it can only be applied once ref
  // is complete.
  const double top = *std::max_element(ref.begin(), ref.end());
  double diff = 0;
  for (size_t i = 0; i < ref.size(); ++i)
    diff = std::max(diff, std::abs(m.data[i] - (std::max(ref[i], top - 8) + 4) / 4));
  EXPECT_LT(diff, 1e-4);
}

TEST(WhisperFft, MatchesTheDirectTransform) {
  // 400 halves down to the odd length 25, and 1 is the smallest transform.
  for (int n : {400, 200, 50, 25, 1}) {
    const auto x = noise(n, 5);
    std::vector<float> out(8 * 400);
    core_fft_real(x.data(), n, out.data(), core_fft_rounding::single_angle);
    // Going up to n rather than n / 2 also checks the mirrored upper half of the spectrum. Output
    // pairs are real, then imaginary.
    for (int k = 0; k < n; ++k) {
      double re = 0, im = 0;
      for (int j = 0; j < n; ++j) {
        re += x[j] * std::cos(2 * M_PI * k * j / n);
        im -= x[j] * std::sin(2 * M_PI * k * j / n);
      }
      ASSERT_NEAR(out[2 * k], re, 1e-4) << n << " " << k;
      ASSERT_NEAR(out[2 * k + 1], im, 1e-4) << n << " " << k;
    }
  }
}

}  // namespace
