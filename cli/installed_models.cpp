// The installed-model listing: the model files directly in the model folder.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "models/folders.h"
#include "records/utf8.h"

namespace quorle::cli {

namespace fs = std::filesystem;

namespace {

// One line block of the listing. The strings are for display, with invalid bytes already replaced,
// so `path` is not meant for opening the file. A size of 0 also stands for one that could not be
// read.
struct InstalledModel {
  std::string name;
  std::string path;
  std::string location;
  std::uint64_t size = 0;
};

// "ggml-*.bin" or "*.gguf", case-sensitive, names of more than four bytes.
bool is_model_file_name(const std::string& name) {
  if (name.size() <= 4 || !utf8::is_valid(name)) return false;
  return (name.starts_with("ggml-") && name.ends_with(".bin")) || name.ends_with(".gguf");
}

// Strips repeated affixes, ".bin" before ".gguf": "ggml-base.bin" gives "base" and "x.gguf.bin"
// gives "x", but "x.bin.gguf" gives "x.bin".
std::string model_name(std::string name) {
  while (name.starts_with("ggml-")) name.erase(0, 5);
  while (name.ends_with(".bin")) name.resize(name.size() - 4);
  while (name.ends_with(".gguf")) name.resize(name.size() - 5);
  return name;
}

void print(const std::string& text) { std::printf("%s\n", text.c_str()); }

}  // namespace

Result<void> list_installed_models() {
  print("📦 扫描已安装的模型...");
  print("");
  auto folder = models::get_model_cache_dir();
  if (!folder) return fail(folder.error());
  const std::string location = utf8::lossy(folder->string());

  std::vector<InstalledModel> found;
  std::error_code ec;
  // A folder that does not exist leaves the list empty and is no failure. The error_code overloads
  // keep the scan from throwing; an error while stepping ends it with the models found so far.
  if (fs::is_directory(*folder, ec)) {
    fs::directory_iterator it(*folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& e = *it;
      // Kept apart from `ec`, which the loop condition tests: one unreadable entry must not end
      // the scan.
      std::error_code kind;
      const std::string file = e.path().filename().string();
      if (!e.is_regular_file(kind) || !is_model_file_name(file)) continue;
      std::error_code size_ec;
      const auto size = fs::file_size(e.path(), size_ec);
      found.push_back({model_name(file), utf8::lossy(e.path().string()), location, size_ec ? 0 : size});
    }
  }
  // Sorted by bytes of the shown name. Different files can share one, such as "ggml-a.bin" and
  // "a.gguf"; they stay in the order the scan met them.
  std::stable_sort(found.begin(), found.end(),
                   [](const InstalledModel& a, const InstalledModel& b) { return a.name < b.name; });

  if (!found.empty()) {
    print("✅ 找到 " + std::to_string(found.size()) + " 个已安装的模型:");
    print("");
    for (std::size_t i = 0; i < found.size(); ++i) {
      const InstalledModel& m = found[i];
      print(std::to_string(i + 1) + ". " + m.name);
      print("   路径: " + m.path);
      // Whole units of 1,048,576 bytes, rounded down: 1,500,000 bytes show as 1, a smaller file
      // than one unit as 0.
      print("   大小: " + std::to_string(m.size / 1'048'576) + " MB");
      print("   位置: " + m.location);
      print("");
    }
    std::fflush(stdout);
    return {};
  }
  print("❌ 未找到已安装的模型");
  print("");
  print("提示：模型文件应该位于当前模型目录：");
  auto again = models::get_model_cache_dir();
  if (!again) return fail(again.error());
  print("  - " + utf8::lossy(again->string()));
  std::fflush(stdout);
  // Finding no model is a normal answer, so the command still exits with 0.
  return {};
}

int print_installed_models() {
  if (auto r = list_installed_models(); !r) {
    std::fprintf(stderr, "❌ 获取模型列表失败: %s\n", r.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace quorle::cli
