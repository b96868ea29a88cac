#pragma once
// The front end built into the program (generated at build time from its
// output folder): every file as one Brotli stream, the content-security hashes
// of its scripts, and the default window icon.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/desktop.h"

namespace quorle::app {

std::span<const platform::desktop::Asset> web_assets();
// 'sha256-<Base64>' of each script file.
std::span<const std::string_view> web_script_hashes();
// 128 x 128 pixels, red, green, blue, alpha.
std::span<const uint8_t> default_window_icon();

}  // namespace quorle::app
