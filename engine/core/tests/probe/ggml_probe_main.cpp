// A helper program for the engine's tests: ggml behaviour that is read once per process
// (the allocation trace, OpenBLAS's start) is observed in a process of its own.
//
//   engine_ggml_probe alloc-passes N   runs N allocation passes, alternating two allocators
//   engine_ggml_probe blas             prints the f32 products' BLAS and kernel, the threads
//                                      the process has before any graph runs, and the
//                                      OpenBLAS settings its environment holds

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int alloc_passes(int n) {
  ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true});
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 4);
  ggml_set_name(x, "x");
  ggml_set_input(x);
  ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
  ggml_set_name(w, "w");
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
  ggml_set_name(b, "b");
  ggml_tensor* sq = ggml_sqr(ctx, x);
  ggml_set_name(sq, "sq");
  ggml_tensor* na = ggml_norm_affine(ctx, sq, w, b, 1e-5f);
  ggml_set_name(na, "na");
  ggml_tensor* rn = ggml_rms_norm(ctx, na, 1e-5f);
  ggml_set_name(rn, "rn");
  ggml_set_output(rn);
  ggml_tensor* out = ggml_scale(ctx, rn, 2.0f);
  ggml_set_name(out, "out");
  ggml_set_output(out);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, out);

  ggml_gallocr_t allocators[2] = {ggml_gallocr_new(ggml_backend_cpu_buffer_type()),
                                  ggml_gallocr_new(ggml_backend_cpu_buffer_type())};
  for (int i = 0; i < n; ++i) {
    if (!ggml_gallocr_reserve(allocators[i % 2], gf)) return 1;
  }
  ggml_gallocr_free(allocators[0]);
  ggml_gallocr_free(allocators[1]);
  ggml_free(ctx);
  return 0;
}

int blas() {
  const char* name = ggml_cpu_f32_blas_name();
  std::printf("blas=%s\n", name ? name : "-");
  size_t threads = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  std::printf("threads=%zu\n", threads);
  for (const char* v : {"OPENBLAS_NUM_THREADS", "OPENBLAS_CORETYPE"}) {
    const char* set = std::getenv(v);
    std::printf("%s=%s\n", v, set ? set : "-");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "alloc-passes") == 0) return alloc_passes(std::atoi(argv[2]));
  if (argc == 2 && std::strcmp(argv[1], "blas") == 0) return blas();
  std::fprintf(stderr, "usage: engine_ggml_probe alloc-passes N | blas\n");
  return 2;
}
