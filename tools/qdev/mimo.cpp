// The mimo audio tokenizer from a shell, on a tokenizer file (for example one from
// `qdev gguf write t.gguf --layout mimo_tokenizer`).
//   qdev mimo TOKENIZER codes N   a tone of N samples through the tokenizer: the mel, conv
//                                 and code frame counts and the first frame's 8 codes
// A whole transcription goes through the session:
//   qdev engine transcribe MODEL mimo-asr AUDIO  (the tokenizer as
//   mimo-audio-tokenizer.gguf beside MODEL, or named by MIMO_ASR_TOKENIZER_PATH)

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/families/mimo_asr/mimo_tokenizer.h"
#include "testing/mimo_asr_model.h"
#include "tools/qdev/qdev.h"

namespace {

int mimo(const qdev::Args& a) {
  const char* usage = "usage: qdev mimo TOKENIZER codes N\n";
  int n = 0;
  if (a.size() != 3 || a[1] != "codes" ||
      std::from_chars(a[2].data(), a[2].data() + a[2].size(), n).ec != std::errc{} || n < 1) {
    std::fputs(usage, stderr);
    return 2;
  }
  mimo_tokenizer_params p = mimo_tokenizer_default_params();
  p.verbosity = 0;
  mimo_tokenizer_context* c = mimo_tokenizer_load(a[0].c_str(), &p);
  if (c == nullptr) return 1;
  const std::vector<float> pcm = qdev::tone(n);
  mimo_tokenizer_output out;
  int rc = 1;
  if (mimo_tokenizer_encode(c, pcm.data(), n, &out, false, false, false, true)) {
    const std::vector<int32_t> codes = mimo_tokenizer_quantize(c, out.pooled.data(), out.n_pool_frames);
    std::printf("mel %d conv %d code frames %d\n", out.n_mel_frames, out.n_conv_frames, out.n_pool_frames);
    if (!codes.empty()) {
      std::printf("codes");
      for (int s = 0; s < kMimoStages; ++s) std::printf(" %d", codes[static_cast<size_t>(s)]);
      std::printf("\n");
      rc = 0;
    }
  }
  mimo_tokenizer_free(c);
  return rc;
}

qdev::Subcommand mimo_command("mimo", "TOKENIZER codes N", mimo);
// keeps the layouts registered, so `qdev gguf write --layout mimo_tokenizer|mimo_asr` works
[[gnu::used]] auto* const keep_mimo_layout = &quorle::testing::mimo_asr_model;

}  // namespace
