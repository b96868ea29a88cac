// wav2vec2 CTC logits from a shell, through the engine's logits call (the alignment road).
//   qdev wav2vec2 logits MODEL AUDIO [--threads N]
//     AUDIO is a file the engine decodes (as 16 kHz mono) or "tone:N" (N samples of a
//     440 Hz tone); prints T, V, the blank id, the seconds per frame and each frame's best id

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/sonus.h"
#include "testing/wav2vec2_model.h"
#include "tools/qdev/qdev.h"

namespace {

int logits(const qdev::Args& a) {
  int threads = 4;
  if (a.size() != 3 && !(a.size() == 5 && a[3] == "--threads" && qdev::parse_int(a[4], threads))) {
    std::fprintf(stderr, "usage: qdev wav2vec2 logits MODEL AUDIO|tone:N [--threads N]\n");
    return 2;
  }
  std::vector<float> pcm;
  int n = 0;
  if (a[2].rfind("tone:", 0) == 0) {
    if (!qdev::parse_int(a[2].substr(5), n) || n < 0) {
      std::fprintf(stderr, "error: tone:N needs a sample count\n");
      return 2;
    }
    pcm.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      pcm[static_cast<size_t>(i)] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  } else {
    float* samples = nullptr;
    int32_t count = 0;
    if (sonus_audio_load(a[2].c_str(), &samples, &count, nullptr) != 0 || samples == nullptr) {
      std::fprintf(stderr, "error: cannot read audio from '%s'\n", a[2].c_str());
      return 1;
    }
    pcm.assign(samples, samples + count);
    n = count;
    sonus_audio_free(samples);
  }
  int T = 0, V = 0, blank = 0;
  float spf = 0.0f;
  float* block = sonus_wav2vec2_logits(a[1].c_str(), pcm.data(), n, threads, &T, &V, &blank, &spf);
  if (block == nullptr) {
    std::printf("no logits\n");
    return 1;
  }
  std::printf("T %d  V %d  blank %d  seconds per frame %g\nbest:", T, V, blank, static_cast<double>(spf));
  for (int t = 0; t < T; ++t) {
    const float* row = block + static_cast<size_t>(t) * V;
    int best = 0;
    for (int j = 1; j < V; ++j)
      if (row[j] > row[best]) best = j;
    std::printf(" %d", best);
  }
  std::printf("\n");
  sonus_logits_free(block);
  return 0;
}

int wav2vec2(const qdev::Args& args) {
  if (!args.empty() && args[0] == "logits") return logits(args);
  std::fprintf(stderr, "usage: qdev wav2vec2 logits MODEL AUDIO|tone:N [--threads N]\n");
  return 2;
}

// `qdev gguf write --layout wav2vec2` needs the layout linked in
[[gnu::used]] auto* const keep_wav2vec2_layout = &quorle::testing::wav2vec2_model;

qdev::Subcommand cmd("wav2vec2", "logits MODEL AUDIO|tone:N [--threads N]", wav2vec2);

}  // namespace
