#pragma once
// What the page is told about the machine: installed fonts and free space.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records/result.h"

namespace quorle::platform {

// The family names of the installed fonts (every name a face lists, localised
// ones included), trimmed, sorted by their bytes, without duplicates.
Result<std::vector<std::string>> font_families();

// Bytes available to this user on the volume that holds `folder`; the
// system's text in the "MESSAGE (os error N)" form when it cannot be had.
Result<uint64_t> available_bytes(const std::filesystem::path& folder);

}  // namespace quorle::platform
