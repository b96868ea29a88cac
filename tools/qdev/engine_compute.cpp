// The engine's shared compute from a shell.
//   qdev mel FILE [--mels N] [--n-fft N] [--hop N] [--frames K]
//     log-mel features (Hann window, log10, clamp to the maximum): shape, range, first frames
//   qdev fbank FILE [--mels N] [--frames K]
//     filterbank features with the families' settings (25 ms / 10 ms, Hamming, natural log)
//   qdev tower MODEL.gguf FILE [--threads N] [--tokens K]
//     the audio encoder tower: mel, then encode; token count, width, range, first tokens.
//     A small model to try it on: qdev gguf write tower.gguf --layout audio_tower

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/audio_tower.h"
#include "engine/core/mel.h"
#include "engine/core/sonus_audio.h"
#include "testing/audio_tower_model.h"
#include "tools/qdev/qdev.h"

namespace {

struct Options {
  std::vector<std::string> positional;
  int mels = 0, n_fft = 400, hop = 160, frames = 2, threads = 4, tokens = 2;
};

bool parse_int(const std::string& s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out > 0;
}

bool parse(const qdev::Args& a, Options& o) {
  for (size_t i = 0; i < a.size(); ++i) {
    int* target = nullptr;
    if (a[i] == "--mels") target = &o.mels;
    if (a[i] == "--n-fft") target = &o.n_fft;
    if (a[i] == "--hop") target = &o.hop;
    if (a[i] == "--frames") target = &o.frames;
    if (a[i] == "--threads") target = &o.threads;
    if (a[i] == "--tokens") target = &o.tokens;
    if (target == nullptr) {
      o.positional.push_back(a[i]);
      continue;
    }
    if (i + 1 >= a.size() || !parse_int(a[i + 1], *target)) {
      fmt::print(stderr, "error: {} needs a positive integer\n", a[i]);
      return false;
    }
    ++i;
  }
  return true;
}

struct Audio {
  float* samples = nullptr;
  int32_t count = 0;
  ~Audio() { sonus_audio_free(samples); }
};

bool load_audio(const std::string& path, Audio& audio) {
  const int32_t rc = sonus_audio_load(path.c_str(), &audio.samples, &audio.count, nullptr);
  if (rc != 0 || audio.count <= 0) {
    fmt::print(stderr, "error: cannot decode '{}' ({})\n", path, rc);
    return false;
  }
  fmt::print("audio: {} samples, {:.3f} s at 16 kHz\n", audio.count, audio.count / 16000.0);
  return true;
}

// Shape, range and the first rows of a row-major matrix.
void summary(const char* what, const float* v, int rows, int cols, int show) {
  const size_t n = static_cast<size_t>(rows) * cols;
  double sum = 0;
  float lo = v[0], hi = v[0];
  for (size_t i = 0; i < n; ++i) {
    sum += v[i];
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
  fmt::print("{}: {} x {}  min {:.5f}  max {:.5f}  mean {:.5f}\n", what, rows, cols, lo, hi, sum / n);
  for (int r = 0; r < std::min(rows, show); ++r) {
    std::string line = fmt::format("  [{}]", r);
    for (int c = 0; c < std::min(cols, 8); ++c) line += fmt::format(" {:.5f}", v[static_cast<size_t>(r) * cols + c]);
    if (cols > 8) line += " ...";
    fmt::print("{}\n", line);
  }
}

void fft(const float* in, int n, float* out) {
  std::vector<float> a(4 * static_cast<size_t>(n)), b(8 * static_cast<size_t>(n));
  std::memcpy(a.data(), in, static_cast<size_t>(n) * sizeof(float));
  core_fft(a.data(), n, b.data());
  std::memcpy(out, b.data(), 2 * static_cast<size_t>(n) * sizeof(float));
}

int mel(const qdev::Args& args) {
  Options o;
  o.mels = 80;
  o.threads = 1;
  if (!parse(args, o) || o.positional.size() != 1) {
    fmt::print(stderr, "usage: qdev mel FILE [--mels N] [--n-fft N] [--hop N] [--frames K] [--threads N]\n");
    return 2;
  }
  Audio audio;
  if (!load_audio(o.positional[0], audio)) return 1;
  core_mel_params p;
  p.n_fft = o.n_fft;
  p.win_length = o.n_fft;
  p.hop_length = o.hop;
  p.n_mels = o.mels;
  p.log_mode = 1;
  p.floor_mode = 1;
  p.log_floor = 1e-10f;
  p.norm_mode = 1;
  p.mel_major = 0;
  p.filters_bin_major = 0;
  p.double_accumulate = 1;
  p.center = 1;
  p.reflect_pad = 1;
  p.drop_last_frame = 1;
  p.n_threads = o.threads;
  std::vector<float> window(static_cast<size_t>(o.n_fft));
  for (int i = 0; i < o.n_fft; ++i) window[i] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * i / o.n_fft);
  const auto filters = core_mel_filterbank(16000, o.n_fft, o.mels, 0.0f, 8000.0f, false);
  int frames = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto v = core_mel_spectrogram(audio.samples, audio.count, window.data(), o.n_fft, filters.data(),
                                      o.n_fft / 2 + 1, fft, p, &frames);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (v.empty()) {
    fmt::print("no frames\n");
    return 1;
  }
  fmt::print("mel: {} frames of {} bins in {:.2f} ms\n", frames, o.mels, secs * 1e3);
  summary("frames", v.data(), frames, o.mels, o.frames);
  return 0;
}

int fbank(const qdev::Args& args) {
  Options o;
  o.mels = 80;
  if (!parse(args, o) || o.positional.size() != 1) {
    fmt::print(stderr, "usage: qdev fbank FILE [--mels N] [--frames K]\n");
    return 2;
  }
  Audio audio;
  if (!load_audio(o.positional[0], audio)) return 1;
  core_fbank_params p;
  p.n_mels = o.mels;
  int frames = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto v = core_fbank(audio.samples, audio.count, p, &frames);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (v.empty()) {
    fmt::print("no frames\n");
    return 1;
  }
  fmt::print("fbank: {} frames of {} bins in {:.2f} ms\n", frames, o.mels, secs * 1e3);
  summary("frames", v.data(), frames, o.mels, o.frames);
  return 0;
}

int tower(const qdev::Args& args) {
  Options o;
  if (!parse(args, o) || o.positional.size() != 2) {
    fmt::print(stderr, "usage: qdev tower MODEL.gguf FILE [--threads N] [--tokens K]\n");
    return 2;
  }
  Audio audio;
  if (!load_audio(o.positional[1], audio)) return 1;
  audio_tower_params p = audio_tower_default_params();
  p.n_threads = static_cast<uint32_t>(o.threads);
  audio_tower_context* ctx = audio_tower_load(o.positional[0].c_str(), &p);
  if (ctx == nullptr) return 1;
  int n_mels = 0, n_frames = 0, n_tokens = 0, dim = 0;
  float* mel = audio_tower_mel(ctx, audio.samples, audio.count, &n_mels, &n_frames);
  if (mel == nullptr) {
    audio_tower_free(ctx);
    return 1;
  }
  fmt::print("mel: {} bins x {} frames\n", n_mels, n_frames);
  const auto start = std::chrono::steady_clock::now();
  float* out = audio_tower_encode(ctx, mel, n_mels, n_frames, &n_tokens, &dim);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::free(mel);
  if (out) {
    fmt::print("encode: {} tokens of {} in {:.2f} ms on {} threads\n", n_tokens, dim, secs * 1e3, o.threads);
    summary("tokens", out, n_tokens, dim, o.tokens);
    std::free(out);
  }
  audio_tower_free(ctx);
  return out ? 0 : 1;
}

// Referencing the synthetic tower keeps its layout registered, so `qdev gguf write
// --layout audio_tower` works in this program.
[[gnu::used]] auto* const keep_tower_layout = &quorle::testing::audio_tower_model;

qdev::Subcommand mel_cmd("mel", "FILE [--mels N] [--n-fft N] [--hop N] [--frames K]: log-mel features", mel);
qdev::Subcommand fbank_cmd("fbank", "FILE [--mels N] [--frames K]: filterbank features", fbank);
qdev::Subcommand tower_cmd("tower", "MODEL.gguf FILE [--threads N] [--tokens K]: audio encoder tower output", tower);

}  // namespace
