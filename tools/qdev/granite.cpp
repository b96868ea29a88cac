// The granite-speech building blocks from a shell, on a model file (for example one from
// `qdev gguf write m.gguf --layout granite_speech chain=hi`).
//   qdev granite MODEL mel N_SAMPLES        a tone of N samples: feature rows, width, range
//   qdev granite MODEL encode N_SAMPLES     the same through the encoder: rows and width
//   qdev granite MODEL project T [WIDTH]    T encoder rows of WIDTH (default: the
//                                           encoder's) through the projector: rows, width
//   qdev granite MODEL tokenize TEXT        the tokenizer's ids and the detokenized text
//   qdev granite MODEL step N_PAST N_ROWS   N_ROWS zero rows at N_PAST on a 4096-position
//                                           cache: logits count or the failure
// GRANITE_DISABLE_ENCODER_GRAPH=1 and GRANITE_BENCH=1 act as they do in a transcription.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/families/granite_speech/granite_speech_impl.h"
#include "testing/granite_speech_model.h"
#include "tools/qdev/qdev.h"

namespace {

int features(granite_speech_context* c, const qdev::Args& a, bool encode) {
  int n = 0;
  if (a.size() < 3 || !qdev::parse_int(a[2], n) || n < 0) return 2;
  const std::vector<float> pcm = qdev::tone(n);
  int width = 0, rows = 0;
  float* mel = granite_speech_compute_mel(c, pcm.data(), n, &width, &rows);
  if (mel == nullptr) {
    std::printf("no features\n");
    return 1;
  }
  if (!encode) {
    float lo = mel[0], hi = mel[0];
    for (size_t i = 0; i < static_cast<size_t>(rows) * static_cast<size_t>(width); ++i) {
      lo = std::min(lo, mel[i]);
      hi = std::max(hi, mel[i]);
    }
    std::printf("rows %d width %d min %.4f max %.4f\n", rows, width, lo, hi);
    std::free(mel);
    return 0;
  }
  int T = 0, W = 0;
  float* enc = granite_speech_run_encoder(c, mel, width, rows, &T, &W);
  std::free(mel);
  if (enc == nullptr) {
    std::printf("encoder failed\n");
    return 1;
  }
  std::printf("rows %d width %d\n", T, W);
  std::free(enc);
  return 0;
}

int project(granite_speech_context* c, const qdev::Args& a) {
  int T = 0, W = granite_encoder_width(c);
  if (a.size() < 3 || !qdev::parse_int(a[2], T) || T < 1 || (a.size() > 3 && !qdev::parse_int(a[3], W)) || W < 1) return 2;
  std::vector<float> rows(static_cast<size_t>(T) * static_cast<size_t>(W));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.1f * static_cast<float>(i));
  int n = 0, width = 0;
  float* out = granite_speech_run_projector(c, rows.data(), T, W, &n, &width);
  if (out == nullptr) {
    std::printf("projector refused\n");
    return 1;
  }
  std::printf("rows %d width %d\n", n, width);
  std::free(out);
  return 0;
}

int tokenize(granite_speech_context* c, const qdev::Args& a) {
  if (a.size() < 3) return 2;
  int n = 0;
  int32_t* ids = granite_speech_tokenize(c, a[2].c_str(), &n);
  for (int i = 0; i < n; ++i) std::printf("%s%d", i ? " " : "", ids[i]);
  char* text = granite_speech_detokenize(c, ids, n);
  std::printf("\n%s\n", text ? text : "");
  std::free(text);
  std::free(ids);
  return 0;
}

int step(granite_speech_context* c, const qdev::Args& a) {
  int n_past = 0, n = 0;
  if (a.size() < 4 || !qdev::parse_int(a[2], n_past) || !qdev::parse_int(a[3], n) || n < 1) return 2;
  if (!granite_speech_kv_init(c, 4096)) return 1;
  granite_speech_kv_clear(c);
  std::vector<float> rows(static_cast<size_t>(n) * static_cast<size_t>(c->hp.llm_d_model), 0.0f);
  int vocab = 0;
  float* logits = granite_speech_run_llm_kv(c, rows.data(), n, n_past, nullptr, &vocab);
  if (logits == nullptr) {
    std::printf("step refused\n");
    return 1;
  }
  std::printf("logits %d\n", vocab);
  std::free(logits);
  return 0;
}

int granite(const qdev::Args& a) {
  if (a.size() < 2) {
    std::fprintf(stderr, "usage: qdev granite MODEL mel N | encode N | project T [WIDTH] | tokenize TEXT | step N_PAST N\n");
    return 2;
  }
  granite_speech_context_params p = granite_speech_default_params();
  p.verbosity = 1;
  granite_speech_context* c = granite_speech_init_from_file(a[0].c_str(), &p);
  if (c == nullptr) return 1;
  int rc = 2;
  if (a[1] == "mel") rc = features(c, a, false);
  if (a[1] == "encode") rc = features(c, a, true);
  if (a[1] == "project") rc = project(c, a);
  if (a[1] == "tokenize") rc = tokenize(c, a);
  if (a[1] == "step") rc = step(c, a);
  if (rc == 2) std::fprintf(stderr, "usage: qdev granite MODEL mel N | encode N | project T [WIDTH] | tokenize TEXT | step N_PAST N\n");
  granite_speech_free(c);
  return rc;
}

qdev::Subcommand granite_command("granite", "MODEL mel N | encode N | project T [WIDTH] | tokenize TEXT | step N_PAST N",
                                 granite);
// Referencing the synthetic model keeps its layout registered, so `qdev gguf write --layout
// granite_speech` works in this program.
[[gnu::used]] auto* const keep_granite_layout = &quorle::testing::granite_speech_model;

}  // namespace
