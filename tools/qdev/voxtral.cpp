// The voxtral and glm-asr building blocks from a shell, on a model file (for example one
// from `qdev gguf write m.gguf --layout voxtral chain=hi`).
//   qdev voxtral MODEL tokenize TEXT   the tekken ids of TEXT and their texts
//   qdev voxtral MODEL encode N        a tone of N samples through the front end and the
//                                      encoder: frames, embeddings and their width
//   qdev glm MODEL encode N            the same for glm-asr (the spectrogram fitted to 30 s)
//   qdev glm - sample T LOGITS...      glm_asr_sample over the given logits at temperature T
//   qdev voxtral4b MODEL stream N [PIECE]
//                                      a tone of N samples fed to a voxtral4b stream PIECE
//                                      samples at a time (default 3840): the text read after
//                                      each feed, then the flush's code, text and times
//                                      (the SONUS_VOXTRAL4B_STREAM_* switches apply)

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/sonus_decode.h"
#include "engine/families/glm_asr/glm_asr.h"
#include "engine/families/voxtral/voxtral.h"
#include "engine/families/voxtral4b/voxtral4b.h"
#include "testing/glm_asr_model.h"
#include "testing/voxtral4b_model.h"
#include "testing/voxtral_model.h"
#include "tools/qdev/qdev.h"

namespace {

// mel, then encoder; prints the counts or what failed
template <class Ctx, class Mel, class Encode>
int encode_tone(Ctx* c, int n, Mel mel_of, Encode encode, bool fit) {
  const std::vector<float> pcm = qdev::tone(n);
  int mels = 0, frames = 0, tokens = 0, dim = 0;
  float* mel = mel_of(c, pcm.data(), n, &mels, &frames);
  if (!mel) {
    std::printf("no spectrogram\n");
    return 1;
  }
  std::vector<float> fitted;
  const float* input = mel;
  if (fit) {
    fitted.assign(static_cast<size_t>(mels) * 3000, 0.0f);
    for (int m = 0; m < mels; ++m)
      for (int t = 0; t < std::min(frames, 3000); ++t)
        fitted[static_cast<size_t>(m) * 3000 + t] = mel[static_cast<size_t>(m) * frames + t];
    input = fitted.data();
  }
  float* emb = encode(c, input, mels, fit ? 3000 : frames, &tokens, &dim);
  std::free(mel);
  if (!emb) {
    std::printf("no embeddings\n");
    return 1;
  }
  std::free(emb);
  std::printf("frames %d embeddings %d width %d\n", frames, tokens, dim);
  return 0;
}

int voxtral(const qdev::Args& a) {
  const char* usage = "usage: qdev voxtral MODEL tokenize TEXT | encode N\n";
  int n = 0;
  if (a.size() < 3 || (a[1] != "tokenize" && (a[1] != "encode" || !qdev::parse_int(a[2], n) || n < 1))) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  voxtral_context_params p = voxtral_default_params();
  p.verbosity = 0;
  voxtral_context* c = voxtral_init_from_file(a[0].c_str(), &p);
  if (!c) {
    std::printf("no model\n");
    return 1;
  }
  int rc = 0;
  if (a[1] == "tokenize") {
    int count = 0;
    int32_t* ids = voxtral_tokenize(c, a[2].c_str(), &count);
    for (int i = 0; i < count; ++i) {
      int len = 0;
      const char* text = voxtral_token_text(c, ids[i], &len);
      std::printf("%d %.*s\n", ids[i], len, text ? text : "");
    }
    std::free(ids);
  } else {
    rc = encode_tone(c, n, voxtral_compute_mel, voxtral_run_encoder, false);
  }
  voxtral_free(c);
  return rc;
}

int glm(const qdev::Args& a) {
  const char* usage = "usage: qdev glm MODEL encode N | sample T LOGITS...\n";
  int n = 0;
  if (a.size() >= 4 && a[1] == "sample") {
    const float t = std::strtof(a[2].c_str(), nullptr);
    std::vector<float> logits;
    for (size_t i = 3; i < a.size(); ++i) logits.push_back(std::strtof(a[i].c_str(), nullptr));
    float prob = 0.0f;
    const int id = glm_asr_sample(logits.data(), static_cast<int>(logits.size()), t, &prob);
    std::printf("token %d p %.6f\n", id, static_cast<double>(prob));
    return 0;
  }
  if (a.size() < 3 || a[1] != "encode" || !qdev::parse_int(a[2], n) || n < 1) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  glm_asr_context_params p = glm_asr_context_default_params();
  p.verbosity = 0;
  glm_asr_context* c = glm_asr_init_from_file(a[0].c_str(), &p);
  if (!c) {
    std::printf("no model\n");
    return 1;
  }
  const int rc = encode_tone(c, n, glm_asr_compute_mel, glm_asr_run_encoder, true);
  glm_asr_free(c);
  return rc;
}

int voxtral4b(const qdev::Args& a) {
  const char* usage = "usage: qdev voxtral4b MODEL stream N [PIECE]\n";
  int n = 0, piece = 3840;
  if (a.size() < 3 || a[1] != "stream" || !qdev::parse_int(a[2], n) || n < 0 ||
      (a.size() > 3 && (!qdev::parse_int(a[3], piece) || piece < 1))) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  voxtral4b_context_params p = voxtral4b_default_params();
  p.verbosity = 0;
  voxtral4b_context* c = voxtral4b_init_from_file(a[0].c_str(), &p);
  if (!c) {
    std::printf("no model\n");
    return 1;
  }
  voxtral4b_stream* s = voxtral4b_stream_open(c, 0, 0);
  if (!s) {
    voxtral4b_free(c);
    std::printf("no stream\n");
    return 1;
  }
  const std::vector<float> pcm = qdev::tone(n);
  char buf[8192];
  int rc = 0;
  for (int at = 0; at < n && rc == 0; at += piece) {
    const int count = std::min(piece, n - at);
    rc = voxtral4b_stream_feed(s, pcm.data() + at, count);
    voxtral4b_stream_read(s, buf, sizeof buf, nullptr, nullptr, nullptr);
    std::printf("feed %d: %d \"%s\"\n", at + count, rc, buf);
  }
  if (rc == 0) {
    double t0 = 0, t1 = 0;
    int64_t flushes = 0;
    const int flushed = voxtral4b_stream_flush(s);
    voxtral4b_stream_read(s, buf, sizeof buf, &t0, &t1, &flushes);
    std::printf("flush: %d \"%s\" t0 %.2f t1 %.2f flushes %lld\n", flushed, buf, t0, t1,
                static_cast<long long>(flushes));
    rc = flushed == 1 ? 0 : 1;
  }
  voxtral4b_stream_close(s);
  voxtral4b_free(c);
  return rc == 0 ? 0 : 1;
}

qdev::Subcommand voxtral_command("voxtral", "MODEL tokenize TEXT | encode N", voxtral);
qdev::Subcommand glm_command("glm", "MODEL encode N | - sample T LOGITS...", glm);
// Referencing the synthetic models keeps their layouts registered, so `qdev gguf write
// --layout voxtral|voxtral4b|glm_asr` works in this program.
[[gnu::used]] auto* const keep_voxtral_layout = &quorle::testing::voxtral_model;
qdev::Subcommand voxtral4b_command("voxtral4b", "MODEL stream N [PIECE]", voxtral4b);
[[gnu::used]] auto* const keep_voxtral4b_layout = &quorle::testing::voxtral4b_model;
[[gnu::used]] auto* const keep_glm_layout = &quorle::testing::glm_asr_model;

}  // namespace
