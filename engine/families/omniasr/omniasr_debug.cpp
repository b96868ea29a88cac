// omniasr diagnostics: arrays dumped into OMNIASR_DUMP_DIR, short statistics lines of graph
// tensors, and the performance report of one transcription.

#include <ggml-backend.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/debug_dump.h"
#include "engine/core/sonus_log.h"
#include "engine/families/omniasr/omniasr_impl.h"

namespace {

// Copies at most `most` leading elements to the host. The vector starts zero-filled, so a tensor
// that is not F32, or has neither buffer nor data, comes back as zeros of that length rather than
// as an empty vector.
std::vector<float> values(const ggml_tensor* t, size_t most) {
  const size_t n = std::min(static_cast<size_t>(ggml_nelements(t)), most);
  std::vector<float> v(n);
  if (t->type != GGML_TYPE_F32) return v;
  // A tensor with a backend buffer may live in device memory, so its bytes have to be fetched
  // through the backend and not through `data`.
  if (t->buffer) {
    ggml_backend_tensor_get(const_cast<ggml_tensor*>(t), v.data(), 0, n * sizeof(float));
  } else if (t->data) {
    std::memcpy(v.data(), t->data, n * sizeof(float));  // a tensor of a plain CPU context
  }
  return v;
}

// The file is the bare floats in host byte order with no header, so the shape has to be taken from
// the log line.
bool write_file(const float* data, size_t count, const std::string& path) {
  FILE* f = open_debug_dump(path.c_str());
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, sizeof(float), count, f) == count;
  // Closing comes first in the expression so that the file is closed even after a short write; it
  // also flushes, so a full disk may only show up here.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

const char* omniasr_dump_dir() {
  const char* dir = std::getenv("OMNIASR_DUMP_DIR");
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

// With 24 layers this picks 0, 1, 4, 8, 12, 16, 20 and 23.
bool omniasr_dumped_layer(int i, int n_layers) { return i < 2 || i % 4 == 0 || i == n_layers - 1; }

void omniasr_dump_array(const float* data, size_t count, const char* name, const char* dir) {
  if (dir == nullptr || *dir == '\0') return;
  const std::string path = std::string(dir) + "/" + name + ".bin";
  if (!write_file(data, count, path)) return;
  sonus_log(GGML_LOG_LEVEL_INFO, "  DUMP: %s [%zu] → %s\n", name, count, path.c_str());
}

// `data` must hold ne0 × ne1 values. The log line appears with or without a directory.
void omniasr_dump_frames(const char* dir, const char* name, const float* data, int64_t ne0, int64_t ne1) {
  const auto n = static_cast<size_t>(ne0 * ne1);
  if (dir != nullptr && *dir != '\0') write_file(data, n, std::string(dir) + "/" + name + ".bin");
  // Slots past the end of a short array print as 0.0000: three values are followed by five zeros.
  float first[8] = {};
  for (size_t i = 0; i < 8 && i < n; ++i) first[i] = data[i];
  sonus_log(GGML_LOG_LEVEL_INFO, "  DUMP %s [%lld, %lld] first8: [%.4f, %.4f, %.4f, %.4f, %.4f, %.4f, %.4f, %.4f]\n",
            name, static_cast<long long>(ne0), static_cast<long long>(ne1), first[0], first[1], first[2], first[3],
            first[4], first[5], first[6], first[7]);
}

// Call it after the graph has been computed, on a tensor marked as an output; otherwise the
// allocator may have reused its memory. Of a tensor with more than two dimensions, only the first
// ne0 × ne1 plane is dumped.
void omniasr_dump_tensor(ggml_cgraph* gf, const char* dir, const char* name) {
  const ggml_tensor* t = ggml_graph_get_tensor(gf, name);
  if (t == nullptr || t->type != GGML_TYPE_F32) return;
  const std::vector<float> v = values(t, static_cast<size_t>(ggml_nelements(t)));
  omniasr_dump_frames(dir, name, v.data(), t->ne[0], t->ne[1]);
}

void omniasr_values_stats(const char* name, const float* head, size_t count, int64_t ne0, int64_t ne1) {
  double d[5] = {};
  for (size_t i = 0; i < 5 && i < count; ++i) d[i] = head[i];
  sonus_log(GGML_LOG_LEVEL_INFO, "  %s: ne=[%lld,%lld], data[:5]=[%.4f,%.4f,%.4f,%.4f,%.4f]\n", name,
            static_cast<long long>(ne0), static_cast<long long>(ne1), d[0], d[1], d[2], d[3], d[4]);
}

// A missing name is logged here, where omniasr_dump_tensor returns silently.
void omniasr_tensor_stats(ggml_cgraph* gf, const char* name) {
  const ggml_tensor* t = ggml_graph_get_tensor(gf, name);
  if (t == nullptr) {
    sonus_log(GGML_LOG_LEVEL_INFO, "  %s: NOT FOUND\n", name);
    return;
  }
  const std::vector<float> v = values(t, 10);
  omniasr_values_stats(name, v.data(), v.size(), t->ne[0], t->ne[1]);
}

void omniasr_bench_report(const omniasr_bench& b, int n_samples, int verbosity) {
  const char* env = std::getenv("OMNIASR_BENCH");
  // Any non-empty value of OMNIASR_BENCH turns the report on, "0" included.
  if (verbosity <= 1 && (env == nullptr || *env == '\0')) return;
  auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
  const double audio = n_samples / 16000.0;
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr: =========== performance report ===========\n");
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  audio          %7.2f s\n", audio);
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  normalize      %7.1f ms\n", ms(b.normalize_us));
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  enc alloc      %7.1f ms  nodes=%d\n", ms(b.enc_alloc_us), b.enc_nodes);
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  enc compute    %7.1f ms\n", ms(b.enc_compute_us));
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  enc read       %7.1f ms\n", ms(b.enc_read_us));
  // The prefill, decode and token lines stay at zero for CTC models, whose path never fills these
  // fields.
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  prefill alloc  %7.1f ms  nodes=%d\n", ms(b.prefill_alloc_us),
            b.prefill_nodes);
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  prefill compute%7.1f ms\n", ms(b.prefill_compute_us));
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  decode alloc   %7.1f ms  steps=%d nodes=%d\n", ms(b.decode_alloc_us),
            b.steps, b.decode_nodes);
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  decode compute %7.1f ms\n", ms(b.decode_compute_us));
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  token readback %7.1f ms\n", ms(b.token_readback_us));
  // Wall time of the whole transcription, so it can exceed the sum of the stages above.
  sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  total measured %7.1f ms\n", ms(b.total_us));
  // Guards the division. 30 s of audio in 1,500,000 µs gives 20.00x; above 1 is faster than real
  // time.
  if (b.total_us > 0)
    sonus_log(GGML_LOG_LEVEL_INFO, "omniasr:  realtime       %7.2fx\n",
              audio / (static_cast<double>(b.total_us) / 1e6));
}
