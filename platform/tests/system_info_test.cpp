/*
 * Checks the platform queries against the real machine, so DejaVu Sans must be installed and the
 * root volume must have free space. The link checks need no such setup.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/opener.h"

namespace {

using namespace quorle::platform;

TEST(FontFamilies, ListsInstalledFamiliesSortedOnce) {
  auto names = font_families();
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_TRUE(std::binary_search(names->begin(), names->end(), "DejaVu Sans"));
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
  // Equal names are neighbours in a sorted list, so finding no equal pair here rules out
  // duplicates.
  EXPECT_EQ(std::adjacent_find(names->begin(), names->end()), names->end());
}

TEST(AvailableBytes, OfAVolumeAndOfAMissingFolder) {
  auto root = available_bytes("/");
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_GT(*root, 0u);
  auto missing = available_bytes("/no/such/folder");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(IsOpenable, OnlyAbsolutePathsAndFileOrWebLinks) {
  for (const char* yes : {"/a&b c", "/", "file:///tmp/x", "HTTP://example.test", "https://example.test/a?b"})
    EXPECT_TRUE(is_openable(yes)) << yes;
  for (const char* no :
       {"", "a&b c", "./x", "-x", "~/x", "javascript:alert(1)", "mailto:a@b", "ftp://x", "C:\\x", "smb://host/share"})
    EXPECT_FALSE(is_openable(no)) << no;
}

}  // namespace
