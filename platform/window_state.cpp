#include "platform/window_state.h"

#include "platform/file_io.h"

namespace quorle::platform {

namespace fs = std::filesystem;

Result<WindowStates> read_window_states(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return WindowStates{};
  // A named pipe someone put in its place is refused, not waited on at start.
  auto text = read_own_file(file);
  if (!text) return fail("无法读取 " + file.string() + ": " + text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("窗口状态文件不是 JSON 对象");
  WindowStates out;
  for (const auto& [label, v] : value->items()) {
    auto state = records::from_value<WindowState>(v);
    if (!state) return fail(label + ": " + state.error());
    out.emplace(label, *state);
  }
  return out;
}

Result<void> write_window_states(const fs::path& file, const WindowStates& states) {
  // Each record keeps its declared key order, so the object is written by hand.
  std::string text = "{";
  bool first = true;
  for (const auto& [label, state] : states) {
    if (!first) text += ',';
    first = false;
    text += json::dump(json::Json(label));
    text += ':';
    text += records::to_text(state);
  }
  text += '}';
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (auto w = replace_file(file, text, FileMode::Document); !w)
    return fail("无法写入 " + file.string() + ": " + w.error());
  return {};
}

}  // namespace quorle::platform
