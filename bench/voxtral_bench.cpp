// voxtral on a random q8_0 model of the default shapes (a 32-layer encoder of width 1280,
// a 30-layer language model of width 3072, 131072 logits). The encoder's time on 3000
// frames is set against ggml's own products of the same shapes in this run; the per-token
// step against one pass of matrix-vector products over the same weights; and the
// real-time factor of a 25 s chunk with 64 generated tokens on 1 and 8 threads (an
// argument N runs only N threads). The model (about 4.5 GB) is written to the temporary
// folder first.

#include <unistd.h>

#include <filesystem>

#include "bench/whisper_llm_bench.h"
#include "engine/families/voxtral/voxtral_impl.h"
#include "testing/voxtral_model.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path path = fs::temp_directory_path() / ("quorle-voxtral-bench-" + std::to_string(getpid()) + ".gguf");
  if (!bench::write_model(path.string(),
                          quorle::testing::voxtral_model({{"audio_layers", "32"}, {"audio_d", "1280"},
                                                          {"audio_heads", "20"}, {"audio_head_dim", "64"},
                                                          {"audio_ff", "5120"}, {"audio_type", "q8_0"},
                                                          {"layers", "30"}, {"d", "3072"}, {"heads", "32"},
                                                          {"kv_heads", "8"}, {"head_dim", "128"}, {"ff", "8192"},
                                                          {"type", "q8_0"}, {"vocab", "131072"}})))
    return 1;
  bench::WhisperLlmOps<voxtral_context> ops{
      [](const std::string& p, int threads) {
        voxtral_context_params cp = voxtral_default_params();
        cp.n_threads = threads;
        cp.verbosity = 0;
        return voxtral_init_from_file(p.c_str(), &cp);
      },
      voxtral_free,
      voxtral_compute_mel,
      voxtral_run_encoder,
      voxtral_embed_tokens,
      voxtral_run_llm_kv,
      voxtral_kv_init,
      [](const voxtral_context* c) -> const core_decoder_model& { return c->lm; },
      [](const voxtral_context* c) {
        const voxtral_hparams& h = c->hp;
        return bench::WhisperEncoderShape{h.n_mels, h.audio_d_model, int64_t{h.audio_n_heads} * h.audio_head_dim,
                                          h.audio_ff_dim, h.audio_n_layers, h.llm_d_model, h.llm_d_model};
      },
      12,  // "<s>[INST][BEGIN_AUDIO]" and "[/INST]lang:en[TRANSCRIBE]"
  };
  const int rc = bench::run_whisper_llm_bench(path.string(), ops, argc, argv);
  fs::remove(path);
  return rc;
}
