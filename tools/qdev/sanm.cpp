// The low-frame-rate and CIF rules of the SANM families from a shell:
//   qdev sanm lfr N_SAMPLES    the filter-bank frames each LFR row holds (default front end)
//   qdev sanm cif ALPHAS       tokens fired by comma-separated firing weights, each with the
//                              weight it integrated
//   qdev sanm join PIECES...   paraformer pieces joined into text
// Whole transcriptions: `qdev engine transcribe MODEL sensevoice|paraformer AUDIO`, on a
// model from `qdev gguf write m.gguf --layout sensevoice|paraformer pick=ID`.

#include "engine/core/sanm.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/families/paraformer/paraformer_impl.h"
#include "testing/sanm_model.h"
#include "tools/qdev/qdev.h"

namespace {

int lfr(const qdev::Args& a) {
  int n = 0;
  if (a.size() != 2 || !qdev::parse_int(a[1], n) || n < 0) return 2;
  const sanm_front_params p;
  int T = 0;
  const std::vector<float> pcm = qdev::tone(n);
  core_fbank(pcm.data(), n, sanm_fbank_params(p), &T);
  for (const auto& row : sanm_lfr_rows(T, p.lfr_m, p.lfr_n)) {
    std::string line;
    for (int32_t f : row) {
      if (!line.empty()) line += ',';
      line += std::to_string(f);
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

int cif(const qdev::Args& a) {
  if (a.size() != 2) return 2;
  std::vector<float> alphas;
  const std::string& s = a[1];
  for (size_t at = 0; at <= s.size();) {
    const size_t comma = std::min(s.find(',', at), s.size());
    float v = 0;
    auto [end, ec] = std::from_chars(s.data() + at, s.data() + comma, v);
    if (ec != std::errc() || end != s.data() + comma || v < 0 || v >= 1) return 2;
    alphas.push_back(v);
    at = comma + 1;
  }
  // with every frame 1 an embedding is the weight it integrated
  const std::vector<float> ones(alphas.size(), 1.0f);
  int n = 0;
  const std::vector<float> weights = sanm_cif_fire(alphas.data(), ones.data(), static_cast<int>(alphas.size()), 1, &n);
  std::printf("%d token%s\n", n, n == 1 ? "" : "s");
  for (float w : weights) std::printf("%.4f\n", w);
  return 0;
}

int sanm(const qdev::Args& a) {
  int rc = 2;
  if (!a.empty() && a[0] == "lfr") rc = lfr(a);
  if (!a.empty() && a[0] == "cif") rc = cif(a);
  if (!a.empty() && a[0] == "join") {
    std::printf("%s\n", paraformer_join_pieces(std::vector<std::string>(a.begin() + 1, a.end())).c_str());
    rc = 0;
  }
  if (rc == 2) std::fprintf(stderr, "usage: qdev sanm lfr N_SAMPLES | cif ALPHAS | join PIECES...\n");
  return rc;
}

qdev::Subcommand sanm_command("sanm", "lfr N_SAMPLES | cif ALPHAS | join PIECES...", sanm);
// Referencing the synthetic models keeps their layouts registered for `qdev gguf write`.
[[gnu::used]] auto* const keep_sensevoice_layout = &quorle::testing::sensevoice_model;
[[gnu::used]] auto* const keep_paraformer_layout = &quorle::testing::paraformer_model;

}  // namespace
