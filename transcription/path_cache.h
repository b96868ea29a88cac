#pragma once
// Copies of files and folders whose paths hold characters outside ASCII, made in an
// ASCII-only cache folder the engine can open. The folder is private to the user; entries
// are written under fresh names and reused only while they still match their source.
#include <filesystem>
#include <string>
#include <string_view>

#include "records/result.h"

namespace quorle::transcription {

struct CachedPath {
  std::filesystem::path path;
  bool copied = false;  // this call made the copy: the caller deletes it when done
};

bool has_non_ascii(std::string_view text);
// <private temp base folder>/quorle_cache, 0700.
Result<std::filesystem::path> path_cache_dir();
Result<CachedPath> cache_non_ascii_path(const std::filesystem::path& source, const std::string& entry_name);
// Links inside the source are not followed (nor copied): a link could reach anywhere.
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);
// "audio_<seconds>_<pid>_<counter>.wav": runs in the same second get different names.
std::string audio_cache_entry_name();

}  // namespace quorle::transcription
