// The WAV reader: header facts, every sample (up to a bound) and seeking.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "media/audio_info.h"
#include "media/wav.h"

using namespace quorle::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = quorle::fuzz::input_file(data, size, "audio.wav");
  auto reader = WavReader::open(path);
  if (!reader) return 0;
  for (int i = 0; i < 4096 && reader->remaining() > 0; ++i)
    if (!reader->read_sample()) break;
  if (reader->spec().channels > 0) {
    (void)reader->seek(reader->len() / reader->spec().channels / 2);
    (void)reader->read_sample();
  }
  (void)read_wav_info(path.string());
  return 0;
}
