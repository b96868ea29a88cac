// The cohere-transcribe pieces from a shell (a model from `qdev gguf write m.gguf --layout
// cohere chain=hi`, audio in any format the engine decodes, as 16 kHz mono):
//   qdev cohere split AUDIO [CHUNK_S SEARCH_S]   where long audio is cut (default 30 s
//                                                pieces, the last 5 s searched)
//   qdev cohere MODEL features AUDIO             feature frames and bands
//   qdev cohere MODEL tokens ID[:P]...           the token records and text made of these
//                                                decoded ids (times spread over 1 s)
// Whole transcriptions: `qdev engine transcribe MODEL cohere AUDIO [--beam K]`.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/families/cohere/cohere_impl.h"
#include "testing/cohere_model.h"
#include "tools/qdev/qdev.h"

namespace {

int split(const qdev::Args& a) {
  std::vector<float> pcm;
  if (a.size() < 2 || !qdev::load_audio(a[1], pcm)) return a.size() < 2 ? 2 : 1;
  double chunk = 30, search = 5;
  if (a.size() >= 4) {
    chunk = std::atof(a[2].c_str());
    search = std::atof(a[3].c_str());
  }
  for (const cohere_chunk& c : cohere_split_chunks(pcm.data(), static_cast<int64_t>(pcm.size()),
                                                   static_cast<int64_t>(chunk * 16000), static_cast<int64_t>(search * 16000), 1600))
    std::printf("[%lld, %lld)\n", static_cast<long long>(c.start), static_cast<long long>(c.end));
  return 0;
}

int features(cohere_context* c, const qdev::Args& a) {
  std::vector<float> pcm, fb, win;
  if (a.size() < 3) return 2;
  if (!qdev::load_audio(a[2], pcm) || !cohere_tensor_floats(c->w.mel_fb, fb) || !cohere_tensor_floats(c->w.window, win)) return 1;
  int T = 0;
  const std::vector<float> f = cohere_compute_features(c, pcm.data(), static_cast<int>(pcm.size()), fb.data(), win.data(), &T);
  std::printf("frames %d bands %u\n", T, c->hp.n_mels);
  for (size_t i = 0; i < f.size() && i < 5; ++i) std::printf("%.4f\n", f[i]);
  return 0;
}

int tokens(cohere_context* c, const qdev::Args& a) {
  std::vector<int> ids;
  std::vector<float> probs;
  for (size_t i = 2; i < a.size(); ++i) {
    const std::string& s = a[i];
    const size_t colon = s.find(':');
    int id = 0;
    if (std::from_chars(s.data(), s.data() + std::min(colon, s.size()), id).ec != std::errc()) return 2;
    ids.push_back(id);
    probs.push_back(colon == std::string::npos ? 1.0f : std::strtof(s.c_str() + colon + 1, nullptr));
  }
  cohere_result* r = cohere_make_result(c, ids, probs, 0, 100);
  if (r == nullptr) return 1;
  std::printf("text \"%s\"\n", r->text);
  for (int i = 0; i < r->n_tokens; ++i)
    std::printf("%d \"%s\" p=%.3f [%lld, %lld]\n", r->tokens[i].id, r->tokens[i].text, r->tokens[i].p,
                static_cast<long long>(r->tokens[i].t0), static_cast<long long>(r->tokens[i].t1));
  cohere_result_free(r);
  return 0;
}

int cohere(const qdev::Args& a) {
  const char* usage = "usage: qdev cohere split AUDIO [CHUNK_S SEARCH_S] | MODEL features AUDIO | MODEL tokens ID[:P]...\n";
  if (!a.empty() && a[0] == "split") {
    const int rc = split(a);
    if (rc == 2) std::fprintf(stderr, "%s", usage);
    return rc;
  }
  if (a.size() < 2) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  cohere_context_params p = cohere_context_default_params();
  p.verbosity = 0;
  cohere_context* c = cohere_init_from_file(a[0].c_str(), p);
  if (c == nullptr) return 1;
  int rc = 2;
  if (a[1] == "features") rc = features(c, a);
  if (a[1] == "tokens") rc = tokens(c, a);
  if (rc == 2) std::fprintf(stderr, "%s", usage);
  cohere_free(c);
  return rc;
}

qdev::Subcommand cohere_command("cohere", "split AUDIO [CHUNK_S SEARCH_S] | MODEL features AUDIO | MODEL tokens ID[:P]...",
                                cohere);
// Referencing the synthetic model keeps its layout registered, so `qdev gguf write --layout
// cohere` works in this program.
[[gnu::used]] auto* const keep_cohere_layout = &quorle::testing::cohere_model;

}  // namespace
