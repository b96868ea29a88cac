#pragma once
// GGUF model loading shared by every model family: open a file for its keys, read
// typed keys with defaults, load all tensors into backend buffers (mapped on the CPU,
// mapped host memory for a GPU, copied, or split by layer between GPU and CPU) and
// look tensors up by name. Messages go to stderr as "tag: ...", the tag being the
// caller's family name or "core_gguf".

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// The weights of one loaded model.
struct sonus_tensor_map {
  ggml_context* ctx = nullptr;                 // tensor metadata, no data
  ggml_backend_buffer_t buffer = nullptr;      // the data; the GPU part of a split load
  ggml_backend_buffer_t buffer_cpu = nullptr;  // the CPU part of a split load
  std::map<std::string, ggml_tensor*> tensors;
};

struct core_gguf_mapped_file {
  void* address = nullptr;
  uint64_t size = 0;
  bool mapped = false;
};

gguf_context* core_gguf_open_metadata(const char* path);
void core_gguf_free(gguf_context* ctx);

// Typed keys: the default for a missing key, one of another type, or a value the type
// cannot hold (64-bit integers beyond 32 bits, doubles beyond single precision; those are
// reported on stderr).
uint32_t core_gguf_get_u32(const gguf_context* ctx, const char* key, uint32_t def);
int32_t core_gguf_get_i32(const gguf_context* ctx, const char* key, int32_t def);
float core_gguf_get_f32(const gguf_context* ctx, const char* key, float def);
bool core_gguf_get_bool(const gguf_context* ctx, const char* key, bool def);
std::string core_gguf_get_str(const gguf_context* ctx, const char* key, const char* def);
std::vector<std::string> core_gguf_get_str_array(const gguf_context* ctx, const char* key);

// Loads every tensor of the file into buffers of `backend`. On false the record is empty.
bool core_gguf_load_weights(const char* path, ggml_backend_t backend, const char* tag, sonus_tensor_map& record);

using core_gguf_placement = bool (*)(const char* name, void* data);

// Like core_gguf_load_weights, with each tensor on the GPU backend when `is_gpu` says so.
bool core_gguf_load_weights_split(const char* path, ggml_backend_t gpu, ggml_backend_t cpu, core_gguf_placement is_gpu,
                                  void* data, const char* tag, sonus_tensor_map& record);

// Placement for split loads: "blk.N." names go to the GPU when N < *(int32_t*)data;
// every other name goes to the GPU.
bool core_gguf_layer_of(const char* name, void* data);

struct core_gguf_prefix_layer {
  const char* prefix;
  int32_t n;
};
// The same with a caller's prefix (data points to core_gguf_prefix_layer).
bool core_gguf_prefix_layer_of(const char* name, void* data);

ggml_tensor* core_gguf_require_tensor(const std::map<std::string, ggml_tensor*>& tensors, const char* name,
                                      const char* tag);
ggml_tensor* core_gguf_try_tensor(const std::map<std::string, ggml_tensor*>& tensors, const char* name);

// Tensor lookup that checks what the graphs will assume, so a malformed file is refused at
// load instead of stopping the program in the middle of a graph. Each failure writes one
// "tag: ..." line and clears `ok`; the caller refuses the load when `ok` is false.
struct core_tensor_lookup {
  const std::map<std::string, ggml_tensor*>& tensors;
  const char* tag;
  bool ok = true;
  // An absent optional tensor gets a "tag: tensor 'NAME' not found" line too
  // (families that list them at a raised verbosity).
  bool name_missing = false;

  // Allowed types are a bit set over ggml_type (core_types_*). `shape` lists ne[0], ne[1] ...
  // (-1: any size of at least 1); dimensions past it must be 1. An absent optional
  // tensor gives null without a line.
  ggml_tensor* get(const std::string& name, uint64_t types, std::initializer_list<int64_t> shape,
                   bool required = true);
};

// The same checks on a tensor already found: false after one "tag: ..." line.
bool core_tensor_fits(const ggml_tensor* t, const char* tag, uint64_t types, std::initializer_list<int64_t> shape);

constexpr uint64_t core_type_bit(ggml_type t) { return uint64_t{1} << static_cast<unsigned>(t); }
// norms, biases and tables read as floats
inline constexpr uint64_t core_types_f32 = core_type_bit(GGML_TYPE_F32);
// convolution kernels
inline constexpr uint64_t core_types_float = core_types_f32 | core_type_bit(GGML_TYPE_F16);
// matrices of products and embedding tables
inline constexpr uint64_t core_types_matrix =
    core_types_float | core_type_bit(GGML_TYPE_BF16) | core_type_bit(GGML_TYPE_Q4_0) | core_type_bit(GGML_TYPE_Q4_1) |
    core_type_bit(GGML_TYPE_Q5_0) | core_type_bit(GGML_TYPE_Q5_1) | core_type_bit(GGML_TYPE_Q8_0) |
    core_type_bit(GGML_TYPE_Q2_K) | core_type_bit(GGML_TYPE_Q3_K) | core_type_bit(GGML_TYPE_Q4_K) |
    core_type_bit(GGML_TYPE_Q5_K) | core_type_bit(GGML_TYPE_Q6_K);

// Formats a per-layer tensor name from a pattern with one integer conversion (at most 255 bytes).
std::string core_gguf_format_name(const char* pattern, uint32_t layer);

void core_gguf_release_buffers(sonus_tensor_map& record);

core_gguf_mapped_file core_gguf_map_file(const char* path, bool copy_on_write);
void core_gguf_unmap_file(core_gguf_mapped_file& file);

// Weights that a decode step reads from end to end are best held in 2 MiB pages where the
// system offers them: a stream through 4 KiB pages misses the TLB at every page and the
// hardware prefetchers stop there, which cost a one-thread step about a tenth of its time.
// Advice only: call before the memory is first written; a no-op elsewhere.
void core_advise_huge_pages(void* address, size_t size);
// The same for a backend buffer in host memory (nothing for device memory).
void core_buffer_advise_huge_pages(ggml_backend_buffer_t buffer);

namespace core_gguf_testing {
// Makes the loaders behave as if no file could be mapped, so the read-by-read paths can be
// exercised. For tests and benchmarks only.
void set_mapping_disabled(bool disabled);
}  // namespace core_gguf_testing
