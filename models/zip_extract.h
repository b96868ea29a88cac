#pragma once
// Unpacking a zip archive (a downloaded CoreML model) into a folder.

#include <cstdint>
#include <filesystem>

#include "records/result.h"

namespace quorle::models {

// The most an archive may unpack to; a larger one is refused before writing.
constexpr std::uint64_t kZipSizeCap = 32ull << 30;

// Writes every entry of the archive under `target`. Entries whose names
// would land outside it (absolute, drive-prefixed, climbing with "..", or
// through a link already in the target) are passed over.
Result<void> extract_coreml_zip_archive(const std::filesystem::path& zip, const std::filesystem::path& target,
                                        std::uint64_t size_cap = kZipSizeCap);

}  // namespace quorle::models
