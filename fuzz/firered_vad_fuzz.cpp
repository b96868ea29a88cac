// The FireRedVAD model loader (a GGUF family) from any file.

#include <cstddef>
#include <cstdint>

#include "engine/families/firered_vad/firered_vad.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = quorle::fuzz::input_file(data, size, "vad.gguf");
  if (sonus_firered_vad* model = sonus_firered_vad_load(path.c_str())) sonus_firered_vad_free(model);
  return 0;
}
