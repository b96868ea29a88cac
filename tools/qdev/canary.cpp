// The canary-family pieces from a shell (models from `qdev gguf write m.gguf --layout
// canary_ctc pick=13`, audio in any format the engine decodes, as 16 kHz mono):
//   qdev canary-ctc MODEL run AUDIO   logits shape, then the decoded record: text, and per
//                                     token its id, probability, frames and byte range
// Through the session: `qdev engine transcribe MODEL canary-ctc AUDIO`.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/families/canary_ctc/canary_ctc.h"
#include "testing/canary_model.h"
#include "tools/qdev/qdev.h"

namespace {

int canary_ctc(const qdev::Args& a) {
  const char* usage = "usage: qdev canary-ctc MODEL run AUDIO\n";
  std::vector<float> pcm;
  if (a.size() < 3 || a[1] != "run") {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  if (!qdev::load_audio(a[2], pcm)) return 1;
  canary_ctc_context* c = canary_ctc_init_from_file(a[0].c_str(), canary_ctc_default_params());
  if (c == nullptr) return 1;
  float* logits = nullptr;
  int frames = 0, classes = 0;
  const int32_t status =
      canary_ctc_compute_logits(c, pcm.data(), static_cast<int>(pcm.size()), &logits, &frames, &classes);
  std::printf("status %d frames %d classes %d\n", status, frames, classes);
  canary_ctc_result* r = status == 0 ? canary_ctc_greedy_decode(c, logits, frames, classes) : nullptr;
  std::free(logits);
  if (r != nullptr) {
    std::printf("text \"%s\"\ntokens %d (frame %d cs)\n", r->text, r->n_tokens, canary_ctc_frame_duration(c));
    for (int i = 0; i < r->n_tokens; ++i)
      std::printf("  %d p=%.3f frames %d-%d bytes %d+%d\n", r->ids[i], r->probs[i], r->frame_first[i],
                  r->frame_last[i], r->text_offset[i], r->text_length[i]);
  }
  const int rc = r ? 0 : 1;
  canary_ctc_result_free(r);
  canary_ctc_free(c);
  return rc;
}

qdev::Subcommand canary_ctc_command("canary-ctc", "MODEL run AUDIO", canary_ctc);
// keeps the synthetic layouts registered, so `qdev gguf write --layout canary_ctc` works here
[[gnu::used]] auto* const keep_canary_ctc_layout = &quorle::testing::canary_ctc_model;

}  // namespace
