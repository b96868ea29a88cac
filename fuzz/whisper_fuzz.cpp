// The whisper model loader ("lmgg" container) from any bytes.

#include <cstddef>
#include <cstdint>

#include "engine/families/whisper/whisper.h"
#include "fuzz/fuzz_support.h"

using quorle::fuzz::MemoryReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryReader bytes{data, size};
  whisper_model_reader reader{&bytes, MemoryReader::read, MemoryReader::eof, MemoryReader::close,
                              MemoryReader::remaining};
  whisper_context_options options = whisper_context_options_default();
  options.use_gpu = false;
  if (whisper_context* ctx = whisper_init_with_params_no_state(&reader, options)) whisper_context_free(ctx);
  return 0;
}
