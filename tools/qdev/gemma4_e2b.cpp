// The gemma4-e2b pieces from a shell (a model from `qdev gguf write m.gguf --layout
// gemma4_e2b chain=hi`, audio in any format the engine decodes, as 16 kHz mono):
//   qdev gemma4 MODEL frames AUDIO [--verbosity V]
//       mel and encoder frame counts, first encoder values
//   qdev gemma4 MODEL prompt N [TEXT]
//       the prompt ids around N audio placeholders and the instruction (default: the
//       transcription's)
//   qdev gemma4 MODEL run AUDIO [--threads N] [--verbosity V]
//       the family's own result: text, then each token's id, text and probability
// Through the session: `qdev engine transcribe MODEL gemma4-e2b AUDIO [--language L]
// [--target T]`.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/families/gemma4_e2b/gemma4_e2b_impl.h"
#include "testing/gemma4_e2b_model.h"
#include "tools/qdev/qdev.h"

namespace {

int frames(gemma4_e2b_context* c, const std::vector<float>& pcm) {
  int n = 0;
  float* mel = gemma4_e2b_mel(c, pcm.data(), static_cast<int>(pcm.size()), &n);
  std::printf("mel frames %d\n", n);
  if (mel == nullptr) return 1;
  int rows = 0, width = 0;
  float* enc = gemma4_e2b_encode(c, mel, n, &rows, &width);
  std::free(mel);
  if (enc == nullptr) return 1;
  std::printf("encoder frames %d width %d\n", rows, width);
  for (int i = 0; i < rows * width && i < 4; ++i) std::printf("%.5f\n", enc[i]);
  std::free(enc);
  return 0;
}

int prompt(gemma4_e2b_context* c, int n_audio, const char* text) {
  char* instruction = text ? nullptr : gemma4_e2b_instruction(0, "", "");
  int n = 0, first = 0;
  int32_t* ids = gemma4_e2b_prompt_tokens(c, text ? text : instruction, n_audio, &n, &first);
  std::free(instruction);
  if (ids == nullptr) return 1;
  std::printf("first placeholder %d, %d ids:", first, n);
  for (int i = 0; i < n; ++i) std::printf(" %d", ids[i]);
  std::printf("\n");
  std::free(ids);
  return 0;
}

int run(gemma4_e2b_context* c, const std::vector<float>& pcm) {
  sonus_token_result* r = gemma4_e2b_transcribe(c, pcm.data(), static_cast<int>(pcm.size()));
  if (r == nullptr) {
    std::printf("no result\n");
    return 1;
  }
  std::printf("text \"%s\"\ntokens %d\n", r->text, r->count);
  for (int i = 0; i < r->count; ++i)
    std::printf("  %d \"%s\" p=%.4f\n", r->ids[i], gemma4_e2b_vocab_token(c, r->ids[i]), r->probs[i]);
  sonus_token_result_free(r);
  return 0;
}

int gemma4(const qdev::Args& a) {
  const char* usage =
      "usage: qdev gemma4 MODEL frames|run AUDIO [--threads N] [--verbosity V] | MODEL prompt N [TEXT]\n";
  if (a.size() >= 3 && a[1] == "prompt") {
    int n_audio = 0;
    if (!qdev::parse_int(a[2], n_audio) || n_audio < 0 || a.size() > 4) {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
    gemma4_e2b_params p = gemma4_e2b_default_params();
    p.verbosity = 0;
    gemma4_e2b_context* c = gemma4_e2b_init_from_file(a[0].c_str(), p);
    if (c == nullptr) return 1;
    const int rc = prompt(c, n_audio, a.size() == 4 ? a[3].c_str() : nullptr);
    gemma4_e2b_free(c);
    return rc;
  }
  int verbosity = 0, threads = 4;
  for (size_t i = 3; i + 1 < a.size(); i += 2) {
    int* into = a[i] == "--verbosity" ? &verbosity : a[i] == "--threads" ? &threads : nullptr;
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
  gemma4_e2b_params p = gemma4_e2b_default_params();
  p.verbosity = verbosity;
  p.n_threads = threads;
  gemma4_e2b_context* c = gemma4_e2b_init_from_file(a[0].c_str(), p);
  if (c == nullptr) return 1;
  const int rc = a[1] == "frames" ? frames(c, pcm) : run(c, pcm);
  gemma4_e2b_free(c);
  return rc;
}

qdev::Subcommand gemma4_command("gemma4",
                                "MODEL frames|run AUDIO [--threads N] [--verbosity V] | MODEL prompt N [TEXT]", gemma4);
// Referencing the synthetic model keeps its layout registered, so `qdev gguf write --layout
// gemma4_e2b` works in this program.
[[gnu::used]] auto* const keep_gemma4_layout = &quorle::testing::gemma4_e2b_model;

}  // namespace
