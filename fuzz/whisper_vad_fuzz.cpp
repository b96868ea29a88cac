// The whisper voice-activity model loader (Silero form in the "lmgg" container) from any bytes.

#include <cstddef>
#include <cstdint>

#include "engine/families/whisper_vad/whisper_vad.h"
#include "fuzz/fuzz_support.h"

using quorle::fuzz::MemoryReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryReader bytes{data, size};
  whisper_vad_reader reader{&bytes, MemoryReader::read, MemoryReader::eof, MemoryReader::close};
  whisper_vad_context_options options;
  options.n_threads = 1;
  if (whisper_vad_context* ctx = whisper_vad_init_with_params(&reader, options)) whisper_vad_context_free(ctx);
  return 0;
}
