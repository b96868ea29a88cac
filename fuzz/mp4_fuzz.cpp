// The MP4 box reader: tracks and the video facts taken from them.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "media/mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = quorle::fuzz::input_file(data, size, "video.mp4");
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    (void)quorle::media::read_mp4_tracks(f, size);
    std::fclose(f);
  }
  (void)quorle::media::read_video_metadata(path);
  return 0;
}
