// A model folder that cannot be made names itself and the real cause, in
// the program's language: a missing HOME or one that is a file, not the
// refusal that follows from it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "models/folders.h"
#include "testing/shared_folder.h"

namespace quorle::models {
namespace {

namespace fs = std::filesystem;
using testing::SharedHome;

TEST(ModelFolderFailure, NamesThePathAndTheCause) {
  if (auto why = SharedHome::unavailable()) GTEST_SKIP() << *why;
  SharedHome home;
  const fs::path file = home.home() / "a-file";
  testing::write_file(file, "x");
  const struct {
    const char* name;
    const char* home;  // nullptr: unset
    std::string error;
  } cases[] = {
      {"no HOME", nullptr,
       "无法创建模型目录 /Documents/quorle/models: 未设置 HOME，找不到用户主目录（Permission denied (os error 13)）"},
      {"a HOME that is a file", file.c_str(),
       "无法创建模型目录 " + (file / "Documents" / "quorle" / "models").string() + ": HOME 指向的 " + file.string() +
           " 不是文件夹"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = home.as_user([&] {
      ::setenv("XDG_DATA_HOME", (home.home() / "data").c_str(), 1);
      if (c.home)
        ::setenv("HOME", c.home, 1);
      else
        ::unsetenv("HOME");
      auto r = get_model_cache_dir();
      return r.ok() ? "OK " + r->string() : r.error();
    });
    EXPECT_EQ(answer, c.error);
  }
}

}  // namespace
}  // namespace quorle::models
