/*
 * Runs extract_coreml_zip_archive on archives built under the fixture's root_ folder and compares
 * the resulting file lists, contents and error texts. write_zip makes the ordinary archives
 * through libzip; the NUL name, the bad CRC and the empty archive come from editing finished bytes
 * or writing them by hand. Targets are subfolders of root_, so a file that climbed out by a level
 * or two would still show in a listing of root_.
 */
#include "models/zip_extract.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "model_fixture.h"

namespace quorle::models {
namespace {

// Writes an archive with the given entries (a name ending in "/" is a folder).
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    if (name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
      continue;
    }
    // The buffer source keeps a pointer to the data, which is read when zip_close writes the
    // archive, so `entries` must stay unchanged until then; the final 0 leaves freeing to its
    // owner.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    ASSERT_GE(idx, 0) << name;
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);  // data stay findable
  }
  ASSERT_EQ(zip_close(z), 0);
}

using ZipExtract = ModelHome;

TEST_F(ZipExtract, EntriesStayInsideTheTarget) {
  const fs::path zip = root_ / "m.zip";
  write_zip(zip, {{"../evil", "x"},
                  {"/abs", "x"},
                  {"C:/drive", "x"},
                  {"a/../../up", "x"},
                  {"a/", ""},
                  {"a/b", "bee"},
                  {"./c/./d/../e", "e"},
                  {"deep/er/f.bin", "f"}});
  // Several levels that do not exist yet: the target's parents must be made too, and "../evil" or
  // "a/../../up" would land in out/more, where the second listing would show it.
  const fs::path target = root_ / "out" / "more" / "levels";
  ASSERT_TRUE(extract_coreml_zip_archive(zip, target));
  EXPECT_EQ(tree(target), (std::vector<std::string>{"a", "a/b", "c", "c/e", "deep", "deep/er", "deep/er/f.bin"}));
  EXPECT_EQ(slurp(target / "a" / "b"), "bee");
  // Nothing outside the target but the app data folder, where staged files are noted.
  auto written = tree(root_);
  std::erase_if(written, [](const std::string& p) { return p == "data" || p.starts_with("data/"); });
  EXPECT_EQ(written, (std::vector<std::string>{"m.zip", "out", "out/more", "out/more/levels", "out/more/levels/a",
                                               "out/more/levels/a/b", "out/more/levels/c", "out/more/levels/c/e",
                                               "out/more/levels/deep", "out/more/levels/deep/er",
                                               "out/more/levels/deep/er/f.bin"}));
}

TEST_F(ZipExtract, NamesWithANulAreSkipped) {
  const fs::path zip = root_ / "m.zip";
  write_zip(zip, {{"keep", "k"}, {"cut", "original"}, {"cutXhere", "x"}});
  std::string bytes = slurp(zip);
  // With the X at index 3 overwritten, a C string reads the name as "cut", the same as the entry
  // before it. The length stays 8, so the archive's offsets still hold, and a patched spot no
  // longer matches, which lets the search move on.
  for (auto at = bytes.find("cutXhere"); at != std::string::npos; at = bytes.find("cutXhere", at))
    bytes[at + 3] = '\0';  // in the local header and the central directory
  put(zip, bytes);
  const fs::path target = root_ / "out";
  ASSERT_TRUE(extract_coreml_zip_archive(zip, target));
  EXPECT_EQ(tree(target), (std::vector<std::string>{"cut", "keep"}));
  EXPECT_EQ(slurp(target / "cut"), "original");
}

TEST_F(ZipExtract, ExistingFilesAreReplacedButLinksAreNotWrittenThrough) {
  const fs::path zip = root_ / "m.zip";
  write_zip(zip, {{"same.bin", "new"}, {"link/x", "through"}, {"planted", "over"}});
  const fs::path target = root_ / "out";
  // Longer than the new content, so writing over it without truncating would leave a visible tail.
  put(target / "same.bin", "a much longer old content");
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", target / "link");
  put(root_ / "victim", "keep");
  fs::create_symlink(root_ / "victim", target / "planted");
  ASSERT_TRUE(extract_coreml_zip_archive(zip, target));
  EXPECT_EQ(slurp(target / "same.bin"), "new");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "x"));
  EXPECT_EQ(slurp(root_ / "victim"), "keep");
}

TEST_F(ZipExtract, FailuresAndLimits) {
  EXPECT_EQ(extract_coreml_zip_archive(root_ / "none.zip", root_ / "t").error(),
            "CoreML zip file does not exist: " + (root_ / "none.zip").string());
  EXPECT_FALSE(fs::exists(root_ / "t"));

  put(root_ / "bad.zip", "not a zip at all");
  EXPECT_TRUE(extract_coreml_zip_archive(root_ / "bad.zip", root_ / "t").error().starts_with("Failed to read zip archive: "));

  // The 22-byte end record alone, with zero counts and offsets, is an archive without entries; the
  // target and its parents must still be created.
  put(root_ / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));  // libzip writes no empty archive
  EXPECT_TRUE(extract_coreml_zip_archive(root_ / "empty.zip", root_ / "e" / "f"));
  EXPECT_TRUE(fs::is_directory(root_ / "e" / "f"));

  // Each entry fits the 1000-byte cap alone, but their sum of 1200 does not, so neither may be
  // written.
  write_zip(root_ / "big.zip", {{"one", std::string(600, 'a')}, {"two", std::string(600, 'b')}});
  auto big = extract_coreml_zip_archive(root_ / "big.zip", root_ / "big", 1000);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("Zip archive too large"));
  EXPECT_EQ(tree(root_ / "big"), std::vector<std::string>{});

  // A damaged entry: the stored CRC no longer matches its data.
  write_zip(root_ / "crc.zip", {{"first", "fine"}, {"second", std::string(100, 'z')}});
  std::string bytes = slurp(root_ / "crc.zip");
  auto at = bytes.find(std::string(100, 'z'));
  ASSERT_NE(at, std::string::npos);
  // A changed byte in the middle leaves headers and sizes intact: the archive still opens, and the
  // mismatch shows only when the entry is read.
  bytes[at + 50] = 'y';
  put(root_ / "crc.zip", bytes);
  auto crc = extract_coreml_zip_archive(root_ / "crc.zip", root_ / "crc");
  ASSERT_FALSE(crc);
  EXPECT_TRUE(crc.error().starts_with("Failed to read zip entry: ")) << crc.error();
  // Entries are committed one by one, so the one before the damage stays in place.
  EXPECT_EQ(slurp(root_ / "crc" / "first"), "fine");
}

}  // namespace
}  // namespace quorle::models
