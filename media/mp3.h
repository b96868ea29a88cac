#pragma once
// An MP3's playing time from its size and its first frame header, without
// decoding and without ffprobe.

#include <filesystem>

#include "records/result.h"

namespace quorle::media {

// Skips an ID3v2 tag and finds the first frame header in the next 16 KiB. A
// Xing/Info frame there gives the frame count when it has one; otherwise the
// rest of the file (less 128 bytes for a possible ID3v1 tag, less the Info
// frame) plays at the bit rate of the first audio frame. Without a header it
// assumes 128 kbit/s.
Result<double> read_mp3_header_info(const std::filesystem::path& path);

}  // namespace quorle::media
