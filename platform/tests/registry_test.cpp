/*
 * Exercises a registry hive kept in a JSON file. The fixture writes a fresh seed before each test,
 * so reads, writes and refusals start from the same two keys. The tests then change the file
 * through the hive or damage it directly, and read back to see what was stored. Lookups ignore
 * case while stored names, types and order stay as they were.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/fixtures.h"

namespace quorle::platform::registry {
namespace {

using quorle::testing::read_file;
using quorle::testing::TempDir;
using quorle::testing::write_file;

constexpr const char* kSeed = R"({"keys": [
  {"path": "Environment", "values": [
    {"name": "TEMP", "type": "REG_EXPAND_SZ", "data": "%USERPROFILE%\\t"},
    {"name": "PATH", "type": "REG_SZ", "data": "C:\\x"},
    {"name": "List", "type": "REG_MULTI_SZ", "data": ["a", "b"]},
    {"name": "Count", "type": "REG_DWORD", "data": 1},
    {"name": "Blob", "type": "REG_BINARY", "data": "00ff10"},
    {"name": "Padded", "type": "REG_SZ", "data": "1\u0000\u0000"}]},
  {"path": "Software\\Locked", "denied": true, "values": []}]})";

struct RegistryTest : ::testing::Test {
  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  Hive hive{dir / "registry.json"};
  void SetUp() override { write_file(hive.file(), kSeed); }
};

TEST_F(RegistryTest, ValuesKeepTypeOrderAndStoredCase) {
  auto values = hive.read_key("environment");  // key names ignore case
  ASSERT_TRUE(values.ok()) << values.error();
  ASSERT_EQ(values->size(), 6u);
  std::vector<std::string> names;
  for (const auto& v : *values) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"TEMP", "PATH", "List", "Count", "Blob", "Padded"}));

  // Read as text the way a string value is read: types kept apart, trailing NULs dropped.
  struct Case {
    // A multi-string reads as its parts joined by NUL, so "a" and "b" give three bytes. The
    // explicit length is needed because a plain literal would end at the first NUL. Numbers and
    // binary data have no text.
    std::string name;
    std::optional<std::string> text;
  } cases[] = {{"temp", "%USERPROFILE%\\t"}, {"path", "C:\\x"},      {"list", std::string("a\0b", 3)},
               {"count", std::nullopt},      {"blob", std::nullopt}, {"padded", "1"}};
  for (const auto& c : cases) {
    const Value* v = find_value(*values, c.name);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(text_of(*v), c.text) << c.name;
  }
  // A REG_DWORD is held as four little-endian bytes: 1 becomes 01 00 00 00.
  EXPECT_EQ(find_value(*values, "Count")->data, std::string("\1\0\0\0", 4));
  EXPECT_EQ(find_value(*values, "Blob")->data, std::string("\0\xff\x10", 3));

  // A write under another case replaces the value in place and keeps its name and neighbours.
  ASSERT_TRUE(hive.set_value("ENVIRONMENT", {"Path", Type::ExpandSz, "C:\\y"}).ok());
  ASSERT_TRUE(hive.set_value("Environment", {"New", Type::Sz, "n"}).ok());
  auto after = hive.read_key("Environment");
  ASSERT_TRUE(after.ok());
  // Six seeded values plus "New". The write to "Path" replaced "PATH" and added no entry.
  ASSERT_EQ(after->size(), 7u);
  EXPECT_EQ((*after)[1].name, "PATH");
  EXPECT_EQ((*after)[1].type, Type::ExpandSz);
  EXPECT_EQ((*after)[1].data, "C:\\y");
  EXPECT_EQ((*after)[6].name, "New");
  // Every other value came back from the file as it was.
  for (std::size_t i : {0u, 2u, 3u, 4u, 5u}) {
    EXPECT_EQ((*after)[i].data, (*values)[i].data) << i;
    EXPECT_EQ((*after)[i].type, (*values)[i].type) << i;
  }
}

TEST_F(RegistryTest, MissingAndDeniedKeysGiveTheSystemsTexts) {
  const std::string missing = "The system cannot find the file specified. (os error 2)";
  const std::string denied = "Access is denied. (os error 5)";
  EXPECT_EQ(hive.read_key("Software\\Nothing").error(), missing);
  // Writing a value does not create its key; create_key has to come first.
  EXPECT_EQ(hive.set_value("Software\\Nothing", {"a", Type::Sz, "b"}).error(), missing);
  // The denial is matched without regard to case and also covers keys beneath the denied one.
  for (const char* key : {"Software\\Locked", "software\\locked\\Below"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(hive.read_key(key).error(), denied);
    EXPECT_EQ(hive.create_key(key).error(), denied);
    EXPECT_EQ(hive.set_value(key, {"a", Type::Sz, "b"}).error(), denied);
  }
  // A sibling whose name only begins like the denied key is not beneath it.
  EXPECT_TRUE(hive.create_key("Software\\LockedOut").ok());
  EXPECT_TRUE(hive.read_key("Software\\LockedOut").ok());
}

TEST_F(RegistryTest, ADamagedFileIsNeverOverwritten) {
  write_file(hive.file(), "{\"keys\": [");
  EXPECT_FALSE(hive.read_key("Environment").ok());
  // Creating a key rewrites the document, so it must fail too: starting afresh from an unparsable
  // file would lose what is left of it.
  EXPECT_FALSE(hive.create_key("Environment").ok());
  EXPECT_EQ(read_file(hive.file()), "{\"keys\": [");
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  ASSERT_TRUE(hive.create_key("Software\\Many").ok());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // Names run from "0-0" to "3-9", so no two threads write the same value and each write must
      // add one.
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(
            hive.set_value("Software\\Many", {std::to_string(t) + "-" + std::to_string(i), Type::Sz, "v"}).ok());
    });
  for (auto& w : writers) w.join();
  auto values = hive.read_key("Software\\Many");
  ASSERT_TRUE(values.ok());
  // 4 threads times 10 values. A writer that saved a document read before another's write would
  // leave fewer.
  EXPECT_EQ(values->size(), 40u);
}

}  // namespace
}  // namespace quorle::platform::registry
