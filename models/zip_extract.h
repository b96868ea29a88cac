#pragma once
// Unpacking a zip archive (a downloaded CoreML model) into a folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace quorle::models {

// The most an archive may unpack to; a larger one is refused before writing.
constexpr std::uint64_t kZipSizeCap = 32ull << 30;

// Writes every entry of the archive under `target`. Entries whose names
// would land outside it (absolute, drive-prefixed, climbing with "..", or
// through a link already in the target) are passed over.
Result<void> extract_coreml_zip_archive(const std::filesystem::path& zip, const std::filesystem::path& target,
                                        std::uint64_t size_cap = kZipSizeCap);

// The stored name of an entry as a path relative to the target folder, or none
// when it would leave it: empty, absolute, drive-prefixed, or climbing above
// the target with ".." (a ".." after a normal component only cancels it; "."
// is ignored). Only "/" separates components.
std::optional<std::filesystem::path> enclosed_zip_name(std::string_view stored);
// Whether any existing folder between `target` and `rel`'s last component is a link.
bool passes_through_link(const std::filesystem::path& target, const std::filesystem::path& rel);
// libzip's text for an error code of zip_open.
std::string zip_code_text(int code);
// For each central-directory entry of the open archive, in archive order:
// whether its stored name holds a NUL. libzip hands names out as C strings,
// so such a name would arrive cut short and be written under another name.
// None when the directory cannot be walked.
std::optional<std::vector<bool>> zip_names_with_nul(int fd);

}  // namespace quorle::models
