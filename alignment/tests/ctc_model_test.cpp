/*
 * Checks how the alignment model and its vocabulary are found on disk and loaded. The tests write
 * small files into a temporary folder and point environment variables at it, then compare the
 * returned values and the exact console text. Model lookup is tested through two functions that
 * search the same folders in different orders. Loaded vocabularies are kept between calls, so the
 * vocabulary tests drop them before and after each test.
 */
#include "alignment/ctc_model.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/fixtures.h"

namespace quorle::alignment {
namespace {

// The members' order matters: tmp is built before the variables that use its path and removed
// after they are restored. HOME lies inside it too, so models in the user's own Documents folder
// cannot influence a result.
class AlignModelLookup : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv home{"HOME", tmp.path().string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  testing::ScopedEnv first{"QORLE_MODEL_DIR", (tmp / "first").string()};
  fs::path later = tmp.path() / "Documents" / "quorle" / "models";

  void SetUp() override { fs::create_directories(tmp / "first"); }
};

// With ONNX in the first folder and GGUF in the later one, find_ctc_model answers Gguf, as it
// prefers that name in any folder, while find_wav2vec2_model stops at the first folder holding
// either and reports the ONNX file.
TEST_F(AlignModelLookup, GgufWinsByNameWhileTheCheckGoesFolderByFolder) {
  struct Case {
    const char* what;
    std::vector<fs::path> files;  // a trailing "/" makes a folder
    std::optional<AlignModelKind> kind;
    std::string reported;  // by the check; empty: nothing found
  };
  const std::string gguf = kGgufAlignModel, onnx = kOnnxAlignModel;
  const Case cases[] = {
      {"both in one folder", {"first/" + gguf, "first/" + onnx}, AlignModelKind::Gguf, "first/" + gguf},
      {"ONNX first, GGUF later", {"first/" + onnx, "later/" + gguf}, AlignModelKind::Gguf, "first/" + onnx},
      {"ONNX only, later", {"later/" + onnx}, AlignModelKind::Onnx, "later/" + onnx},
      {"a folder named like the model", {"first/" + onnx + "/"}, AlignModelKind::Onnx, "first/" + onnx},
      {"a model in a subfolder does not count", {"first/sub/" + onnx}, std::nullopt, ""},
      {"nothing", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp / "first");
    fs::remove_all(later);
    fs::create_directories(tmp / "first");
    fs::create_directories(later);
    // "later/x" becomes Documents/quorle/models/x under the temporary HOME, the prefix being 6
    // characters long; other names are taken relative to tmp.
    auto place = [&](const std::string& rel) {
      return rel.starts_with("later/") ? later / rel.substr(6) : tmp.path() / rel;
    };
    for (const auto& f : c.files) {
      const std::string rel = f.string();
      // The folder case is expected to be found like a file: existence under the right name is
      // enough for both functions.
      if (rel.ends_with("/")) {
        fs::create_directories(place(rel.substr(0, rel.size() - 1)));
      } else {
        fs::create_directories(place(rel).parent_path());
        testing::write_file(place(rel), "m");
      }
    }
    auto kind = find_ctc_model();
    if (c.kind) {
      ASSERT_TRUE(kind.ok()) << c.what;
      EXPECT_EQ(*kind, *c.kind) << c.what;
    } else {
      ASSERT_FALSE(kind.ok()) << c.what;
      EXPECT_EQ(kind.error(), "对齐模型未找到，请先在 quorle 下载对齐模型");
    }

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool found = find_wav2vec2_model();
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, !c.reported.empty()) << c.what;
    // Position 0 means the GGUF path in the first folder is checked before anything else, even
    // when a model is then found.
    EXPECT_EQ(err.find("  检查模型目录: " + (tmp / "first" / gguf).string() + "\n"), 0u) << c.what << err;
    if (found) {
      EXPECT_EQ(out, "✓ 找到 wav2vec2 音频特征模型: " + place(c.reported).string() + "\n") << c.what;
    } else {
      EXPECT_TRUE(err.ends_with("⚠️  未找到 Wav2Vec2 模型 (wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf / "
                                "wav2vec2.onnx)\n"))
          << c.what << err;
      // When the search fails, the ONNX path in the later folder must be listed as well, which
      // shows that it went on past the first folder.
      EXPECT_NE(err.find("  检查模型目录: " + (later / onnx).string() + "\n"), std::string::npos) << c.what;
    }
  }
}

// Keys shrink to their first character, so "<pad>" is stored under '<' and "AB" under 'A'. The
// empty key has no first character and its id 9 disappears. The largest unsigned 64-bit id must
// survive exactly, which a detour through double would not allow.
TEST(CtcVocabFile, ParsesIdsByFirstCharacter) {
  auto v = parse_ctc_vocab(R"({"<pad>": 0, "|": 4, "甲": 1, "AB": 2, "": 9, "é": 18446744073709551615})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, (CtcVocab{{U'<', 0}, {U'|', 4}, {U'甲', 1}, {U'A', 2}, {U'é', 18446744073709551615ull}}));

  // Ids must be written as non-negative integers, so even 1.0 is refused. Trailing text, a
  // top-level array, empty input and a cut-off object fail too.
  const char* bad[] = {R"({"a": -1})", R"({"a": 1.0})", R"({"a": "1"})", R"({"a": 1} x)", R"([1, 2])", "",
                       R"({"a": 1)"};
  for (const char* text : bad) {
    auto r = parse_ctc_vocab(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().starts_with("解析词汇表 JSON 失败：")) << text << ": " << r.error();
  }
}

class VocabLoading : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv a{"QUORLE_WAV2VEC2_VOCAB_PATH", nullptr};
  testing::ScopedEnv b{"QUORLE_VOCAB_PATH", nullptr};
  testing::ScopedEnv c{"VOCAB_JSON_PATH", nullptr};
  void SetUp() override { reset_ctc_vocab_for_tests(); }
  void TearDown() override { reset_ctc_vocab_for_tests(); }
};

TEST_F(VocabLoading, EnvironmentVariablesInOrderPassingOverWhatIsNoFile) {
  testing::write_file(tmp / "one.json", R"({"甲": 1})");
  testing::write_file(tmp / "two.json", R"({"乙": 2})");
  fs::create_directories(tmp / "folder.json");
  testing::ScopedEnv first{"QUORLE_WAV2VEC2_VOCAB_PATH", (tmp / "folder.json").string()};
  testing::ScopedEnv second{"QUORLE_VOCAB_PATH", (tmp / "missing.json").string()};
  testing::ScopedEnv third{"VOCAB_JSON_PATH", (tmp / "two.json").string()};
  // value_or turns "nothing found" into an empty path, so the comparison fails with a message
  // instead of reading an empty optional.
  EXPECT_EQ(find_vocab_file().value_or({}), tmp / "two.json");
  // The third variable still names a good file, so this shows the second one taking precedence
  // over it.
  testing::ScopedEnv second_set{"QUORLE_VOCAB_PATH", (tmp / "one.json").string()};
  EXPECT_EQ(find_vocab_file().value_or({}), tmp / "one.json");
}

TEST_F(VocabLoading, ABrokenFileWarnsAndGivesNothing) {
  struct Case {
    const char* what;
    const char* bytes;
    const char* warning_cause;
  };
  const Case cases[] = {
      {"negative id", R"({"甲": -1})", "解析词汇表 JSON 失败："},
      {"fraction", R"({"甲": 1.5})", "解析词汇表 JSON 失败："},
      {"not UTF-8", "{\"\xff\": 1}", "读取词汇表失败："},
      {"special tokens only", R"({"<pad>": 0, "|": 4, "[UNK]": 3})", "词汇表不含可对齐的字符："},
  };
  // No reset is needed between cases, since load_ctc_vocab reads the file on every call; the
  // keeping is done by ctc_vocab.
  for (const auto& c : cases) {
    testing::write_file(tmp / "vocab.json", c.bytes);
    testing::ScopedEnv path{"QUORLE_VOCAB_PATH", (tmp / "vocab.json").string()};
    ::testing::internal::CaptureStderr();
    const CtcVocab v = load_ctc_vocab();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(v.empty()) << c.what;
    EXPECT_TRUE(err.starts_with(std::string("⚠️ 加载词汇表失败：") + c.warning_cause)) << c.what << ": " << err;
    EXPECT_TRUE(err.ends_with(", 使用空映射\n")) << c.what << ": " << err;
  }
}

// The two model kinds keep separate copies. Onnx still answers 甲 after the file changes, Gguf,
// asked for the first time, reads 乙, and after the reset Onnx reads the file again.
TEST_F(VocabLoading, EachRouteLoadsOnceAndKeepsIt) {
  testing::write_file(tmp / "vocab.json", R"({"甲": 1})");
  testing::ScopedEnv path{"QUORLE_VOCAB_PATH", (tmp / "vocab.json").string()};
  EXPECT_EQ(ctc_vocab(AlignModelKind::Onnx), (CtcVocab{{U'甲', 1}}));
  testing::write_file(tmp / "vocab.json", R"({"乙": 2})");
  EXPECT_EQ(ctc_vocab(AlignModelKind::Onnx), (CtcVocab{{U'甲', 1}}));
  EXPECT_EQ(ctc_vocab(AlignModelKind::Gguf), (CtcVocab{{U'乙', 2}}));
  reset_ctc_vocab_for_tests();
  EXPECT_EQ(ctc_vocab(AlignModelKind::Onnx), (CtcVocab{{U'乙', 2}}));
}

}  // namespace
}  // namespace quorle::alignment
