// The funasr prompt from a shell:
//   qdev funasr prompt MODEL N_SAMPLES   the LFR rows and audio positions of N_SAMPLES of
//                                        audio, then every prompt id with the bytes it
//                                        stands for ("[audio]" for the placeholders)
// Whole transcriptions: `qdev engine transcribe MODEL funasr AUDIO` (and `qdev engine
// inspect MODEL funasr`), on a model from `qdev gguf write m.gguf --layout funasr
// chain="hello world"`.

#include <cstdio>
#include <string>
#include <vector>

#include "engine/families/funasr/funasr_impl.h"
#include "testing/funasr_model.h"
#include "tools/qdev/qdev.h"

namespace {

int prompt(const qdev::Args& a) {
  int n = 0;
  if (a.size() != 3 || !qdev::parse_int(a[2], n) || n < 0) return 2;
  funasr_context_params p = funasr_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  funasr_context* c = funasr_init_from_file(a[1].c_str(), &p);
  if (c == nullptr) return 1;
  const std::vector<float> pcm = qdev::tone(n);
  int T = 0, D = 0;
  sanm_compute_features(c->hp.front, pcm.data(), n, &T, &D);
  const int P = funasr_audio_positions(c->hp, T);
  std::printf("T_lfr %d  audio positions %d\n", T, P);
  std::vector<int32_t> ids = funasr_tokenize(c->vocab, kFunasrPrefix);
  const size_t prefix = ids.size();
  ids.insert(ids.end(), static_cast<size_t>(P), 0);
  for (int32_t id : funasr_tokenize(c->vocab, kFunasrSuffix)) ids.push_back(id);
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool audio = i >= prefix && i < prefix + static_cast<size_t>(P);
    std::string bytes = audio ? "[audio]" : funasr_token_bytes(c->vocab, ids[i]);
    for (char& ch : bytes)
      if (ch == '\n') ch = '|';
    std::printf("%4zu %7d %s\n", i, audio ? 0 : ids[i], bytes.c_str());
  }
  funasr_free(c);
  return 0;
}

int funasr(const qdev::Args& a) {
  int rc = 2;
  if (!a.empty() && a[0] == "prompt") rc = prompt(a);
  if (rc == 2) std::fprintf(stderr, "usage: qdev funasr prompt MODEL N_SAMPLES\n");
  return rc;
}

qdev::Subcommand funasr_command("funasr", "prompt MODEL N_SAMPLES", funasr);
// Referencing the synthetic model keeps its layout registered for `qdev gguf write`.
[[gnu::used]] auto* const keep_funasr_layout = &quorle::testing::funasr_model;

}  // namespace
