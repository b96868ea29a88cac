// The model folder, listing, deletion and lookup over seeded folders.

#include <gtest/gtest.h>

#include "model_fixture.h"
#include "models/deletion.h"
#include "models/folders.h"
#include "models/listing.h"
#include "models/lookup.h"
#include "models/names.h"
#include "records/json.h"
#include "testing/local_server.h"

namespace quorle::models {
namespace {

using json::Json;

// The quantisation suffix is cut from .bin names but kept for .gguf. Repeated extensions all go,
// and a bare ".bin" gives an empty name, which differs from none.
TEST(ModelNames, FromFileNames) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ggml-large-q5_0.bin", "large"},
      {"ggml-base.en.bin", "base.en"},
      {"ggml-qwen3-asr-0.6b-q8_0.bin", "qwen3-asr-0.6b-q8_0"},
      {"ggml-medium-q5_0.bin", "medium"},
      {"model-q8_0.gguf", "model-q8_0"},
      {"ggml-base.gguf", "base"},
      {"wav2vec2.onnx", "wav2vec2"},
      {"x.onnx.onnx", "x"},
      {"a.bin.bin", "a"},
      {".bin", ""},
      {"notes.txt", std::nullopt},
      {"ggml-small.part", std::nullopt},
      {".gguf", ""},
  };
  for (const auto& [file, want] : cases) EXPECT_EQ(model_name_from_file(file), want) << file;
}

TEST(ModelNames, OnlyPlainComponents) {
  for (const char* ok : {"base", "large-v3", "base.en", "..a", "a.."}) EXPECT_TRUE(is_plain_name(ok)) << ok;
  // The string with a NUL is built with its length, because a plain literal would end at the NUL
  // and pass as "a".
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "a/../x", "../x", "a\\b", std::string("a\0b", 3),
                                                  "a\nb", "a\rb", "a\tb", "\x1b[31m", "a\x7f"})
    EXPECT_FALSE(is_plain_name(bad)) << bad;
}

TEST_F(ModelHome, ModelFolderIsCreatedAndRemembered) {
  auto first = get_model_cache_dir();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, models_);
  EXPECT_TRUE(fs::is_directory(models_));
  // The default is written to app.json as well as returned, so later runs find the folder as a
  // setting.
  EXPECT_EQ(json::parse(slurp(app_json()))->at("models_dir_path"), models_.string());

  // Unusable values count as unset and are replaced by the default.
  for (const char* doc : {R"({"models_dir_path": "   ", "keep": 1})", R"({"models_dir_path": 5, "keep": 1})"}) {
    put(app_json(), doc);
    ASSERT_EQ(get_model_cache_dir().value(), models_);
    auto stored = *json::parse(slurp(app_json()));
    EXPECT_EQ(stored["models_dir_path"], models_.string()) << doc;
    // Replacing the unusable path must leave the other keys of the document as they were.
    EXPECT_EQ(stored["keep"], 1);
  }

  // A configured folder is trimmed and created.
  put(app_json(), R"({"models_dir_path": "  )" + (root_ / "mine").string() + R"(  "})");
  EXPECT_EQ(get_model_cache_dir().value(), root_ / "mine");
  EXPECT_TRUE(fs::is_directory(root_ / "mine"));

  // Top level not an object and nothing configured.
  put(app_json(), "[1]");
  // An array has no place for the setting, so the call reports a malformed file.
  EXPECT_EQ(get_model_cache_dir().error(), "app.json 数据格式异常");

  ::setenv("QORLE_MODEL_DIR", models_.c_str(), 1);
  put(app_json(), "{}");
  // The variable and the default name the same folder here, and it is listed once.
  EXPECT_EQ(get_model_dir_env_first(), std::vector<fs::path>{models_});
}

// "models" is added unless the last component is already exactly that: Models with a capital gets
// another folder inside it. A trailing slash is kept, and fs::path treats "/work/models/" and
// "/work/models" as different, so the table can tell.
TEST(ModelFolders, ChosenFolderGetsModelsAppended) {
  const std::pair<const char*, const char*> cases[] = {
      {"/work", "/work/models"},         {"/work/models", "/work/models"}, {"/work/models/", "/work/models/"},
      {"/work/Models", "/work/Models/models"}, {"/", "/models"},           {"  /work  ", "/work/models"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(models_dir_under(in).value(), fs::path(want)) << in;
  EXPECT_EQ(models_dir_under(" \t ").error(), "模型目录不能为空");
}

TEST_F(ModelHome, MovingTheModelFolderCopiesAndKeepsTheOldFiles) {
  ASSERT_TRUE(get_model_cache_dir());
  put(models_ / "ggml-base.bin", "base");
  put(models_ / "sub" / "w.onnx", "w");
  fs::create_symlink(models_, models_ / "sub" / "loop");  // a link back up must not recurse

  // The new folder inside the old one is not copied into itself.
  const fs::path inner = models_ / "nested" / "models";
  auto moved = set_model_dir_path((models_ / "nested").string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, inner);
  EXPECT_EQ(slurp(inner / "ggml-base.bin"), "base");
  EXPECT_EQ(slurp(inner / "sub" / "w.onnx"), "w");
  // The folder being filled is left out of the copy; otherwise nested/models would appear again
  // within itself.
  EXPECT_FALSE(fs::exists(inner / "nested" / "models"));
  EXPECT_TRUE(fs::exists(models_ / "ggml-base.bin"));  // copied, not moved
  EXPECT_EQ(json::parse(slurp(app_json()))->at("models_dir_path"), inner.string());

  // Elsewhere: a same-size copy is kept, a different one replaced; the setting changes only after the copy.
  const fs::path other = root_ / "other" / "models";
  // "BASE" has the same four bytes in length as "base", so it stays: sizes are compared, not
  // contents. "old-w" is five bytes against one and is replaced. The source is now the inner
  // folder, chosen by the move above.
  put(other / "ggml-base.bin", "BASE");
  put(other / "sub" / "w.onnx", "old-w");
  ASSERT_TRUE(set_model_dir_path((root_ / "other").string()));
  EXPECT_EQ(slurp(other / "ggml-base.bin"), "BASE");
  EXPECT_EQ(slurp(other / "sub" / "w.onnx"), "w");

  // A copy that fails leaves the setting alone.
  put(root_ / "blocked", "a file where a folder should be");
  auto blocked = set_model_dir_path((root_ / "blocked").string());
  // The chosen path is a regular file, so no models folder can be made below it, and the previous
  // choice must survive.
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("创建模型目录失败: ")) << blocked.error();
  EXPECT_EQ(json::parse(slurp(app_json()))->at("models_dir_path"), other.string());
}

// A model folder seeded with every kind of entry the list meets.
class SeededStore : public ModelHome {
 protected:
  // Lays out the folder that the listing and deletion tests share. Each entry stands for one rule,
  // so adding or resizing one changes the expected names and totals below.
  void SetUp() override {
    ModelHome::SetUp();
    // Creates the folder and records it in app.json before anything is put in it.
    ASSERT_TRUE(get_model_cache_dir());
    put_size(models_ / "ggml-base.bin", 10);
    // The second file for the name base: the listing must show the name once, and deletion must
    // remove both files.
    put_size(models_ / "base.gguf", 10);
    put_size(models_ / "ggml-medium-q5_0.bin", 125'000);
    put_size(models_ / "ggml-qwen3-asr-1.7b-q8_0.bin", 10);
    put_size(models_ / "Large.gguf", 10);
    put_size(models_ / "ggml-small.part", 10);            // unfinished download: counted, not listed
    put_size(models_ / "notes.txt", 10);
    put_size(models_ / "deep" / "ggml-tiny.bin", 10);     // not the cache: not listed
    fs::create_symlink(models_ / "base.gguf", models_ / "ggml-link.bin");  // a link in the root is skipped
    // A folder model is known by the .onnx file inside it and is listed as qwen3-asr-0.6b-q8_0,
    // not by its folder name.
    put_size(models_ / "Qwen3-ASR-0.6B" / "model.onnx", 10);
    fs::create_directories(models_ / "qwen3-asr-1.7b-q8_0");  // no .onnx inside
    repo_ = models_ / hub_repository_name();
    put_size(repo_ / "blobs" / "b1", 10);
    put_size(repo_ / "blobs" / "b2", 10);
    put_size(root_ / "outside-blob", 10);
    fs::create_directories(repo_ / "snapshots" / "r1");
    fs::create_directories(repo_ / "snapshots" / "r2");
    // Relative links start from the link's folder: two steps up from snapshots/r1 is the
    // repository, where blobs lies. The r2 link is absolute, so both forms are tested.
    fs::create_symlink("../../blobs/b1", repo_ / "snapshots" / "r1" / "ggml-large-v3.bin");
    fs::create_symlink(repo_ / "blobs" / "b2", repo_ / "snapshots" / "r2" / "ggml-large-v3.bin");
    // The link sits in the cache but leads out of it. It is listed like others, yet deletion must
    // spare its target.
    fs::create_symlink(root_ / "outside-blob", repo_ / "snapshots" / "r2" / "ggml-evil.bin");
  }
  fs::path repo_;
};

TEST_F(SeededStore, ListingNamesTheInstalledModels) {
  auto names = get_downloaded_models();
  ASSERT_TRUE(names) << names.error();
  // Sorted by byte, so the capital L comes first. base and large-v3 each have two entries and
  // appear once; the empty 1.7b folder adds nothing, as that name comes from the ggml file.
  EXPECT_EQ(*names, (std::vector<std::string>{"Large", "base", "evil", "large-v3", "medium", "qwen3-asr-0.6b-q8_0",
                                              "qwen3-asr-1.7b-q8_0"}));
  EXPECT_EQ(ensure_model_cache_preserved().value(), "Model cache verified - 7 models accessible");

  auto report = verify_model_cache();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["total_models"], 7);
  // 125,000 bytes and six times 10: the seven regular files directly in the folder add up to
  // exactly this.
  EXPECT_EQ((*report)["total_size"], 125'060u);
  // 0.12506 is rounded up to 0.13, while the 125,000-byte file alone gives "0.12".
  EXPECT_EQ((*report)["total_size_mb"], "0.13");
  EXPECT_EQ((*report)["cache_exists"], true);
  Json medium;
  // Searches by name, so the test does not depend on the order of the report, whose entries carry
  // file names rather than model names.
  for (const auto& m : (*report)["models"])
    if (m["name"] == "ggml-medium-q5_0.bin") medium = m;
  EXPECT_EQ(json::dump(medium), R"({"name":"ggml-medium-q5_0.bin","size":125000,"size_mb":"0.12"})");
}

// Ties the two sides together: a name the listing gives out must be one that deletion can find
// again, whether it came from a plain file, a folder or a cache link.
TEST_F(SeededStore, EveryListedNameCanBeDeleted) {
  auto before = get_downloaded_models().value();
  for (const auto& name : before) {
    auto removed = delete_model_files(name);
    EXPECT_TRUE(removed) << name << ": " << removed.error();
  }
  EXPECT_EQ(get_downloaded_models().value(), std::vector<std::string>{});
  // Blobs behind the cache links are gone; a link target outside the blob folder is kept.
  EXPECT_FALSE(fs::exists(repo_ / "blobs" / "b1"));
  EXPECT_FALSE(fs::exists(repo_ / "blobs" / "b2"));
  // The evil link was removed, but its target is not in the repository's blobs folder, so that
  // file stays.
  EXPECT_TRUE(fs::exists(root_ / "outside-blob"));
  EXPECT_TRUE(fs::exists(models_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(models_ / "deep" / "ggml-tiny.bin"));
}

TEST_F(SeededStore, DeletionReportsWhatItRemoved) {
  put_size(models_ / "ggml-large-v3.bin", 10);
  auto removed = delete_model_files("large-v3");
  ASSERT_TRUE(removed) << removed.error();
  // One entry for the model folder and one for each of the two revisions. They carry the file name
  // without its folder, which is why they look alike.
  EXPECT_EQ(*removed, (std::vector<std::string>{"ggml-large-v3.bin", "ggml-large-v3.bin", "ggml-large-v3.bin"}));

  // The short name of a quantised file removes it; the plain file of the same name too.
  put_size(models_ / "ggml-medium.bin", 10);
  // The plain file comes before the quantised one in the answer, and the comparison is sensitive
  // to that order.
  EXPECT_EQ(delete_model_files("medium").value(), (std::vector<std::string>{"ggml-medium.bin", "ggml-medium-q5_0.bin"}));
  EXPECT_EQ(delete_model_files("base").value(), (std::vector<std::string>{"ggml-base.bin", "base.gguf"}));

  // Folder models: the legacy folder when the current one is missing.
  EXPECT_EQ(delete_model_files("qwen3-asr-0.6b-q8_0").value(), std::vector<std::string>{"qwen3-asr-0.6b-q8_0"});
  EXPECT_FALSE(fs::exists(models_ / "Qwen3-ASR-0.6B"));
  // This name is handled as a folder model, so the error names the missing directory; an ordinary
  // name gets the message about files.
  EXPECT_EQ(delete_model_files("FunASR-Nano-Test").error(),
            "FunASR-Nano-Test directory not found: " + (models_ / "FunASR-Nano-Test").string());
  EXPECT_EQ(delete_model_files("nothing").error(), "No files found for model 'nothing'");
}

TEST_F(SeededStore, LinkedRevisionFolderIsNotFollowed) {
  // A revision that is a link to a folder elsewhere: nothing there is touched.
  put_size(root_ / "elsewhere" / "ggml-large-v3.bin", 10);
  fs::create_directory_symlink(root_ / "elsewhere", repo_ / "snapshots" / "r3");
  auto removed = delete_model_files("large-v3");
  ASSERT_TRUE(removed) << removed.error();
  // The links in r1 and r2 only. Following r3 would have made three and deleted the file
  // elsewhere.
  EXPECT_EQ(removed->size(), 2u);
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "ggml-large-v3.bin"));
}

// The planted files lie where a climbing name could lead: from the model folder, ../../../x with
// .gguf added is x.gguf in root_.
TEST_F(SeededStore, UnsafeNamesTouchNothing) {
  put_size(root_ / "Documents" / "quorle" / "ggml-x.bin", 10);
  put_size(root_ / "x.gguf", 10);
  // The whole test home is listed before and after, so a file created, removed or renamed by a
  // refused name would show.
  const auto before = tree(root_);
  for (std::string bad : std::vector<std::string>{"a/../x", "../x", "..", ".", "", "a\\b", "../../../x", std::string("x\0y", 3)}) {
    EXPECT_FALSE(delete_model_files(bad)) << bad;
    EXPECT_FALSE(find_model_path(bad)) << bad;
    EXPECT_FALSE(find_or_download_model({}, bad)) << bad;
  }
  EXPECT_EQ(tree(root_), before);
}

TEST_F(ModelHome, LookupOrderAndDownload) {
  ASSERT_TRUE(get_model_cache_dir());
  testing::LocalServer server;
  // Exactly the smallest size that passes the blob check.
  std::string model(1'000'000, 'd');
  server.routes().Get("/base/models/ggml-fresh.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  server.start();
  DownloadConfig cfg = default_download_config();
  cfg.cdn_domains.clear();
  cfg.pause = [](std::chrono::milliseconds) {};

  // The model folder and a revision both hold it: two events, the revision wins.
  const fs::path rev = models_ / hub_repository_name() / "snapshots" / "r1";
  put_size(models_ / "ggml-both.bin", 1'000'000);
  put_size(rev / "ggml-both.bin", 1'000'000);
  Events ev;
  // Both copies are valid and each sends its found event, but the path returned is the revision's.
  EXPECT_EQ(find_or_download_model(ev.sink(), "both", cfg).value(), rev / "ggml-both.bin");
  EXPECT_EQ(ev.names(), (std::vector<std::string>{"model-found-in-cache", "model-found-in-cache",
                                                  "model-download-progress", "model-download-complete"}));

  // Nothing anywhere: downloaded from the base address into the model folder.
  ::setenv("DOLVIN_MODEL_BASE_URL", server.url("/base/models///").c_str(), 1);
  Events dl;
  // The three trailing slashes of the base address are dropped before the file name is added;
  // otherwise the route would not match.
  EXPECT_EQ(find_or_download_model(dl.sink(), "fresh", cfg).value(), models_ / "ggml-fresh.bin");
  EXPECT_EQ(dl.names().front(), "model-download-start");
  EXPECT_EQ(dl.names().back(), "model-download-complete");

  // Not on the server either.
  EXPECT_EQ(find_or_download_model({}, "absent", cfg).error(), "未配置 CDN 或下载失败，无法获取模型文件");

  // The override folder answers first, without events; an invalid file there is an error.
  put_size(root_ / "override" / "ggml-both.bin", 1'000'000);
  // Too small to pass the check, while the model folder holds a valid file of that name. The error
  // shows that a bad override is not passed over in favour of the other copy.
  put_size(root_ / "override" / "ggml-tiny.bin", 10);
  put_size(models_ / "ggml-tiny.bin", 1'000'000);
  ::setenv("DOLVIN_MODEL_DIR", (root_ / "override").c_str(), 1);
  Events none;
  EXPECT_EQ(find_or_download_model(none.sink(), "both", cfg).value(), root_ / "override" / "ggml-both.bin");
  // The override returns without telling the page anything, unlike a hit in the model folder.
  EXPECT_TRUE(none.list.empty());
  EXPECT_TRUE(find_or_download_model({}, "tiny", cfg).error().starts_with("在 DOLVIN_MODEL_DIR 中找到模型但校验失败: "));
}

// Goes from the weakest source to the strongest. The fixture has cleared both variables, so the
// built-in base answers first; QINIU_CDN gets /models added, while DOLVIN_MODEL_BASE_URL is used
// as given, without its trailing slashes.
TEST_F(ModelHome, DownloadAddresses) {
  EXPECT_EQ(model_download_url("ggml-a.bin"), builtin_model_base_url() + "/ggml-a.bin");
  ::setenv("QINIU_CDN", "https://cdn.example.cn/", 1);
  EXPECT_EQ(model_download_url("ggml-a.bin"), "https://cdn.example.cn/models/ggml-a.bin");
  ::setenv("DOLVIN_MODEL_BASE_URL", "http://127.0.0.1:9/m///", 1);
  EXPECT_EQ(model_download_url("ggml-a.bin"), "http://127.0.0.1:9/m/ggml-a.bin");
  ::setenv("DOLVIN_MODEL_BASE_URL", "  ", 1);
  // A value of blanks counts as unset, so the choice falls back to QINIU_CDN, which is still set.
  EXPECT_EQ(model_download_url("ggml-a.bin"), "https://cdn.example.cn/models/ggml-a.bin");
}

TEST_F(ModelHome, CommandLineLookupPrefersAFolder) {
  ASSERT_TRUE(get_model_cache_dir());
  // One byte is enough, since this lookup does not check the size.
  put_size(models_ / "sense.gguf", 1);
  // Blanks around the name are trimmed, and a name already ending in .gguf does not get a second
  // extension.
  EXPECT_EQ(find_model_path(" sense ").value(), models_ / "sense.gguf");
  EXPECT_EQ(find_model_path("sense.gguf").value(), models_ / "sense.gguf");
  fs::create_directories(models_ / "sense");
  // File and folder now both exist for the name, and the folder is chosen.
  EXPECT_EQ(find_model_path("sense").value(), models_ / "sense");
  EXPECT_EQ(find_model_path("other").error(), "请先到quorle软件中下载该模型");
}

TEST(ModelSizes, DecimalMegabytesWithTwoPlaces) {
  // 125,000 bytes are 0.125, exactly representable in binary, and the tie goes to the even digit:
  // 0.12. The nearest double to 0.135 lies slightly above it, so that one becomes 0.14.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.00"}, {125'000, "0.12"}, {135'000, "0.14"}, {5'000'000, "5.00"}, {1'234'567'890, "1234.57"}};
  for (auto [bytes, want] : cases) EXPECT_EQ(size_mb(bytes), want) << bytes;
}

}  // namespace
}  // namespace quorle::models
