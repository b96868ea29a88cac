// Every audio front end on fixed synthetic audio against digests of its output, so a change
// of FFT or loop order that moves a single bit of any feature shows here. The threaded
// cases run the same computation on 1, 4 and 8 threads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/mel.h"
#include "engine/families/firered_vad/firered_vad.h"
#include "engine/families/whisper/tests/whisper_fixture.h"

namespace {

// Two tones, a chirp and noise from a fixed LCG: the same samples on every platform.
std::vector<float> audio(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  uint32_t s = 12345;
  for (int i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus.
    s = s * 1664525u + 1013904223u;
    const double t = i / 16000.0;
    // Drops the low eight bits, the least random of such a generator. The remaining 24 give a
    // value in [0, 1), then noise in [-0.1, 0.1).
    const double noise = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 0.2;
    // The amplitudes add up to at most 0.7, so samples stay within ±1. The chirp's frequency is
    // 200 + 4000t Hz, the derivative of its phase; it passes half the sample rate at 1.95 s and
    // folds back from there.
    v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3100 * t) +
                              0.1 * std::sin(2 * M_PI * (200 + 2000 * t) * t) + noise);
  }
  return v;
}

// FNV-1a over the bytes of the values.
uint64_t digest(const std::vector<float>& v) {
  uint64_t h = 1469598103934665603ull;
  for (float f : v) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // Takes the bytes by shifting, lowest first, so the digest does not depend on the machine's
    // byte order.
    for (int b = 0; b < 4; ++b) {
      h ^= (bits >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return h;
}

// Fits core_fft to the callback the mel code takes, through writable buffers larger than input and
// output. For n = 400 they hold 1600 and 3200 floats, of which the first 800 results are copied
// out. Being thread_local, they are not shared by concurrent transforms, and assign clears what an
// earlier call left while keeping the memory.
void fft_adapter(const float* in, int n, float* out) {
  thread_local std::vector<float> a, b;
  a.assign(4 * static_cast<size_t>(n), 0.0f);
  b.assign(8 * static_cast<size_t>(n), 0.0f);
  std::memcpy(a.data(), in, static_cast<size_t>(n) * sizeof(float));
  core_fft(a.data(), n, b.data());
  std::memcpy(out, b.data(), 2 * static_cast<size_t>(n) * sizeof(float));
}

// The filterbank has to be built with the same layout flag, mel count and FFT size as the
// parameters say. Here bin_major also switches on accumulation in double, so the two settings are
// tested together.
std::vector<float> mel_spectrogram(const std::vector<float>& x, int n_fft, bool bin_major, int threads = 1) {
  core_mel_params p;
  p.n_threads = threads;
  p.n_fft = n_fft;
  p.win_length = n_fft;
  p.hop_length = 160;
  p.n_mels = 80;
  p.filters_bin_major = bin_major;
  p.double_accumulate = bin_major;
  const auto filters = core_mel_filterbank(16000, n_fft, 80, 0, 8000, bin_major);
  std::vector<float> window(static_cast<size_t>(n_fft));
  // Dividing by n_fft, not n_fft - 1, gives the periodic Hann window: the zero at its start is not
  // repeated at its end.
  for (int i = 0; i < n_fft; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / n_fft));
  int frames = 0;
  return core_mel_spectrogram(x.data(), static_cast<int>(x.size()), window.data(), n_fft, filters.data(), n_fft / 2 + 1,
                              fft_adapter, p, &frames);
}

std::vector<float> fbank(const std::vector<float>& x, uint32_t window_type, int frame_ms) {
  core_fbank_params p;
  p.window_type = window_type;
  p.frame_length_ms = frame_ms;
  int frames = 0;
  return core_fbank(x.data(), static_cast<int>(x.size()), p, &frames);
}

struct FrontEnd {
  const char* name;
  // A plain function pointer, so the lambdas in the table can capture nothing.
  std::vector<float> (*run)(const std::vector<float>&);
  uint64_t expected;
};

// The shared-threads test below takes its expected digest from entry 0, so the 400-point log-mel
// has to stay first.
const FrontEnd kFrontEnds[] = {
    {"log-mel, 400-point FFT, bin-major filters",
     [](const std::vector<float>& x) { return mel_spectrogram(x, 400, true); }, 0xe466cef92bd6d58bull},
    {"log-mel, 512-point FFT", [](const std::vector<float>& x) { return mel_spectrogram(x, 512, false); },
     0x86a8c06f99b8ffe5ull},
    {"filterbank, Hamming 25 ms", [](const std::vector<float>& x) { return fbank(x, 1, 25); }, 0xb566904ae0dd30d5ull},
    {"filterbank, raised Hann 32 ms", [](const std::vector<float>& x) { return fbank(x, 0, 32); },
     0xc2bbb34927db5580ull},
    {"FireRedVAD filterbank",
     [](const std::vector<float>& x) { return firered_vad::fbank(x.data(), static_cast<int>(x.size())); },
     0xd7869bb0d1580193ull},
};

TEST(FrontEndDigests, SameBitsOnOneFourAndEightThreads) {
  // 48123 samples are 300 hops of 160 and 123 more, so the end of the audio falls inside a hop.
  const auto x = audio(16000 * 3 + 123);
  for (const FrontEnd& f : kFrontEnds) {
    SCOPED_TRACE(f.name);
    const std::vector<float> one = f.run(x);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(digest(one), f.expected) << std::hex << digest(one);
    for (int threads : {4, 8}) {
      std::vector<uint64_t> got(static_cast<size_t>(threads));
      std::vector<std::thread> pool;
      // Every thread runs the whole front end for itself, which would expose scratch memory shared
      // between calls. Each writes only its own element of got, sized beforehand; t is captured by
      // value because the loop goes on changing it.
      for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { got[t] = digest(f.run(x)); });
      for (auto& th : pool) th.join();
      for (int t = 0; t < threads; ++t) EXPECT_EQ(got[t], digest(one)) << threads << " threads, thread " << t;
    }
  }
}

// One job shared out over threads: the same bits as on one, including odd splits of the frames.
TEST(FrontEndDigests, LogMelSharedOverThreads) {
  const auto x = audio(16000 * 3 + 123);
  // Here the threads split one spectrogram's frames, unlike the test above, where each computes
  // its own.
  for (int threads : {2, 5, 8})
    EXPECT_EQ(digest(mel_spectrogram(x, 400, true, threads)), kFrontEnds[0].expected) << threads << " threads";
}

TEST(FrontEndDigests, WhisperLogMelOnOneFourAndEightThreads) {
  using namespace whisper_fixture;
  qt::TempDir dir;
  qt::WhisperShape shape;
  shape.n_mels = 80;  // real mel filters over the 201 bins
  whisper_context* ctx = open_model(dir, qt::whisper_random_model(shape, 7));
  ASSERT_NE(ctx, nullptr);
  const auto x = audio(16000 * 3 + 123);
  for (int threads : {1, 4, 8}) {
    // All three runs write into the same state, so each must fully replace the mel of the run
    // before to reach the same digest.
    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, ctx->state, x.data(), static_cast<int>(x.size()), threads), 0);
    const uint64_t d = digest(ctx->state->mel.data);
    EXPECT_EQ(d, 0xb8a6b3edd2eda28cull) << threads << " threads: " << std::hex << d;
  }
  whisper_context_free(ctx);
}

}  // namespace
