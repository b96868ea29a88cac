// The moonshine-streaming pieces from a shell:
//   qdev moonshine-streaming mask T LEFT RIGHT   the window mask over T encoder frames, one
//                                                row per query ("x" attended, "." masked),
//                                                or "no mask" when the window covers them
//   qdev moonshine-streaming frames MODEL N      front-end frames of N samples and the
//                                                first eight values of the first frame
// Through the session: `qdev engine transcribe MODEL moonshine-streaming AUDIO` and `qdev
// engine inspect MODEL moonshine-streaming` (a model from `qdev gguf write m.gguf --layout
// moonshine_streaming`, with tokenizer.bin from `qdev moonshine vocab` beside it).

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/families/moonshine_streaming/moonshine_streaming_impl.h"
#include "testing/moonshine_streaming_model.h"
#include "tools/qdev/qdev.h"

namespace {

int mask(const qdev::Args& a) {
  int T = 0, left = 0, right = 0;
  if (a.size() != 4 || !qdev::parse_int(a[1], T) || !qdev::parse_int(a[2], left) || !qdev::parse_int(a[3], right) ||
      T < 1 || T > 4096 || left < 0 || right < 0)
    return 2;
  const std::vector<ggml_fp16_t> m =
      moonshine_streaming_mask({static_cast<uint32_t>(left), static_cast<uint32_t>(right)}, T);
  if (m.empty()) {
    std::printf("no mask\n");
    return 0;
  }
  for (int t = 0; t < T; ++t) {
    std::string row;
    for (int j = 0; j < T; ++j) row += std::isinf(ggml_fp16_to_fp32(m[static_cast<size_t>(t * T + j)])) ? '.' : 'x';
    std::printf("%s\n", row.c_str());
  }
  return 0;
}

int frames(const qdev::Args& a) {
  int n = 0;
  if (a.size() != 3 || !qdev::parse_int(a[2], n) || n < 0) return 2;
  moonshine_streaming_params p = moonshine_streaming_context_default_params();
  p.verbosity = 0;
  moonshine_streaming_context* c = moonshine_streaming_init_from_file(a[1].c_str(), p);
  if (c == nullptr) return 1;
  std::vector<float> pcm(static_cast<size_t>(n));
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  int T = 0;
  const std::vector<float> out = moonshine_streaming_frontend(c, pcm.data(), n, &T);
  std::printf("samples %d frames %d\n", n, T);
  for (size_t i = 0; i < 8 && i < out.size(); ++i) std::printf("%s%.6f", i ? " " : "", out[i]);
  if (!out.empty()) std::printf("\n");
  moonshine_streaming_free(c);
  return 0;
}

int run(const qdev::Args& a) {
  int rc = 2;
  if (!a.empty() && a[0] == "mask") rc = mask(a);
  if (!a.empty() && a[0] == "frames") rc = frames(a);
  if (rc == 2) std::fprintf(stderr, "usage: qdev moonshine-streaming mask T LEFT RIGHT | frames MODEL N\n");
  return rc;
}

qdev::Subcommand moonshine_streaming_command("moonshine-streaming",
                                             "mask T LEFT RIGHT | frames MODEL N (a 440 Hz tone)", run);
// Referencing the synthetic model keeps its layout registered for `qdev gguf write`.
[[gnu::used]] auto* const keep_moonshine_streaming_layout = &quorle::testing::moonshine_streaming_model;

}  // namespace
