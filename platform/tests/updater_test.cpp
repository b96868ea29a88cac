/*
 * Follows an update's trust chain from the bottom up: version order, Base64, the public key text,
 * the signature over a package file, and finally the settings an Updater accepts. Keys are built
 * with update_key_text or key_text, and the expected error texts are compared exactly, so
 * rewording a message in the updater breaks these tests.
 */
#include "platform/updater.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"
#include "testing/update_key.h"

namespace {

using namespace quorle::platform;
using quorle::testing::TempDir;
using quorle::testing::write_file;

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

// Padding may be missing and line feeds are skipped, but text after the padding is refused. A lone
// "a" carries six bits, too few for a byte.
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

// The key text of a blob of any bytes under a comment of any text.
std::string key_text(const std::string& comment, const std::string& blob) {
  // Base64 is applied twice: once to the blob, then to both lines together, including the final
  // line feed that the parser requires.
  return encode_base64(comment + "\n" + encode_base64(blob) + "\n");
}

TEST(UpdateKey, TheKeyFormAndItsFaults) {
  const std::string raw(32, '\x5a');
  const std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  const std::string comment = "untrusted comment: quorle public key id 0807060504030201";
  // The id is stored lowest byte first, so this number becomes the bytes 01 to 08 in the blob but
  // reads 0807060504030201 in the comment.
  const std::string good = update_key_text(0x0807060504030201, raw);
  // The blob is 2 + 8 + 32 = 42 bytes, or 56 Base64 characters. With the 56-character comment and
  // two line feeds that makes 114 bytes, which encode to 152.
  EXPECT_EQ(good.size(), 152u);
  EXPECT_EQ(*decode_base64(good), comment + "\n" + encode_base64("Ed" + id + raw) + "\n");
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"the form", good, nullptr},
      {"lower-case id", key_text("comment 0807060504030201", "Ed" + id + raw), nullptr},
      {"wrong tag", key_text(comment, "ED" + id + raw), "更新公钥无效: 签名算法标记不符"},
      {"short key", key_text(comment, "Ed" + id + raw.substr(1)), "更新公钥无效: 长度不符"},
      {"long key", key_text(comment, "Ed" + id + raw + "x"), "更新公钥无效: 长度不符"},
      {"other id in the comment", key_text("id 0807060504030202", "Ed" + id + raw),
       "更新公钥无效: 注释中的密钥编号不符"},
      {"raw key alone", encode_base64(raw), "更新公钥无效: 应为两行文本"},
      {"three lines", encode_base64(comment + "\n" + encode_base64("Ed" + id + raw) + "\nmore\n"),
       "更新公钥无效: 应为两行文本"},
      {"no final line feed", encode_base64(comment + "\n" + encode_base64("Ed" + id + raw)),
       "更新公钥无效: 应为两行文本"},
      {"not base64", "@@@", "更新公钥无效: 不是 Base64 文本"},
  };
  for (const auto& c : cases) {
    auto key = parse_update_key(c.text);
    // A null error marks a text that must parse, giving back just the 32 key bytes without tag or
    // id.
    if (!c.error) {
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error();
      EXPECT_EQ(*key, raw) << c.name;
    } else {
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.error(), c.error) << c.name;
    }
  }
}

TEST(UpdateKey, APackageSignedWithTheTestKeyVerifies) {
  TempDir dir;
  const std::string package = std::string(5000, 'p') + "program";
  write_file(dir / "package", package);
  write_file(dir / "tampered", package + "!");
  const std::string key = quorle::testing::test_update_pubkey();
  const std::string signature = quorle::testing::sign_with_test_key(package);
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(verify_update_file(dir / "package", key, signature).ok());

  auto tampered = verify_update_file(dir / "tampered", key, signature);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error(), "更新包签名验证失败");
  // This key is well formed, so the failure comes from the verification and not from parsing the
  // key.
  auto other = verify_update_file(dir / "package", update_key_text(1, std::string(32, '\x11')), signature);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "更新包签名验证失败");
  auto cut = verify_update_file(dir / "package", key, signature.substr(4));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "更新包签名格式无效");
}

TEST(Updater, RefusesSettingsItCannotWorkWith) {
  const std::string key = update_key_text(7, std::string(32, '\0'));
  const struct {
    UpdaterSettings settings;
    const char* error;
  } cases[] = {
      {{"", key, "8.1.1", "/tmp/x"}, "未配置更新地址"},
      {{"http://127.0.0.1/feed", "", "8.1.1", "/tmp/x"}, "未配置更新公钥"},
      {{"http://127.0.0.1/feed", "AAAA", "8.1.1", "/tmp/x"}, "更新公钥无效: 应为两行文本"},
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
