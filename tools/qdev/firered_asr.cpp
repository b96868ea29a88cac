// The firered-asr pieces from a shell (a model from `qdev gguf write m.gguf --layout
// firered_asr chain=5.6`, audio in any format the engine decodes, as 16 kHz mono):
//   qdev firered MODEL frames AUDIO [--verbosity V]
//       fbank and subsampled frame counts, first encoder values
//   qdev firered MODEL run AUDIO [--beam K] [--threads N] [--verbosity V]
//       the family's own result: text, then each token's id, text and probability
// Through the session: `qdev engine transcribe MODEL firered-asr AUDIO [--beam K]`, and
// `qdev engine inspect MODEL firered-asr` for what the loaded model holds.

#include <cstdio>
#include <string>
#include <vector>

#include "engine/families/firered_asr/firered_asr_impl.h"
#include "testing/firered_asr_model.h"
#include "tools/qdev/qdev.h"

namespace {

int frames(firered_asr_context* c, const std::vector<float>& pcm) {
  int T = 0;
  const std::vector<float> f = firered_asr_fbank(c, pcm.data(), static_cast<int>(pcm.size()), &T);
  std::printf("fbank frames %d\n", T);
  if (T < 1) return 1;
  firered_encoding e;
  if (!firered_asr_encode(c, firered_asr_subsampler_input(c, f, T), T, e)) return 1;
  std::printf("subsampled frames %d width %d\n", e.T_sub, c->hp.d_model);
  for (size_t i = 0; i < e.out.size() && i < 4; ++i) std::printf("%.5f\n", e.out[i]);
  firered_asr_decoder_end(c);
  return 0;
}

int run(firered_asr_context* c, const std::vector<float>& pcm) {
  sonus_token_result* r = firered_asr_transcribe(c, pcm.data(), static_cast<int>(pcm.size()));
  if (r == nullptr) {
    std::printf("no result\n");
    return 1;
  }
  std::printf("text \"%s\"\ntokens %d\n", r->text, r->count);
  for (int i = 0; i < r->count; ++i)
    std::printf("  %d \"%s\" p=%.4f\n", r->ids[i], firered_asr_token_text(c, r->ids[i]), r->probs[i]);
  sonus_token_result_free(r);
  return 0;
}

int firered(const qdev::Args& a) {
  const char* usage = "usage: qdev firered MODEL frames|run AUDIO [--beam K] [--threads N] [--verbosity V]\n";
  int beam = 0, verbosity = 0, threads = 4;
  for (size_t i = 3; i + 1 < a.size(); i += 2) {
    int* into = a[i] == "--beam"        ? &beam
                : a[i] == "--verbosity" ? &verbosity
                : a[i] == "--threads"   ? &threads
                                        : nullptr;
    if (into == nullptr || !qdev::parse_int(a[i + 1], *into)) {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
  }
  if (a.size() < 3 || a.size() % 2 == 0 || (a[1] != "frames" && a[1] != "run")) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  std::vector<float> pcm;
  if (!qdev::load_audio(a[2], pcm)) return 1;
  firered_asr_context_params p = firered_asr_context_default_params();
  p.verbosity = verbosity;
  p.n_threads = threads;
  firered_asr_context* c = firered_asr_init_from_file(a[0].c_str(), p);
  if (c == nullptr) return 1;
  if (beam > 0) firered_asr_set_beam_size(c, beam);
  const int rc = a[1] == "frames" ? frames(c, pcm) : run(c, pcm);
  firered_asr_free(c);
  return rc;
}

qdev::Subcommand firered_command("firered", "MODEL frames|run AUDIO [--beam K] [--threads N] [--verbosity V]", firered);
// Referencing the synthetic model keeps its layout registered, so `qdev gguf write --layout
// firered_asr` works in this program.
[[gnu::used]] auto* const keep_firered_layout = &quorle::testing::firered_asr_model;

}  // namespace
