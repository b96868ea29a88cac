// The installed-model listing of the model folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cli.h"
#include "records/json.h"
#include "testing/fixtures.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;

// The listing runs in this process, so both variables are set here for it and point into the
// temporary folder. tmp_ comes first among the members because the other two read its path.
class InstalledModels : public ::testing::Test {
 protected:
  InstalledModels() { fs::create_directories(tmp_.path() / "data" / "com.quorle"); }

  void use_folder(const fs::path& folder) {
    testing::write_file(tmp_.path() / "data" / "com.quorle" / "app.json",
                        json::dump(json::Json{{"models_dir_path", folder.string()}}));
  }
  // The capture ends before the result is returned, so out is filled for a failed listing too, and
  // a test can check what was printed before the error.
  Result<void> list(std::string& out) {
    ::testing::internal::CaptureStdout();
    auto r = list_installed_models();
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  testing::ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

TEST_F(InstalledModels, ModelFilesSortedByName) {
  const fs::path dir = tmp_.path() / "models";
  fs::create_directories(dir / "sub");
  // A folder with a model's extension is not a model, and files in subfolders are not listed.
  fs::create_directories(dir / "dir.gguf");
  // 1,572,864 bytes are 1.5 MiB and show as 1 MB, since sizes are cut to whole megabytes. The
  // one-byte files show as 0.
  testing::write_file(dir / "ggml-base.bin", std::string(1572864, 'm'));
  testing::write_file(dir / "model.gguf", std::string(2097152, 'm'));
  // Prefix and extensions are case-sensitive, so "GGML-x.BIN" and "x.GGUF" are left out. A .bin
  // file also needs the "ggml-" prefix, which drops "notes.bin".
  for (const char* name : {"notes.bin", "ggml-.bin", "ggml", "GGML-x.BIN", "x.GGUF", "zed.gguf", "Zed.gguf", "sub/ggml-y.bin"})
    testing::write_file(dir / name, "m");
  // The link is listed under its own name with its target's size, 2 MB.
  fs::create_symlink(dir / "model.gguf", dir / "ggml-linked.bin");
  use_folder(dir);
  std::string out;
  ASSERT_TRUE(list(out).ok());
  std::string want = "📦 扫描已安装的模型...\n\n✅ 找到 6 个已安装的模型:\n\n";
  // Shown name, then file name and size in MB. The order is by bytes of the shown name: the empty
  // name comes first although "Zed.gguf" sorts before "ggml-.bin" as a file name, and "Zed"
  // precedes "base" because capitals have lower codes.
  const std::pair<const char*, const char*> models[] = {{"", "ggml-.bin:0"},       {"Zed", "Zed.gguf:0"},
                                                        {"base", "ggml-base.bin:1"}, {"linked", "ggml-linked.bin:2"},
                                                        {"model", "model.gguf:2"},   {"zed", "zed.gguf:0"}};
  int n = 0;
  for (const auto& [name, file] : models) {
    const std::string f = file;
    const auto colon = f.find(':');
    want += std::to_string(++n) + ". " + name + "\n   路径: " + (dir / f.substr(0, colon)).string() + "\n   大小: " +
            f.substr(colon + 1) + " MB\n   位置: " + dir.string() + "\n\n";
  }
  EXPECT_EQ(out, want);
}

TEST_F(InstalledModels, EmptyOrUnusableFolder) {
  const fs::path dir = tmp_.path() / "empty";
  use_folder(dir);
  std::string out;
  ASSERT_TRUE(list(out).ok());
  EXPECT_EQ(out, "📦 扫描已安装的模型...\n\n❌ 未找到已安装的模型\n\n提示：模型文件应该位于当前模型目录：\n  - " + dir.string() +
                     "\n");
  EXPECT_TRUE(fs::is_directory(dir));  // created on the way

  testing::write_file(tmp_.path() / "file", "x");
  use_folder(tmp_.path() / "file" / "models");
  auto r = list(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "无法创建模型目录 " + (tmp_.path() / "file" / "models").string() + ": Not a directory (os error 20)");
  // The heading is printed before the folder is created, so it appears even when that step fails.
  EXPECT_EQ(out, "📦 扫描已安装的模型...\n\n");
}

}  // namespace
}  // namespace quorle::cli
