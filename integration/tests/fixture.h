#pragma once
// A user of their own for each test: the Windows folders, the documents, the
// drive root, the registry file and the resource folder all lie in one
// scratch folder, and small helpers make the archives and fakes a test needs.

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "testing/fixtures.h"

namespace quorle::integration {

namespace fs = std::filesystem;
using quorle::testing::read_file;
using quorle::testing::ScopedEnv;
using quorle::testing::TempDir;
using quorle::testing::write_file;
using quorle::testing::write_script;

class UserFixture : public ::testing::Test {
 protected:
  TempDir root;
  const fs::path home = root / "home", appdata = root / "appdata", local = root / "local", drives = root / "drives",
                 resources = root / "resources", registry_file = root / "registry.json";
  ScopedEnv env_home{"HOME", home.string()};
  ScopedEnv env_data{"XDG_DATA_HOME", (root / "data").string()};
  ScopedEnv env_config{"XDG_CONFIG_HOME", (root / "config").string()};
  ScopedEnv env_appdata{"APPDATA", appdata.string()};
  ScopedEnv env_local{"LOCALAPPDATA", local.string()};
  ScopedEnv env_pf{"ProgramFiles", nullptr};
  ScopedEnv env_pf86{"ProgramFiles(x86)", nullptr};
  ScopedEnv env_drives{"QUORLE_DRIVE_ROOT", drives.string()};
  ScopedEnv env_registry{"QUORLE_REGISTRY_FILE", registry_file.string()};
  ScopedEnv env_resources{"QUORLE_RESOURCE_DIR", resources.string()};

  platform::registry::Hive hive() const { return platform::registry::Hive(registry_file); }
  // The file at `rel` under `base`, with its folders.
  static fs::path put(const fs::path& base, const std::string& rel, const std::string& bytes = "x") {
    fs::create_directories((base / rel).parent_path());
    write_file(base / rel, bytes);
    return base / rel;
  }
};

// A zip archive's bytes with these entries in order; a name ending in "/" is a folder entry.
inline std::string make_zip(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path file = scratch / "made.zip";
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with("/")) {
      EXPECT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << name;
  }
  EXPECT_EQ(zip_close(z), 0);
  std::string out = read_file(file);
  fs::remove(file);
  return out;
}

// Every regular file below `dir`, as paths relative to it, sorted.
inline std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorle::integration
