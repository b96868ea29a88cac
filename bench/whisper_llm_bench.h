#pragma once
// What the benches of the 30-second audio-LLM families share (voxtral, glm-asr): the
// encoder's products timed as plain ggml products of the same shapes in the same run, the
// per-token step against one pass of matrix-vector products over the same weights, and
// the real-time factor of a 25 s chunk with 64 generated tokens, per thread count.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/engine_bench.h"

namespace bench {

constexpr int kChunkSeconds = 25, kChunkTokens = 64, kMelFrames = 3000;

// The encoder of 3000 frames: two convolutions (f32 kernels, as im2col products), the
// layers' q8_0 matrices over 1500 frames and the projector over 375 rows.
struct WhisperEncoderShape {
  int64_t n_mels, d, attn, ff, layers, proj_mid, proj_out;
};

inline double whisper_encoder_products(const WhisperEncoderShape& s, int threads) {
  const int64_t T = kMelFrames / 2, L = s.layers;
  const int l = static_cast<int>(L);
  return matmul_seconds(GGML_TYPE_F32, 3 * s.n_mels, s.d, kMelFrames, threads, 1, 3) +
         matmul_seconds(GGML_TYPE_F32, 3 * s.d, s.d, T, threads, 1, 3) +
         matmul_seconds(GGML_TYPE_Q8_0, s.d, s.attn, T, threads, 3 * l, 3) +
         matmul_seconds(GGML_TYPE_Q8_0, s.attn, s.d, T, threads, l, 3) +
         matmul_seconds(GGML_TYPE_Q8_0, s.d, s.ff, T, threads, l, 3) +
         matmul_seconds(GGML_TYPE_Q8_0, s.ff, s.d, T, threads, l, 3) +
         matmul_seconds(GGML_TYPE_Q8_0, 4 * s.d, s.proj_mid, T / 4, threads, 1, 3) +
         matmul_seconds(GGML_TYPE_Q8_0, s.proj_mid, s.proj_out, T / 4, threads, 1, 3);
}

// A family's building blocks as the bench drives them.
template <class Ctx>
struct WhisperLlmOps {
  Ctx* (*open)(const std::string& path, int threads);
  void (*free)(Ctx*);
  float* (*mel)(Ctx*, const float*, int, int*, int*);
  float* (*encode)(Ctx*, const float*, int, int, int*, int*);
  float* (*embed)(Ctx*, const int32_t*, int);
  float* (*step)(Ctx*, const float*, int, int, int*, int*);
  bool (*kv_init)(Ctx*, int);
  const core_decoder_model& (*lm)(const Ctx*);
  WhisperEncoderShape (*shape)(const Ctx*);
  int prompt_extra;  // prompt rows beside the audio
};

// The spectrogram cut or padded to 3000 frames, as the encoders take it.
inline std::vector<float> fit_frames(const float* mel, int n_mels, int frames) {
  std::vector<float> out(static_cast<size_t>(n_mels) * kMelFrames, 0.0f);
  for (int m = 0; m < n_mels; ++m)
    for (int t = 0; t < std::min(frames, kMelFrames); ++t)
      out[static_cast<size_t>(m) * kMelFrames + t] = mel[static_cast<size_t>(m) * frames + t];
  return out;
}

// The table for thread counts 1 and 8 (or the one given as the program's argument).
template <class Ctx>
int run_whisper_llm_bench(const std::string& path, const WhisperLlmOps<Ctx>& ops, int argc, char** argv) {
  const std::vector<float> pcm = speech_like_audio(kChunkSeconds);
  std::vector<int> thread_counts = {1, 8};
  if (argc > 1) thread_counts = {std::atoi(argv[1])};  // one count only, for a rerun
  std::printf("%-7s %12s %12s %8s | %12s %12s | %8s\n", "threads", "encoder ms", "products ms", "share", "token ms",
              "matvec ms", "RTF");
  for (int threads : thread_counts) {
    Ctx* c = ops.open(path, threads);
    if (c == nullptr) return 1;
    double encoder = 0;
    int width = 0, n_audio = 0;
    const double chunk = median_seconds(1, [&] {
      const auto start = std::chrono::steady_clock::now();
      int mels = 0, frames = 0;
      float* mel = ops.mel(c, pcm.data(), static_cast<int>(pcm.size()), &mels, &frames);
      const std::vector<float> fitted = fit_frames(mel, mels, frames);
      std::free(mel);
      float* emb = ops.encode(c, fitted.data(), mels, kMelFrames, &n_audio, &width);
      encoder = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const int prompt = n_audio + ops.prompt_extra;
      std::vector<float> rows(static_cast<size_t>(prompt) * width, 0.01f);
      std::copy(emb, emb + static_cast<size_t>(n_audio) * width, rows.begin());
      std::free(emb);
      ops.kv_init(c, 4096);
      prompt_and_steps(c, ops.embed, ops.step, rows, prompt, kChunkTokens);
    });
    const int prompt = n_audio + ops.prompt_extra;
    std::vector<float> one(static_cast<size_t>(width), 0.01f);
    const double step = median_seconds(9, [&] { std::free(ops.step(c, one.data(), 1, prompt, nullptr, nullptr)); });
    const double products = whisper_encoder_products(ops.shape(c), threads);
    std::printf("%-7d %12.1f %12.1f %7.0f%% | %12.2f %12.2f | %8.3f\n", threads, encoder * 1e3, products * 1e3,
                100 * products / encoder, step * 1e3, decoder_matvec_seconds(ops.lm(c), 1, threads) * 1e3,
                chunk / kChunkSeconds);
    ops.free(c);
  }
  return 0;
}

}  // namespace bench
