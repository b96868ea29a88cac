// The MP3 header reader (length from the frame headers and Xing/VBRI tags).

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "media/mp3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorle::media::read_mp3_header_info(quorle::fuzz::input_file(data, size, "audio.mp3"));
  return 0;
}
