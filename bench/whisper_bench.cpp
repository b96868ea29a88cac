// The whisper encoder on 30 s of audio, with a zero-weight model of whisper-base's shape
// (512 wide, 8 heads, 6 layers, 1500 positions, f16 weights), on 1, 4 and 8 threads, plain
// and flash attention. Next to each time: the GFLOP/s it achieves, and the machine's ggml
// matrix-multiply rate: a 2048 x 2048 f16 weight by 2048 x 2048 f32 activations, measured
// in the same run with its passes interleaved with the encoder's, so both see the same load.
//
//   whisper_bench

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/bench.h"
#include "engine/core/sonus_log.h"
#include "engine/families/whisper/whisper_impl.h"
#include "testing/whisper_writer.h"

namespace {

namespace qt = quorle::testing;

// Multiply-adds of one encoder run (convolutions, the blocks and the cross projection) x 2.
double encoder_flops(const whisper_hyperparams& hp) {
  const double n = hp.n_audio_ctx, d = hp.n_audio_state;
  const double conv = 2 * (2 * n) * (3 * hp.n_mels) * d + 2 * n * (3 * d) * d;
  const double block = 8 * n * d * d + 16 * n * d * d + 4 * n * n * d;
  const double cross = hp.n_text_layer * 4 * n * d * d;
  return conv + hp.n_audio_layer * block + cross;
}

// A d x d f16 weight times d x d f32 activations on the CPU backend, set up once and timed
// one product at a time, so its passes can be interleaved with the encoder's.
class MatMul {
 public:
  MatMul(int d, int threads) : d_(d) {
    cpu_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu_, threads);
    ggml_init_params p = {8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ctx_ = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, d, d);
    ggml_tensor* x = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, d, d);
    gf_ = ggml_new_graph(ctx_);
    ggml_build_forward_expand(gf_, ggml_mul_mat(ctx_, w, x));
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_);
    ggml_backend_buffer_clear(buf_, 0);
    ggml_backend_graph_compute(cpu_, gf_);  // warm-up
  }
  MatMul(const MatMul&) = delete;
  MatMul& operator=(const MatMul&) = delete;
  ~MatMul() {
    ggml_backend_buffer_free(buf_);
    ggml_free(ctx_);
    ggml_backend_free(cpu_);
  }
  // Seconds of one product.
  double once() {
    return bench::median_seconds(1, [&] { ggml_backend_graph_compute(cpu_, gf_); });
  }
  double flops() const { return 2.0 * d_ * d_ * d_; }

 private:
  int d_;
  ggml_backend_t cpu_;
  ggml_context* ctx_;
  ggml_cgraph* gf_;
  ggml_backend_buffer_t buf_;
};

void quiet(int level, const char* text, void*) {
  if (level >= GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_CONT) std::fputs(text, stderr);
}

}  // namespace

int main() {
  sonus_log_set(quiet, nullptr);
  const std::string path = (std::filesystem::temp_directory_path() / "whisper_bench_base.bin").string();
  const qt::WhisperShape base{51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1};
  if (!qt::write_whisper_file(path, qt::whisper_empty_model(base)).ok()) return 1;
  std::printf("whisper encoder, 30 s of audio, zero-weight whisper-base shape (f16)\n");
  std::printf("%-7s %-6s %10s %10s %14s %8s\n", "threads", "attn", "ms", "GFLOP/s", "matmul GFLOP/s", "share");
  for (bool flash : {false, true}) {
    whisper_context_options o = whisper_context_options_default();
    o.use_gpu = false;
    o.flash_attn = flash;
    whisper_context* ctx = whisper_open_from_file(path.c_str(), o);
    if (!ctx) return 1;
    std::vector<float> pcm(16000 * 30, 0.0f);
    if (whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), static_cast<int>(pcm.size()), 4) != 0) return 1;
    const double flops = encoder_flops(ctx->model.hparams);
    for (int threads : {1, 4, 8}) {
      whisper_encode_with_state(ctx, ctx->state, 0, threads);  // warm-up
      MatMul product(2048, threads);
      std::vector<double> encoder_s, product_s;
      for (int i = 0; i < 3; ++i) {
        encoder_s.push_back(bench::median_seconds(1, [&] { whisper_encode_with_state(ctx, ctx->state, 0, threads); }));
        product_s.push_back(product.once());
      }
      const double t = bench::median(encoder_s);
      const double rate = flops / t / 1e9;
      const double mm = product.flops() / bench::median(product_s) / 1e9;
      std::printf("%-7d %-6s %10.1f %10.1f %14.1f %7.0f%%\n", threads, flash ? "flash" : "plain", t * 1e3, rate, mm,
                  100 * rate / mm);
    }
    whisper_context_free(ctx);
  }
  std::filesystem::remove(path);
  return 0;
}
