// The kyutai-stt pieces from a shell (a model from `qdev gguf write m.gguf --layout
// kyutai_stt chain=hi`, audio in any format the engine decodes, as 16 kHz mono):
//   qdev kyutai MODEL codes AUDIO [--verbosity V]
//       24 kHz samples, codec frames and the first frames' codes of every stage
//   qdev kyutai MODEL run AUDIO [--beam K] [--threads N] [--verbosity V]
//       the family's own result: text, each token's id, text, probability and frame, and
//       the language-model steps run
// Through the session: `qdev engine transcribe MODEL kyutai AUDIO [--beam K]`, and
// `qdev engine inspect MODEL kyutai` for what the loaded model holds.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/families/kyutai_stt/kyutai_stt_impl.h"
#include "testing/kyutai_stt_model.h"
#include "tools/qdev/qdev.h"

namespace {

int codes(kyutai_stt_context* c, const std::vector<float>& pcm) {
  std::vector<float> pcm24;
  kyutai_stt_resample(pcm.data(), static_cast<int32_t>(pcm.size()), pcm24);
  std::vector<std::vector<int32_t>> lists;
  int32_t T = 0;
  if (!kyutai_stt_mimi_encode(c, pcm24.data(), static_cast<int32_t>(pcm24.size()), lists, &T)) return 1;
  std::printf("samples %zu at 24 kHz, frames %d, stages %zu\n", pcm24.size(), T, lists.size());
  for (size_t s = 0; s < lists.size(); ++s) {
    std::string line = "stage " + std::to_string(s) + ":";
    for (int32_t t = 0; t < T && t < 12; ++t) (line += ' ') += std::to_string(lists[s][static_cast<size_t>(t)]);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

int run(kyutai_stt_context* c, const std::vector<float>& pcm) {
  std::vector<int32_t> ids, frames;
  std::vector<float> probs;
  char* text = kyutai_stt_transcribe_ex(c, pcm.data(), static_cast<int32_t>(pcm.size()), &ids, &probs, &frames);
  std::printf("steps %d\n", c->last_steps);
  if (text == nullptr) {
    std::printf("no result\n");
    return 1;
  }
  std::printf("text \"%s\"\ntokens %zu\n", text, ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    std::printf("  %d \"%s\" p=%.4f frame %d\n", ids[i], kyutai_stt_token_text(c, ids[i]),
                static_cast<double>(probs[i]), frames[i]);
  std::free(text);
  return 0;
}

int kyutai(const qdev::Args& a) {
  const char* usage = "usage: qdev kyutai MODEL codes|run AUDIO [--beam K] [--threads N] [--verbosity V]\n";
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
  if (a.size() < 3 || a.size() % 2 == 0 || (a[1] != "codes" && a[1] != "run")) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  std::vector<float> pcm;
  if (!qdev::load_audio(a[2], pcm)) return 1;
  kyutai_stt_context_params p = kyutai_stt_context_default_params();
  p.verbosity = verbosity;
  p.n_threads = threads;
  kyutai_stt_context* c = kyutai_stt_init_from_file(a[0].c_str(), &p);
  if (c == nullptr) return 1;
  if (beam > 0) kyutai_stt_set_beam_size(c, beam);
  const int rc = a[1] == "codes" ? codes(c, pcm) : run(c, pcm);
  kyutai_stt_free(c);
  return rc;
}

qdev::Subcommand kyutai_command("kyutai", "MODEL codes|run AUDIO [--beam K] [--threads N] [--verbosity V]", kyutai);
// Referencing the synthetic model keeps its layout registered, so `qdev gguf write --layout
// kyutai_stt` works in this program.
[[gnu::used]] auto* const keep_kyutai_layout = &quorle::testing::kyutai_stt_model;

}  // namespace
