// The qwen3-asr building blocks from a shell, on a model file (for example one from
// `qdev gguf write m.gguf --layout qwen3_asr chain=hi`).
//   qdev qwen3 MODEL encode N_SAMPLES [--own]
//     a tone of N samples through the front end and the encoder (the shared tower, or the
//     family's own weights with --own): frames, embeddings and their width
//   qdev qwen3 MODEL tokenize TEXT     the prompt tokenizer's ids and their texts
//   qdev qwen3 MODEL step N_PAST N_TOKENS
//     N_TOKENS zero embeddings at N_PAST on a 4096-position cache: logits count or the failure

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/families/qwen3_asr/qwen3_asr_impl.h"
#include "testing/qwen3_asr_model.h"
#include "tools/qdev/qdev.h"

namespace {

int encode(qwen3_asr_context* c, const qdev::Args& a) {
  int n = 0;
  if (a.size() < 3 || !qdev::parse_int(a[2], n) || n < 0) return 2;
  const std::vector<float> pcm = qdev::tone(n);
  if (a.size() > 3 && a[3] == "--own") {
    audio_tower_free(c->tower);
    c->tower = nullptr;
    c->path.clear();  // no tower without a path
  }
  int mels = 0, frames = 0, tokens = 0, dim = 0;
  float* mel = qwen3_asr_compute_mel(c, pcm.data(), n, &mels, &frames);
  if (!mel) {
    std::printf("no spectrogram\n");
    return 1;
  }
  float* emb = qwen3_asr_run_encoder(c, mel, mels, frames, &tokens, &dim);
  std::free(mel);
  if (!emb) {
    std::printf("no embeddings\n");
    return 1;
  }
  std::free(emb);
  std::printf("frames %d embeddings %d width %d\n", frames, tokens, dim);
  return 0;
}

int tokenize(qwen3_asr_context* c, const qdev::Args& a) {
  if (a.size() < 3) return 2;
  int n = 0;
  int32_t* ids = qwen3_asr_tokenize_prompt(c, a[2].c_str(), &n);
  for (int i = 0; i < n; ++i) std::printf("%d %s\n", ids[i], qwen3_asr_token_text(c, ids[i]));
  std::free(ids);
  return 0;
}

int step(qwen3_asr_context* c, const qdev::Args& a) {
  int past = 0, n = 0;
  if (a.size() < 4 || !qdev::parse_int(a[2], past) || !qdev::parse_int(a[3], n) || n < 1) return 2;
  if (!qwen3_asr_kv_init(c, 4096)) return 1;
  std::vector<float> embeds(static_cast<size_t>(n) * c->hp.llm_d_model, 0.0f);
  int rows = 0, vocab = 0;
  float* logits = qwen3_asr_run_llm_kv(c, embeds.data(), n, past, &rows, &vocab);
  if (!logits) {
    std::printf("no logits\n");
    return 1;
  }
  std::free(logits);
  std::printf("rows %d vocab %d n_past %d\n", rows, vocab, c->kv.n_past);
  return 0;
}

int qwen3(const qdev::Args& a) {
  if (a.size() < 2) {
    std::fprintf(stderr, "usage: qdev qwen3 MODEL encode N [--own] | tokenize TEXT | step N_PAST N_TOKENS\n");
    return 2;
  }
  qwen3_asr_context_params p = qwen3_asr_default_params();
  p.verbosity = 0;
  qwen3_asr_context* c = qwen3_asr_init_from_file(a[0].c_str(), &p);
  if (!c) {
    std::printf("no model\n");
    return 1;
  }
  int rc = 2;
  if (a[1] == "encode") rc = encode(c, a);
  if (a[1] == "tokenize") rc = tokenize(c, a);
  if (a[1] == "step") rc = step(c, a);
  if (rc == 2) std::fprintf(stderr, "usage: qdev qwen3 MODEL encode N [--own] | tokenize TEXT | step N_PAST N_TOKENS\n");
  qwen3_asr_free(c);
  return rc;
}

qdev::Subcommand qwen3_command("qwen3", "MODEL encode N [--own] | tokenize TEXT | step N_PAST N_TOKENS", qwen3);
// Referencing the synthetic model keeps its layout registered, so `qdev gguf write --layout
// qwen3_asr` works in this program.
[[gnu::used]] auto* const keep_qwen3_layout = &quorle::testing::qwen3_asr_model;

}  // namespace
