#include "platform/window_state.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quorle::platform {

namespace fs = std::filesystem;

Result<WindowStates> read_window_states(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return WindowStates{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("无法读取 " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto value = json::parse(ss.str());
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
  fs::path tmp = file;
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("无法写入 " + tmp.string());
    out << text;
    out.close();
    if (!out) return fail("无法写入 " + tmp.string());
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail("无法写入 " + file.string());
  }
  return {};
}

}  // namespace quorle::platform
