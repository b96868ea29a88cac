#include "platform/updater.h"

#include <gtest/gtest.h>

namespace {

using namespace quorle::platform;

TEST(CompareVersions, Table) {
  const struct {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {
      {"8.1.1", "8.1.1", 0},
      {"8.1.2", "8.1.1", 1},
      {"8.10.0", "8.9.9", 1},
      {"v9", "8.99.99", 1},
      {"8.1", "8.1.0", 0},
      {"8.1.1-beta", "8.1.1", -1},
      {"8.1.1-b", "8.1.1-a", 1},
      {"8.1.1+build5", "8.1.1", 0},
      {"8.1.x", "8.1.1", std::nullopt},
      {"", "8.1.1", std::nullopt},
      {"8..1", "8.1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(DecodeBase64, Table) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"aGVsbG8=", "hello"},       {"aGVsbG8", "hello"}, {"aGVs\nbG8=\n", "hello"}, {"", ""},
      {"aGVsbG8=x", std::nullopt}, {"a", std::nullopt},  {"aGV$", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.in), c.out) << c.in;
}

TEST(Updater, RefusesSettingsItCannotWorkWith) {
  const std::string key = std::string(43, 'A') + "=";  // 32 zero bytes
  const struct {
    UpdaterSettings settings;
    const char* error;
  } cases[] = {
      {{"", key, "8.1.1", "/tmp/x"}, "未配置更新地址"},
      {{"http://127.0.0.1/feed", "", "8.1.1", "/tmp/x"}, "未配置更新公钥"},
      {{"http://127.0.0.1/feed", "AAAA", "8.1.1", "/tmp/x"}, "更新公钥无效"},
      {{"http://127.0.0.1/feed", key, "eight", "/tmp/x"}, "程序版本号无效: eight"},
  };
  for (const auto& c : cases) {
    auto u = Updater::create(c.settings);
    ASSERT_FALSE(u.ok()) << c.error;
    EXPECT_EQ(u.error(), c.error);
  }
  EXPECT_TRUE(Updater::create({"http://127.0.0.1/feed", key, "8.1.1", "/tmp/x"}).ok());
}

}  // namespace
