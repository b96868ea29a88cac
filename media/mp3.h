#pragma once
// An MP3's playing time from its size and its first frame header, without
// decoding and without ffprobe.

#include <filesystem>

#include "records/result.h"

namespace quorle::media {

// Skips an ID3v2 tag, finds the first frame header in the next 16 KiB and
// counts frames of that size in the rest of the file (less 128 bytes for a
// possible ID3v1 tag). Without a header it assumes 128 kbit/s.
Result<double> read_mp3_header_info(const std::filesystem::path& path);

}  // namespace quorle::media
