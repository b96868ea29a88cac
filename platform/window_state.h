#pragma once
// The window-state file: window label -> last size, position and flags, so a
// window opens where the user left it. Written on every move or resize because
// the program's ways of ending terminate at once and run no exit handler.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "records/record.h"
#include "records/result.h"

namespace quorle::platform {

struct WindowState {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  // The position of the normal window (not maximised, not full screen): a
  // restore puts the window there before it maximises it again.
  int32_t prev_x = 0;
  int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;

inline constexpr const char* kWindowStateFile = ".window-state.json";

// The states in `file`; a missing file is empty, an unreadable or broken one is an error.
Result<WindowStates> read_window_states(const std::filesystem::path& file);

// Replaces the whole file (temp file + rename) with `states`.
Result<void> write_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace quorle::platform

namespace quorle::records {
template <>
struct Record<platform::WindowState> {
  static constexpr std::string_view name = "WindowState";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("width", &platform::WindowState::width),
      field("height", &platform::WindowState::height),
      field("x", &platform::WindowState::x),
      field("y", &platform::WindowState::y),
      field("prev_x", &platform::WindowState::prev_x),
      field("prev_y", &platform::WindowState::prev_y),
      field("maximized", &platform::WindowState::maximized),
      field("visible", &platform::WindowState::visible),
      field("decorated", &platform::WindowState::decorated),
      field("fullscreen", &platform::WindowState::fullscreen),
  };
};
}  // namespace quorle::records
