// The parakeet pieces from a shell (a model from `qdev gguf write m.gguf --layout parakeet
// favour=7`, audio in any format the engine decodes, as 16 kHz mono):
//   qdev parakeet MODEL frames AUDIO   mel and encoder frame counts, first encoder values
//   qdev parakeet MODEL run AUDIO      the family's own result: text, tokens and words
//   qdev parakeet MODEL words ID:START:END[:P]...
//                                      text, tokens and words built from these emissions
//                                      (frames of the model's frame duration)
// Through the session: `qdev engine transcribe MODEL parakeet AUDIO`.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/families/parakeet/parakeet_impl.h"
#include "testing/parakeet_model.h"
#include "tools/qdev/qdev.h"

namespace {

void print(const parakeet_result* r) {
  std::printf("text \"%s\"\n", r->text);
  std::printf("tokens %d\n", r->n_tokens);
  for (int i = 0; i < r->n_tokens; ++i)
    std::printf("  %d \"%s\" t0=%lld t1=%lld p=%.3f\n", r->tokens[i].id, r->tokens[i].text,
                static_cast<long long>(r->tokens[i].t0), static_cast<long long>(r->tokens[i].t1), r->tokens[i].p);
  std::printf("words %d\n", r->n_words);
  for (int i = 0; i < r->n_words; ++i)
    std::printf("  \"%s\" t0=%lld t1=%lld p=%.3f\n", r->words[i].text, static_cast<long long>(r->words[i].t0),
                static_cast<long long>(r->words[i].t1), r->words[i].p);
}

int frames(parakeet_context* c, const qdev::Args& a) {
  std::vector<float> pcm;
  if (a.size() < 3) return 2;
  if (!qdev::load_audio(a[2], pcm)) return 1;
  int T = 0, T_enc = 0;
  const std::vector<float> mel = parakeet_compute_mel(c, pcm.data(), static_cast<int>(pcm.size()), &T);
  std::printf("mel frames %d bins %u\n", T, c->model.hp.n_mels);
  if (T == 0) return 1;
  const std::vector<float> enc = parakeet_run_encoder(c, mel.data(), static_cast<int>(c->model.hp.n_mels), T, &T_enc);
  std::printf("encoder frames %d width %u\n", T_enc, c->model.hp.d_model);
  for (size_t i = 0; i < enc.size() && i < 4; ++i) std::printf("%.5f\n", enc[i]);
  return enc.empty() ? 1 : 0;
}

int run(parakeet_context* c, const qdev::Args& a) {
  std::vector<float> pcm;
  if (a.size() < 3) return 2;
  if (!qdev::load_audio(a[2], pcm)) return 1;
  parakeet_result* r = parakeet_transcribe(c, pcm.data(), static_cast<int>(pcm.size()), 0);
  if (r == nullptr) {
    std::printf("no result\n");
    return 1;
  }
  print(r);
  parakeet_result_free(r);
  return 0;
}

int words(parakeet_context* c, const qdev::Args& a) {
  std::vector<parakeet_emission> em;
  for (size_t i = 2; i < a.size(); ++i) {
    parakeet_emission e;
    e.p = 1.0f;
    const std::string& s = a[i];
    const char* p = s.data();
    const char* end = p + s.size();
    int32_t* fields[3] = {&e.id, &e.start, &e.end};
    for (int32_t* f : fields) {
      auto r = std::from_chars(p, end, *f);
      if (r.ec != std::errc()) return 2;
      p = r.ptr < end && *r.ptr == ':' ? r.ptr + 1 : r.ptr;
    }
    if (p < end) e.p = std::strtof(p, nullptr);
    em.push_back(e);
  }
  parakeet_result* r = parakeet_make_result(c->vocab, static_cast<int>(c->model.hp.frame_dur_cs), em, 0);
  if (r == nullptr) return 1;
  print(r);
  parakeet_result_free(r);
  return 0;
}

int parakeet(const qdev::Args& a) {
  const char* usage = "usage: qdev parakeet MODEL frames AUDIO | MODEL run AUDIO | MODEL words ID:START:END[:P]...\n";
  if (a.size() < 2) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  parakeet_context_params p = parakeet_context_default_params();
  p.verbosity = 0;
  parakeet_context* c = parakeet_init_from_file(a[0].c_str(), p);
  if (c == nullptr) return 1;
  int rc = 2;
  if (a[1] == "frames") rc = frames(c, a);
  if (a[1] == "run") rc = run(c, a);
  if (a[1] == "words") rc = words(c, a);
  if (rc == 2) std::fprintf(stderr, "%s", usage);
  parakeet_free(c);
  return rc;
}

qdev::Subcommand parakeet_command("parakeet", "MODEL frames AUDIO | MODEL run AUDIO | MODEL words ID:START:END[:P]...",
                                  parakeet);
// Referencing the synthetic model keeps its layout registered, so `qdev gguf write --layout
// parakeet` works in this program.
[[gnu::used]] auto* const keep_parakeet_layout = &quorle::testing::parakeet_model;

}  // namespace
