// glm-asr on a random q8_0 model of the default shapes (a 32-layer encoder of width 1280,
// a 28-layer language model of width 2048, 59264 logits). The encoder's time on 3000
// frames is set against ggml's own products of the same shapes in this run; the per-token
// step against one pass of matrix-vector products over the same weights; and the
// real-time factor of a 25 s chunk with 64 generated tokens on 1 and 8 threads (an
// argument N runs only N threads). The model (about 1.8 GB) is written to the temporary
// folder first.

#include <unistd.h>

#include <filesystem>

#include "bench/whisper_llm_bench.h"
#include "engine/families/glm_asr/glm_asr_impl.h"
#include "testing/glm_asr_model.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path path = fs::temp_directory_path() / ("quorle-glm-asr-bench-" + std::to_string(getpid()) + ".gguf");
  if (!bench::write_model(path.string(),
                          quorle::testing::glm_asr_model({{"mels", "128"}, {"audio_layers", "32"}, {"audio_d", "1280"},
                                                          {"audio_heads", "20"}, {"audio_ff", "5120"},
                                                          {"audio_type", "q8_0"}, {"layers", "28"}, {"d", "2048"},
                                                          {"heads", "16"}, {"kv_heads", "4"}, {"ff", "6144"},
                                                          {"type", "q8_0"}})))
    return 1;
  bench::WhisperLlmOps<glm_asr_context> ops{
      [](const std::string& p, int threads) {
        glm_asr_context_params cp = glm_asr_context_default_params();
        cp.n_threads = threads;
        cp.verbosity = 0;
        return glm_asr_init_from_file(p.c_str(), &cp);
      },
      glm_asr_free,
      glm_asr_compute_mel,
      glm_asr_run_encoder,
      glm_asr_embed_tokens,
      glm_asr_run_llm_kv,
      glm_asr_kv_init,
      [](const glm_asr_context* c) -> const core_decoder_model& { return c->lm; },
      [](const glm_asr_context* c) {
        const glm_asr_hparams& h = c->hp;
        const int64_t ff = c->enc.layers.empty() ? 0 : c->enc.layers[0].up_w->ne[1];
        return bench::WhisperEncoderShape{h.n_mels, h.audio_hidden, int64_t{h.audio_heads} * h.audio_head_dim, ff,
                                          h.audio_layers, c->enc.proj1_w->ne[1], h.llm_hidden};
      },
      6,  // the prompt's special tokens around the audio
  };
  const int rc = bench::run_whisper_llm_bench(path.string(), ops, argc, argv);
  fs::remove(path);
  return rc;
}
