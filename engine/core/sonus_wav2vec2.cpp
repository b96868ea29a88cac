// wav2vec2 logits for alignment, outside any session: the model is loaded for each call
// and released before it returns, so calls on different threads share nothing.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/sonus_family.h"
#include "engine/core/sonus_guard.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_session.h"
#include "engine/core/sonus_vad.h"

namespace sonus {

// Turns audio samples into one malloc'd block of logits. The exported function checks its
// arguments and has wav2vec2_run() load the model, run it and fill this record, then copies the
// logits into memory the caller owns. That block goes back through sonus_logits_free(), and a
// failed step gives null instead.
struct wav2vec2_run_output {
  std::vector<float> logits;
  int t = 0;
  int v = 0;
  int blank_id = 0;
  float seconds_per_frame = 0.0f;
};

bool wav2vec2_run(const char* model_path, const float* samples, int n, int n_threads, wav2vec2_run_output& out) {
  if (!model_path || !samples || n < 1) return false;
  const sonus_family_row* row = find_family("wav2vec2");
  if (!row || !row->ops || !row->ops->ctc) return false;
  const sonus_ctc_model_ops& ops = *row->ops->ctc;
  void* ctx = ops.load(model_path);
  if (!ctx) return false;
  bool ok = ops.forward(ctx, samples, n, n_threads, out.logits) && !out.logits.empty();
  if (ok) {
    out.v = ops.vocab_size(ctx);
    // The logits must form whole frames of v values: 320 logits with a vocabulary of 32 make 10
    // frames, while 330 are refused. Testing v first keeps the remainder from dividing by zero.
    ok = out.v >= 1 && out.logits.size() % static_cast<size_t>(out.v) == 0;
  }
  if (ok) {
    out.t = static_cast<int>(out.logits.size() / static_cast<size_t>(out.v));
    out.blank_id = ops.blank_id(ctx);
    out.seconds_per_frame = ops.seconds_per_frame(ctx, 16000);
  }
  // Reached after a failed forward pass too, and only once the values above have been read from
  // the model.
  ops.free(ctx);
  return ok;
}

}  // namespace sonus

extern "C" {

float* sonus_wav2vec2_logits(const char* model_path, const float* samples, int n_samples, int n_threads, int* out_t,
                             int* out_v, int* out_blank_id, float* out_seconds_per_frame) {
  // the checks write lines too, and a line can fail for want of memory
  return sonus::guard<float*>("wav2vec2", nullptr, [&]() -> float* {
    sonus_log_clear_error();
    if (!out_t || !out_v || !out_blank_id || !out_seconds_per_frame) return nullptr;
    // Null samples skip this check and are refused by wav2vec2_run().
    if (samples && !sonus::samples_finite("wav2vec2", samples, n_samples)) return nullptr;
    sonus::note_f32_products();
    sonus::wav2vec2_run_output run;
    if (!sonus::wav2vec2_run(model_path, samples, n_samples, n_threads, run)) return nullptr;
    // Comes from malloc because sonus_logits_free() uses free. The four outputs are written only
    // after this succeeds, so a null return leaves them untouched.
    auto* block = static_cast<float*>(std::malloc(run.logits.size() * sizeof(float)));
    if (!block) return nullptr;
    std::memcpy(block, run.logits.data(), run.logits.size() * sizeof(float));
    *out_t = run.t;
    *out_v = run.v;
    *out_blank_id = run.blank_id;
    *out_seconds_per_frame = run.seconds_per_frame;
    return block;
  });
}

int sonus_logits_free(float* logits) {
  std::free(logits);
  return 0;
}

void sonus_firered_vad_free(sonus_firered_vad* model) { delete model; }

}  // extern "C"
