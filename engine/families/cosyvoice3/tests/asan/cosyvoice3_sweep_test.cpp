// cosyvoice3 files as a download may bring them: the language model and each companion
// without each of its tensors or with a key of another type, opened through the session
// with the other files beside it; every companion attached again, after a failure and
// with bad arguments; and each of the six files cut short or with a flipped bit. Each
// opens or is refused with a line; nothing stops the program, reads out of bounds or leaks
// (this program is built with AddressSanitizer).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine/families/cosyvoice3/cosyvoice3_impl.h"
#include "engine/families/cosyvoice3/tests/cosyvoice3_fixture.h"
#include "engine/sonus.h"
#include "testing/malformed_sweep.h"

namespace {

using namespace cv3;

// Small files of every kind: the sweeps damage their headers byte by byte.
std::vector<File> small_files() {
  return {{kModel, "cosyvoice3", {{"layers", "1"}, {"tokens", "2"}, {"merges", "1"}}},
          {"cosyvoice3-flow.gguf", "cosyvoice3_flow", {{"blocks", "1"}, {"full", "0"}}},
          {"cosyvoice3-hift.gguf", "cosyvoice3_hift", {{"full", "0"}}},
          {"cosyvoice3-voices.gguf", "cosyvoice3_voices", {{"names", "alice"}, {"frames", "1"}}},
          {"cosyvoice3-campplus.gguf", "cosyvoice3_campplus", {{"full", "0"}}},
          {"cosyvoice3-s3tok.gguf", "cosyvoice3_s3tok", {{"blocks", "1"}, {"full", "0"}}}};
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opens a session on the folder's model with standard error in `log`; true when it opened.
bool open_quietly(const std::string& model, const std::string& log, bool& wrote_line) {
  std::fflush(stderr);
  const int saved = dup(2);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  ::close(fd);
  sonus_session* s = sonus_session_open(model.c_str(), "cosyvoice3-tts", 1);
  if (s) sonus_session_close(s);
  std::fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  wrote_line = !read_all(log).empty();
  return s != nullptr;
}

TEST(CosyVoice3Sweep, EveryFileWithoutEachTensorOrWithAMistypedKey) {
  Folder folder("variants");
  const std::vector<File> files = small_files();
  ASSERT_TRUE(folder.write_all(files));
  // the full files of the two companions whose every tensor is optional
  const std::vector<File> full = {{"cosyvoice3-hift.gguf", "cosyvoice3_hift"},
                                  {"cosyvoice3-campplus.gguf", "cosyvoice3_campplus"}};
  const std::string log = folder.path("stderr.txt");
  size_t opened = 0, tried = 0;
  for (const File& f : files) {
    auto base = qt::gguf_layout(f.layout, f.params);
    ASSERT_TRUE(base.ok()) << f.name;
    qt::NamedModels variants = qt::without_each_tensor(*base);
    for (size_t i = 0; i < base->keys.size(); ++i) {
      qt::GgufModel m = *base;
      m.keys[i].value = std::string("mistyped");
      variants.emplace_back("with " + base->keys[i].name + " as a string", std::move(m));
    }
    for (const File& big : full)
      if (big.name == f.name) variants.emplace_back("full", *qt::gguf_layout(big.layout, {}));
    const std::string path = folder.path(f.name);
    for (const auto& [name, model] : variants) {
      ASSERT_TRUE(qt::write_gguf(path, model)) << f.name << " " << name;
      bool line = false;
      const bool ok = open_quietly(folder.path(kModel), log, line);
      ++tried;
      opened += ok;
      if (!ok && !line) ADD_FAILURE() << f.name << " " << name << ": refused without a line";
    }
    ASSERT_FALSE(folder.write(f).empty());
  }
  EXPECT_GT(tried, 80u);
  EXPECT_GT(opened, 0u);
  EXPECT_LT(opened, tried);
}

TEST(CosyVoice3Sweep, AttachesAgainAfterFailureAndWithBadArguments) {
  Folder folder("attach");
  ASSERT_TRUE(folder.write_all(small_files()));
  const std::string model = folder.path(kModel);
  struct Group {
    int (*load)(cosyvoice3_context*, const char*);
    std::string valid;
    File broken;
  };
  const Group groups[] = {
      {cosyvoice3_load_flow,
       "cosyvoice3-flow.gguf",
       {"bad-flow.gguf",
        "cosyvoice3_flow",
        {{"blocks", "2"}},
        model_fixture::drop_tensor("cosyvoice3.flow.dit.blk.1.adaln.w")}},
      {cosyvoice3_load_hift,
       "cosyvoice3-hift.gguf",
       {"bad-hift.gguf", "cosyvoice3_hift", {}, model_fixture::put_key("cosyvoice3.hift.istft_hop", 2.0f)}},
      {cosyvoice3_load_voices, "cosyvoice3-voices.gguf", {"bad-voices.gguf", "cosyvoice3_voices", {{"emb", "191"}}}},
      {cosyvoice3_load_campplus,
       "cosyvoice3-campplus.gguf",
       {"bad-campplus.gguf", "cosyvoice3_campplus", {}, model_fixture::drop_tensor("s3.se.xv.tdnn.linear.weight")}},
      {cosyvoice3_load_s3tokenizer,
       "cosyvoice3-s3tok.gguf",
       {"bad-s3tok.gguf", "cosyvoice3_s3tok", {}, model_fixture::drop_tensor("cosyvoice3.s3tok.blk.1.attn_k.w")}},
  };
  cosyvoice3_context_params p = cosyvoice3_context_default_params();
  p.verbosity = 0;
  for (const Group& g : groups) {
    const std::string broken = folder.write(g.broken), valid = folder.path(g.valid);
    ASSERT_FALSE(broken.empty());
    cosyvoice3_context* c = cosyvoice3_init_from_file(model.c_str(), p);
    ASSERT_NE(c, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(g.load(c, broken.c_str()), -1) << g.valid;
    EXPECT_EQ(g.load(c, valid.c_str()), 0) << g.valid;
    EXPECT_EQ(g.load(c, valid.c_str()), 0) << g.valid;
    EXPECT_EQ(g.load(c, broken.c_str()), g.load == cosyvoice3_load_voices ? -1 : 0) << g.valid;
    EXPECT_EQ(g.load(c, nullptr), -1);
    EXPECT_EQ(g.load(nullptr, valid.c_str()), -1);
    testing::internal::GetCapturedStderr();
    cosyvoice3_free(c);
  }
}

// Every file of the folder damaged in turn: the model through a session open with its
// companions beside it, each companion attached to a context loaded once before.
TEST(CosyVoice3Sweep, DamagedFilesAreRefusedOrOpen) {
  Folder folder("damaged");
  const std::vector<File> files = small_files();
  ASSERT_TRUE(folder.write_all(files));
  cosyvoice3_context_params p = cosyvoice3_context_default_params();
  p.verbosity = 0;
  cosyvoice3_context* c = cosyvoice3_init_from_file(folder.path(kModel).c_str(), p);
  ASSERT_NE(c, nullptr);
  // the workers are processes forked from this one: each clears the group it attaches to
  // before an attempt
  auto attach = [c](int (*load)(cosyvoice3_context*, const char*), void (*clear)(cosyvoice3_context*)) {
    return [=](const std::string& damaged) {
      clear(c);
      return load(c, damaged.c_str()) == 0;
    };
  };
  const std::vector<qt::SweepAttempt> attempts = {
      [](const std::string& damaged) {
        sonus_session* s = sonus_session_open(damaged.c_str(), "cosyvoice3-tts", 1);
        if (s) sonus_session_close(s);
        return s != nullptr;
      },
      attach(cosyvoice3_load_flow, [](cosyvoice3_context* x) { x->flow = cosyvoice3_flow{}; }),
      attach(cosyvoice3_load_hift, [](cosyvoice3_context* x) { x->hift = cosyvoice3_hift{}; }),
      attach(cosyvoice3_load_voices, [](cosyvoice3_context*) {}),
      attach(cosyvoice3_load_campplus, [](cosyvoice3_context* x) { x->campplus = cosyvoice3_campplus{}; }),
      attach(cosyvoice3_load_s3tokenizer, [](cosyvoice3_context* x) { x->s3tok = cosyvoice3_s3tok{}; }),
  };
  for (size_t i = 0; i < files.size(); ++i) {
    // the damaged copies of the model lie beside the companions
    const qt::SweepReport report =
        qt::malformed_sweep(folder.path(files[i].name), folder.path("damaged.gguf"), attempts[i]);
    for (const auto& f : report.faults) ADD_FAILURE() << files[i].name << ": " << f;
    EXPECT_GT(report.cuts, 200u) << files[i].name;
    EXPECT_GT(report.flips, 200u) << files[i].name;
    EXPECT_GT(report.opened, 0u) << files[i].name;
  }
  cosyvoice3_free(c);
}

}  // namespace
