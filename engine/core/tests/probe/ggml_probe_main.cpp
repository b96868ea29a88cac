// A helper program for the engine's tests: ggml behaviour that is read once per process
// (the allocation trace, OpenBLAS's start) is observed in a process of its own.
//
//   engine_ggml_probe alloc-passes N   runs N allocation passes, alternating two allocators
//   engine_ggml_probe blas [N]         prints the f32 products' BLAS and kernel, the threads
//                                      the process has before any graph runs, and the
//                                      OpenBLAS settings its environment holds; then, with
//                                      OpenBLAS's threads raised to N as another library might
//                                      (default: left as they are), runs a product on one
//                                      graph thread and prints the CPU milliseconds the
//                                      process's other threads spent meanwhile

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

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

// CPU milliseconds of the process's threads other than this one
long other_threads_cpu_ms() {
  const long tick_ms = 1000 / sysconf(_SC_CLK_TCK);
  long ms = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    if (t.path().filename() == std::to_string(getpid())) continue;
    std::ifstream in(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // utime and stime are the 14th and 15th fields, counted after the name in parentheses
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    ms += (utime + stime) * tick_ms;
  }
  return ms;
}

// A 1536-square product (about 0.1 s on one core) on one graph thread.
void run_product() {
  constexpr int64_t n = 1536;
  ggml_context* ctx = ggml_init({3 * n * n * sizeof(float) + 8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr,
                                 false});
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
  for (ggml_tensor* t : {w, x}) std::fill_n(static_cast<float*>(t->data), n * n, 0.5f);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
  ggml_graph_compute_with_ctx(ctx, gf, 1);
  ggml_free(ctx);
}

int blas(int raise) {
  const char* name = ggml_cpu_f32_blas_name();
  std::printf("blas=%s\n", name ? name : "-");
  size_t threads = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  std::printf("threads=%zu\n", threads);
  for (const char* v : {"OPENBLAS_NUM_THREADS", "OPENBLAS_CORETYPE"}) {
    const char* set = std::getenv(v);
    std::printf("%s=%s\n", v, set ? set : "-");
  }
  if (name == nullptr) return 0;
  if (raise > 0) {
    void* lib = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD);
    auto set_threads = lib ? reinterpret_cast<void (*)(int)>(dlsym(lib, "openblas_set_num_threads")) : nullptr;
    if (set_threads == nullptr) return 1;
    set_threads(raise);
  }
  // OpenBLAS's threads spin a while after they start or work, then sleep: wait for that
  long before = other_threads_cpu_ms();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = other_threads_cpu_ms();
    if (now == before) break;
    before = now;
  }
  run_product();
  std::printf("others_cpu_ms=%ld\n", other_threads_cpu_ms() - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "alloc-passes") == 0) return alloc_passes(std::atoi(argv[2]));
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "blas") == 0) return blas(argc == 3 ? std::atoi(argv[2]) : 0);
  std::fprintf(stderr, "usage: engine_ggml_probe alloc-passes N | blas [N]\n");
  return 2;
}
