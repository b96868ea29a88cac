// The GGUF loader every model family shares: metadata, typed keys and all tensors
// into a CPU buffer, from any file.

#include <ggml-cpu.h>

#include <cstddef>
#include <cstdint>

#include "engine/core/gguf_loader.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ggml_backend_t cpu = ggml_backend_cpu_init();
  const auto path = quorle::fuzz::input_file(data, size, "model.gguf");
  if (gguf_context* meta = core_gguf_open_metadata(path.c_str())) {
    (void)core_gguf_get_u32(meta, "general.alignment", 32);
    (void)core_gguf_get_str(meta, "general.architecture", "");
    (void)core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
    core_gguf_free(meta);
  }
  sonus_tensor_map weights;
  if (core_gguf_load_weights(path.c_str(), cpu, "fuzz", weights)) core_gguf_release_buffers(weights);
  return 0;
}
