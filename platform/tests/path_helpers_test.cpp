#include "platform/path_helpers.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace {

using namespace quorle::platform;
namespace fs = std::filesystem;
using Entries = std::vector<std::string>;

TEST(SanitizeFileName, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/b:c", "a_b_c"},     {"a\\|b", "a__b"}, {"<>\"?*", "_____"}, {"中文 12. 名字", "中文 12. 名字"},
      {"\t.con.", "\t.con."}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(PathEntriesExcept, DropsOnlyTheLauncherFolder) {
  const std::string launcher = cli_tool_path_key("C:\\Users\\me\\AppData\\Local\\quorle\\bin");
  EXPECT_EQ(launcher, "c:\\users\\me\\appdata\\local\\quorle\\bin");
  const struct {
    const char* path;
    Entries out;
  } cases[] = {
      {"C:\\Windows;c:/users/ME/AppData/Local/quorle/bin/; D:\\Tools ", {"C:\\Windows", "D:\\Tools"}},
      {"C:\\USERS\\me\\appdata\\LOCAL\\Quorle\\BIN\\\\;C:\\Other", {"C:\\Other"}},
      {"C:\\A;;C:\\B;", {"C:\\A", "C:\\B"}},
      {" \u3000;\t", {}},
      {"C:\\Users\\me\\AppData\\Local\\quorle\\bin", {}},
      {"C:\\Users\\me\\AppData\\Local\\quorle\\bin2;C:\\Users\\me\\AppData\\Local\\quorle",
       {"C:\\Users\\me\\AppData\\Local\\quorle\\bin2", "C:\\Users\\me\\AppData\\Local\\quorle"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_entries_except(c.path, launcher), c.out) << c.path;
}

TEST(FindAppBundle, TakesOnlyARealDirectoryEndingInApp) {
  quorle::testing::TempDir dir;
  fs::create_directories(dir / "Real.APP");
  fs::create_directories(dir / "elsewhere" / "Linked.app");
  quorle::testing::write_file(dir / "file.app", "");
  fs::create_directory_symlink(dir / "elsewhere" / "Linked.app", dir / "Linked.app");
  fs::create_directories(dir / "x.ap");
  EXPECT_EQ(find_app_bundle(dir.path()), std::nullopt);

  fs::create_directories(dir / "quorle.app");
  EXPECT_EQ(find_app_bundle(dir.path()), dir / "quorle.app");
  EXPECT_EQ(find_app_bundle(dir / "missing"), std::nullopt);
}

}  // namespace
