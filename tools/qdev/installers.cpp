// qdev registry ... and qdev winpath ...: the stand-ins the installer commands
// write to (the installers themselves run through `qdev invoke`).
//
//   qdev registry file                         the registry file in use
//   qdev registry show KEY                     the key's values, one a line: NAME TYPE DATA
//   qdev registry set KEY NAME TYPE DATA       creates the key and stores the value
//                                              (TYPE REG_SZ, REG_EXPAND_SZ or REG_DWORD)
//   qdev winpath TEXT...                       where each Windows path or folder name lies here

#include <charconv>
#include <cstdio>
#include <string>

#include "platform/registry.h"
#include "platform/windows_folders.h"
#include "tools/qdev/qdev.h"

namespace {

namespace reg = quorle::platform::registry;

std::string shown(const reg::Value& v) {
  if (auto text = reg::text_of(v)) {
    std::string out;
    for (char c : *text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
  }
  if (v.type == reg::Type::Dword) {
    uint32_t n = 0;
    for (std::size_t i = 0; i < 4 && i < v.data.size(); ++i) n |= uint32_t(uint8_t(v.data[i])) << (8 * i);
    return std::to_string(n);
  }
  std::string hex;
  for (unsigned char c : v.data) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  return hex;
}

int registry(const qdev::Args& a) {
  const reg::Hive hive = reg::Hive::current_user();
  if (a.size() == 1 && a[0] == "file") {
    std::printf("%s\n", hive.file().c_str());
    return 0;
  }
  if (a.size() == 2 && a[0] == "show") {
    auto values = hive.read_key(a[1]);
    if (!values) {
      std::fprintf(stderr, "%s\n", values.error().c_str());
      return 1;
    }
    for (const auto& v : *values)
      std::printf("%s %s %s\n", v.name.c_str(), std::string(reg::type_name(v.type)).c_str(), shown(v).c_str());
    return 0;
  }
  if (a.size() == 5 && a[0] == "set") {
    reg::Value v{a[2], reg::Type::Sz, a[4]};
    if (a[3] == "REG_EXPAND_SZ") {
      v.type = reg::Type::ExpandSz;
    } else if (a[3] == "REG_DWORD") {
      uint32_t n = 0;
      auto [end, ec] = std::from_chars(a[4].data(), a[4].data() + a[4].size(), n);
      if (ec != std::errc() || end != a[4].data() + a[4].size()) {
        std::fprintf(stderr, "not a DWORD: %s\n", a[4].c_str());
        return 2;
      }
      v = reg::dword_value(a[2], n);
    } else if (a[3] != "REG_SZ") {
      std::fprintf(stderr, "type: REG_SZ, REG_EXPAND_SZ or REG_DWORD\n");
      return 2;
    }
    auto r = hive.create_key(a[1]);
    if (r) r = hive.set_value(a[1], v);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: qdev registry file | show KEY | set KEY NAME TYPE DATA\n");
  return 2;
}

int winpath(const qdev::Args& a) {
  using quorle::platform::WindowsFolder;
  if (a.empty()) {
    std::fprintf(stderr,
                 "usage: qdev winpath TEXT...  (a drive path, or APPDATA, LOCALAPPDATA, USERPROFILE, "
                 "ProgramFiles, ProgramFiles(x86))\n");
    return 2;
  }
  for (const auto& text : a) {
    std::string out = quorle::platform::host_path(text).string();
    for (auto f : {WindowsFolder::AppData, WindowsFolder::LocalAppData, WindowsFolder::UserProfile,
                   WindowsFolder::ProgramFiles, WindowsFolder::ProgramFilesX86})
      if (text == quorle::platform::windows_folder_variable(f)) out = quorle::platform::windows_folder(f).string();
    std::printf("%s\t%s\n", text.c_str(), out.c_str());
  }
  return 0;
}

qdev::Subcommand registry_cmd("registry", "file | show KEY | set KEY NAME TYPE DATA", registry);
qdev::Subcommand winpath_cmd("winpath", "TEXT...", winpath);

}  // namespace
