// wav2vec2 on a random model of the large alignment shape (24 layers of 1024, 16 heads,
// feed-forward 4096, 512-channel f16 convolutions, q8_0 matrices). The forward pass over
// 25 s of audio is set against the time ggml's own matrix products of the same shapes and
// types, attention's included, take in this run (the share is what the pass reaches of
// that rate); the load of one logits call is shown next to its forward pass, with the
// family's own stage report; and the real-time factor on 1 and 8 threads. The model
// (about 400 MB) is written to the temporary folder first.

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/wav2vec2/wav2vec2.h"
#include "engine/sonus.h"
#include "testing/wav2vec2_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 25;

// Every product of one forward pass over n samples, timed as a plain product once per
// shape and counted as often as the pass runs it.
double products_seconds(const wav2vec2_context& ctx, int n, int threads) {
  const wav2vec2_hparams& h = ctx.hp;
  double seconds = 0;
  int64_t t = n, c_in = 1;
  for (uint32_t i = 0; i < h.num_feat_extract_layers; ++i) {
    t = (t - h.conv_kernel[i]) / h.conv_stride[i] + 1;
    seconds +=
        bench::matmul_seconds(ctx.conv[i].conv_w->type, int64_t{h.conv_kernel[i]} * c_in, h.conv_dim[i], t, threads);
    c_in = h.conv_dim[i];
  }
  const int64_t H = h.hidden_size, F = h.intermediate_size, G = h.num_conv_pos_embedding_groups;
  seconds += bench::matmul_seconds(ctx.fp_w->type, c_in, H, t, threads);
  const ggml_tensor* pos = ctx.pos_w ? ctx.pos_w : ctx.pos_part_w[0];
  seconds += G * ctx.n_pos_conv_parts * bench::matmul_seconds(GGML_TYPE_F32, pos->ne[0] * (H / G), H / G, t, threads);
  if (!ctx.layers.empty()) {
    const ggml_type type = ctx.layers[0].q_w->type;
    const double layer = 4 * bench::matmul_seconds(type, H, H, t, threads) +
                         bench::matmul_seconds(type, H, F, t, threads) + bench::matmul_seconds(type, F, H, t, threads);
    // attention: scores and weighted values of every head
    const int64_t nh = h.num_attention_heads, d = H / nh;
    const double attention = bench::matmul_seconds(GGML_TYPE_F32, d, t, t, threads, static_cast<int>(nh)) +
                             bench::matmul_seconds(GGML_TYPE_F32, t, d, t, threads, static_cast<int>(nh));
    seconds += (layer + attention) * static_cast<double>(ctx.layers.size());
  }
  return seconds + bench::matmul_seconds(ctx.lm_w->type, H, h.vocab_size, t, threads);
}

}  // namespace

int main() {
  const fs::path path = fs::temp_directory_path() / ("quorle-wav2vec2-bench-" + std::to_string(getpid()) + ".gguf");
  auto model = quorle::testing::wav2vec2_model({{"shape", "large"}, {"type", "q8_0"}, {"conv_type", "f16"}});
  if (!model || !quorle::testing::write_gguf(path.string(), *model)) {
    std::fprintf(stderr, "cannot write the model\n");
    return 1;
  }
  const std::vector<float> pcm = bench::speech_like_audio(kSeconds);
  const int n = static_cast<int>(pcm.size());
  wav2vec2_context ctx;
  if (!wav2vec2_init_from_file(path.c_str(), wav2vec2_default_hparams(&ctx))) return 1;

  std::printf("%-7s %12s %12s %8s %8s\n", "threads", "forward ms", "products ms", "share", "RTF");
  double forward8 = 0;
  for (int threads : {1, 8}) {
    wav2vec2_forward(&ctx, pcm.data(), n, threads);  // warm the scheduler's buffers
    const double forward =
        bench::median_seconds(threads == 1 ? 1 : 3, [&] { wav2vec2_forward(&ctx, pcm.data(), n, threads); });
    const double products = products_seconds(ctx, n, threads);
    std::printf("%-7d %12.1f %12.1f %7.0f%% %8.3f\n", threads, forward * 1e3, products * 1e3, 100 * products / forward,
                forward / kSeconds);
    if (threads == 8) forward8 = forward;
  }
  // where the time of one pass goes, in the family's own report
  setenv("WAV2VEC2_BENCH", "1", 1);
  wav2vec2_forward(&ctx, pcm.data(), n, 8);
  unsetenv("WAV2VEC2_BENCH");
  wav2vec2_context_destroy(&ctx);

  // the alignment road loads the model for every call
  const double load = bench::median_seconds(3, [&] {
    wav2vec2_context c;
    wav2vec2_init_from_file(path.c_str(), wav2vec2_default_hparams(&c));
    wav2vec2_context_destroy(&c);
  });
  const double call = bench::median_seconds(3, [&] {
    int T = 0, V = 0, blank = 0;
    float spf = 0;
    sonus_logits_free(sonus_wav2vec2_logits(path.c_str(), pcm.data(), n, 8, &T, &V, &blank, &spf));
  });
  std::printf("logits call (8 threads) %10.1f ms: load %8.1f ms, forward %8.1f ms\n", call * 1e3, load * 1e3,
              forward8 * 1e3);
  fs::remove(path);
  return 0;
}
