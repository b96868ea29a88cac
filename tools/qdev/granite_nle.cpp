// The granite-nle stages from a shell, on a model file (for example one from
// `qdev gguf write m.gguf --layout granite_nle draft=hi`), over a 440 Hz tone:
//   qdev granite-nle MODEL draft N_SAMPLES   encoder rows and width, the CTC heads' frames
//                                            and the BPE draft's ids and text
//   qdev granite-nle MODEL run N_SAMPLES     the whole transcription's text
// GRANITE_DISABLE_ENCODER_GRAPH=1, GRANITE_NLE_BENCH=1 and GRANITE_NLE_EDIT_DUMP=FILE act as
// they do in a transcription.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/families/granite_nle/granite_nle_impl.h"
#include "testing/granite_nle_model.h"
#include "tools/qdev/qdev.h"

namespace {

constexpr const char* kUsage = "MODEL draft N_SAMPLES | run N_SAMPLES";

int draft(granite_nle_context* c, const std::vector<float>& pcm) {
  int width = 0, T = 0;
  float* mel = granite_nle_compute_mel(c, pcm.data(), static_cast<int>(pcm.size()), &width, &T);
  if (mel == nullptr) {
    std::printf("no features\n");
    return 1;
  }
  int rows = 0, W = 0;
  float* enc = granite_nle_run_encoder(c, mel, width, T, &rows, &W);
  std::free(mel);
  if (enc == nullptr) {
    std::printf("encoder failed\n");
    return 1;
  }
  std::free(enc);
  const std::vector<int32_t> ids =
      granite_nle_ctc_greedy(c->bpe_logits.data(), c->bpe_windows, static_cast<int>(c->hp.enc_bpe_vocab), 0, -1);
  std::string text;
  if (!ids.empty()) core_bpe_join_tokens(text, c->vocab.tokens, ids.data(), static_cast<int>(ids.size()));
  std::printf("rows %d width %d ctc_frames %d bpe_windows %d\nids", rows, W, c->ctc_frames, c->bpe_windows);
  for (int32_t id : ids) std::printf(" %d", id);
  std::printf("\ntext '%s'\n", text.c_str());
  return 0;
}

int granite_nle(const qdev::Args& a) {
  int n = 0;
  if (a.size() < 3 || (a[1] != "draft" && a[1] != "run") || !qdev::parse_int(a[2], n) || n < 0) {
    std::fprintf(stderr, "usage: qdev granite-nle %s\n", kUsage);
    return 2;
  }
  granite_nle_context_params p = granite_nle_default_params();
  granite_nle_context* c = granite_nle_init_from_file(a[0].c_str(), p);
  if (c == nullptr) return 1;
  const std::vector<float> pcm = qdev::tone(n);
  int rc = 0;
  if (a[1] == "draft") {
    rc = draft(c, pcm);
  } else {
    char* text = granite_nle_transcribe(c, pcm.data(), n);
    if (text) {
      std::printf("text '%s'\n", text);
    } else {
      std::printf("no text\n");
      rc = 1;
    }
    std::free(text);
  }
  granite_nle_free(c);
  return rc;
}

qdev::Subcommand granite_nle_command("granite-nle", kUsage, granite_nle);
// Referencing the synthetic model keeps its layout registered, so `qdev gguf write --layout
// granite_nle` works in this program.
[[gnu::used]] auto* const keep_granite_nle_layout = &quorle::testing::granite_nle_model;

}  // namespace
