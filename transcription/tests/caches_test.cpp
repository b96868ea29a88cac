#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "testing/child_process.h"
#include "testing/fake_engine.h"
#include "testing/fixtures.h"
#include "testing/gguf_writer.h"
#include "transcription/path_cache.h"
#include "transcription/session_cache.h"

namespace quorle::transcription {
namespace {
namespace fs = std::filesystem;

TEST(SessionCache, SharesPerKeyAndClosesWithTheLastShare) {
  testing::ScopedFakeEngine fake;
  testing::reset_fake_engine_stats();
  auto& st = testing::fake_engine_stats();
  testing::TempDir dir;
  testing::write_file(dir / "m.gguf", "x");
  const fs::path p = dir / "m.gguf";
  // The doubled slash makes another string with the same path components, so both spellings must
  // reach one entry.
  const fs::path same = dir.path().string() + "//m.gguf";
  {
    auto a = get_or_open_session(p, "qwen3");
    auto b = get_or_open_session(same, "qwen3");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->get(), b->get());
    auto c = get_or_open_session(p, "parakeet");
    EXPECT_NE(a->get(), c->get());
    EXPECT_EQ(st.opens, 2);
    release_cached_session(p, "qwen3");
    release_cached_session(p, "qwen3");  // twice: nothing happens
    EXPECT_EQ(st.closes, 0);             // a and b still hold it
    auto d = get_or_open_session(p, "qwen3");
    EXPECT_NE(a->get(), d->get());  // released: a new session
    release_cached_session(p, "qwen3");
    release_cached_session(p, "parakeet");
  }
  // One session was shared by a and b, one was c's and one d's. The map let go of all three inside
  // the block, so leaving it drops the last shares.
  EXPECT_EQ(st.closes, 3);
  auto missing = get_or_open_session(dir / "none.gguf", "qwen3");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "执行模型异常，模型：" + (dir / "none.gguf").string());
}

// The real engine's reason reaches the app and quorle-cli, whose runs open sessions here.
TEST(SessionCache, ARefusedModelSaysWhichTensorAndWhy) {
  testing::TempDir dir;
  auto model = testing::gguf_layout("parakeet", {});
  ASSERT_TRUE(model.ok());
  // The first one-dimensional tensor is taken, whichever it is, and its name goes into the
  // expected message.
  auto norm = std::find_if(model->tensors.begin(), model->tensors.end(),
                           [](const testing::GgufTensor& t) { return t.shape.size() == 1; });
  ASSERT_NE(norm, model->tensors.end());
  norm->type = GGML_TYPE_F16;  // norms and biases are read as f32 only
  const fs::path p = dir / "refused.gguf";
  ASSERT_TRUE(testing::write_gguf(p.string(), *model).ok());
  auto refused = get_or_open_session(p, "parakeet");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "执行模型异常，模型：" + p.string() + "，原因：parakeet: tensor '" + norm->name +
                                 "' has type f16, which this model cannot use; parakeet: failed to load '" +
                                 p.string() + "'")
      << refused.error();
}

TEST(SessionCache, ThreadCount) {
  // 8 processors leave two free and give 6. For 3 and fewer the result is held at 1, as 2 - 2
  // would leave no thread at all.
  for (auto [cpus, threads] : std::vector<std::pair<unsigned, int>>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {8, 6}})
    EXPECT_EQ(session_thread_count(cpus), threads) << cpus;
}

class PathCache : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv env{"TMPDIR", tmp.path().string()};
};

TEST_F(PathCache, AsciiPassesThrough) {
  // No such file is needed: an ASCII path is returned without looking at the disk.
  auto r = cache_non_ascii_path("/d/media/a.wav", "audio_x.wav");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "/d/media/a.wav");
  EXPECT_FALSE(r->copied);
  EXPECT_FALSE(has_non_ascii(""));
  EXPECT_TRUE(has_non_ascii("caf\xc3\xa9"));
}

TEST_F(PathCache, CopiesIntoPrivateFolderAndReusesOnlyMatchingEntries) {
  fs::create_directory(tmp / "临时");
  const fs::path src = tmp / "临时" / "a.wav";
  testing::write_file(src, "one");
  auto first = cache_non_ascii_path(src, "model.bin");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->copied);
  EXPECT_EQ(testing::read_file(first->path), "one");
  struct stat st {};
  ASSERT_EQ(::stat(first->path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(has_non_ascii(first->path.string()));

  // Same size, and the copy was given the source's time, so it is reused and not reported as
  // copied.
  auto again = cache_non_ascii_path(src, "model.bin");
  EXPECT_FALSE(again->copied);

  testing::write_file(src, "changed!");  // another size: the entry is stale
  auto third = cache_non_ascii_path(src, "model.bin");
  EXPECT_TRUE(third->copied);
  EXPECT_EQ(testing::read_file(third->path), "changed!");
  EXPECT_NE(audio_cache_entry_name(), audio_cache_entry_name());
}

// A temp folder of non-ASCII name sends the cache to /tmp, where another
// user may have made our folder's name first: the cache then takes a folder
// no other user can make, as the run folders do, and the runs go on.
TEST_F(PathCache, AFolderInTmpTakenByAnotherUserFirstStopsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  constexpr uid_t kUser = 4343, kNeighbour = 65534;  // a user of its own: /tmp is shared with other tests
  const fs::path taken = "/tmp/quorle-" + std::to_string(kUser);
  const auto clean = [&] {
    // Runs at the start too, as an aborted run may have left folders that would change the
    // outcome. The prefix also catches folder names that extend the guessed one.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/tmp", ec))
      if (const auto name = e.path().filename().string();
          name.starts_with(taken.filename().string()) || name == "quorle_cache-" + std::to_string(kUser))
        fs::remove_all(e.path(), ec);
  };
  clean();
  // The other user must be able to enter the temp folder, write to the one set as TMPDIR and read
  // the source, so that only the taken names in /tmp are in its way.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  fs::create_directory(tmp / "临时");
  ASSERT_EQ(::chmod((tmp / "临时").c_str(), 0777), 0);
  const fs::path src = tmp / "临时" / "a.wav";
  testing::write_file(src, "one");
  ASSERT_EQ(::chmod(src.c_str(), 0644), 0);
  // Both names a neighbour can guess: the run folders' and the one earlier versions used for the cache.
  const fs::path old_name = "/tmp/quorle_cache-" + std::to_string(kUser);
  for (const fs::path& name : {taken, old_name}) {
    fs::create_directory(name);
    ASSERT_EQ(::chown(name.c_str(), kNeighbour, kNeighbour), 0);
  }
  testing::ScopedEnv tmpdir("TMPDIR", (tmp / "临时").string());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string said = testing::run_as(kUser, [&] {
    auto cached = cache_non_ascii_path(src, "model.bin");
    if (!cached) return cached.error();
    struct stat st {};
    if (::stat(cached->path.parent_path().c_str(), &st) != 0) return std::string("no folder");
    // Three parents up from the copy: the cache folder, the private folder and then /tmp. Owner
    // and mode are those of the cache folder, the mode printed in decimal.
    return cached->path.parent_path().parent_path().parent_path().string() + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_mode & 0777) + " " + testing::read_file(cached->path);
  });
  EXPECT_EQ(said, "/tmp " + std::to_string(kUser) + " 448 one");  // 0700
  struct stat st {};
  ASSERT_EQ(::stat(taken.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNeighbour);  // what is not ours stays untouched
  EXPECT_TRUE(fs::is_empty(taken));
  clean();
}

TEST_F(PathCache, FolderCopyKeepsTreeAndSkipsLinks) {
  fs::create_directories(tmp / "模型" / "sub" / "deep");
  testing::write_file(tmp / "模型" / "sub" / "deep" / "w.bin", "w");
  testing::write_file(tmp / "outside.txt", "secret");
  fs::create_symlink(tmp / "outside.txt", tmp / "模型" / "link.txt");
  // This link points at the folder that holds the source, so following it would lead back to the
  // source again and again.
  fs::create_directory_symlink(tmp.path(), tmp / "模型" / "loop");
  auto r = cache_non_ascii_path(tmp / "模型", "model_dir");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(testing::read_file(r->path / "sub" / "deep" / "w.bin"), "w");
  // symlink_status sees the link itself, so a copied link with a missing target would also be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(r->path / "link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(r->path / "loop")));
}

}  // namespace
}  // namespace quorle::transcription
