#include "alignment/ctc_align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "text/utf8.h"

namespace quorle::alignment {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kBlank = 0;

CtcVocab test_vocab() {
  CtcVocab v{{U'|', 1}, {U'你', 27}, {U'好', 28}, {U'个', 29}, {U'5', 30}};
  for (char32_t c = U'A'; c <= U'Z'; ++c) v[c] = 2 + (c - U'A');
  return v;
}
constexpr std::size_t kWidth = 31;

// One frame per entry, its score high in that column.
Wav2Vec2Logits peaks(const std::vector<int>& columns, std::size_t width = kWidth) {
  Wav2Vec2Logits out;
  for (int c : columns) {
    std::vector<float> f(width, 0.0f);
    f[static_cast<std::size_t>(c)] = 10.0f;
    out.logits.push_back(std::move(f));
  }
  return out;
}

int col(char c) { return 2 + (std::toupper(c) - 'A'); }

// Each letter of `letters` peaked in its own frame, a blank frame after each.
std::vector<int> spelled(const std::string& letters, bool blank_after = true) {
  std::vector<int> out;
  for (char c : letters) {
    out.push_back(col(c));
    if (blank_after) out.push_back(kBlank);
  }
  return out;
}

struct W {
  std::string word;
  double start, end;
};

TEST(CtcAlign, CharactersBecomeTimedWords) {
  struct Case {
    const char* text;
    std::vector<int> frames;
    std::vector<W> want;
  };
  const Case cases[] = {
      // Punctuation is zero-length at the end of what comes before; no trailing space.
      {"Hello, world.",
       spelled("helloworld"),
       {{"Hello", 0.0, 0.2}, {",", 0.2, 0.2}, {"world", 0.2, 0.4}, {".", 0.4, 0.4}}},
      {"hello world", spelled("helloworld"), {{"hello ", 0.0, 0.2}, {"world", 0.2, 0.4}}},
      // Apostrophes and hyphens stay inside a Latin word.
      {"don't e-mail", spelled("dontemail", false), {{"don't ", 0.0, 0.08}, {"e-mail", 0.08, 0.18}}},
      // The first character owns the leading silence, the last the trailing one.
      {"你好。", {kBlank, 27, kBlank, kBlank, 28, kBlank}, {{"你", 0.0, 0.08}, {"好", 0.08, 0.12}, {"。", 0.12, 0.12}}},
      {"。你", {27, kBlank}, {{"。", 0.0, 0.0}, {"你", 0.0, 0.04}}},
      {"5个", {30, kBlank, 29, kBlank}, {{"5", 0.0, 0.04}, {"个", 0.04, 0.08}}},
      // A character the vocabulary lacks aligns as the blank but keeps its own span and text.
      {"你猫好", {27, kBlank, kBlank, 28}, {{"你", 0.0, 0.02}, {"猫", 0.02, 0.06}, {"好", 0.06, 0.08}}},
      // Fewer frames than characters: the one span goes to the first character.
      {"你好个", {27, 28}, {{"你", 0.0, 0.04}, {"好", 0.04, 0.04}, {"个", 0.04, 0.04}}},
  };
  for (const auto& c : cases) {
    auto got = ctc_align(c.text, peaks(c.frames), test_vocab());
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    ASSERT_EQ(got->size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].word, c.want[i].word) << c.text;
      EXPECT_DOUBLE_EQ((*got)[i].start, c.want[i].start) << c.text << " " << c.want[i].word;
      EXPECT_DOUBLE_EQ((*got)[i].end, c.want[i].end) << c.text << " " << c.want[i].word;
      EXPECT_FALSE((*got)[i].confidence.has_value());
    }
  }
}

TEST(CtcAlign, Failures) {
  struct Case {
    const char* what;
    const char* text;
    Wav2Vec2Logits scores;
    CtcVocab vocab;
    const char* want;
  };
  const Case cases[] = {
      {"nothing alignable", "  ,。 ！", peaks({27}), test_vocab(), kEmptyAlignText},
      {"no frames", "你", {}, test_vocab(), kBacktrackFailed},
      {"frames too narrow for every id", "你", peaks({0, 0, 0}, 1), test_vocab(), kBacktrackFailed},
      // Every character would align as the blank: times that mean nothing.
      {"no vocabulary", "你好", peaks({27, 28}), {}, kEmptyVocab},
  };
  for (const auto& c : cases) {
    auto got = ctc_align(c.text, c.scores, c.vocab);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
  }
}

// On any scores the words of a text without punctuation tile the audio: the first starts
// at 0, each starts where the one before ends, the last ends with the last frame.
TEST(CtcAlign, WordsTileTheAudioOnAnyScores) {
  std::mt19937 rng(42);
  std::normal_distribution<float> score(0.0f, 3.0f);
  const std::u32string pool = U"你好个";
  for (int round = 0; round < 50; ++round) {
    const std::size_t n_chars = 1 + rng() % 8;
    const std::size_t n_frames = n_chars + rng() % 30;
    std::u32string chars;
    for (std::size_t i = 0; i < n_chars; ++i) chars.push_back(pool[rng() % pool.size()]);
    Wav2Vec2Logits scores;
    for (std::size_t t = 0; t < n_frames; ++t) {
      std::vector<float> f(kWidth);
      for (float& x : f) x = score(rng);
      scores.logits.push_back(std::move(f));
    }
    std::string text;
    for (char32_t c : chars) text += text::encode(std::u32string_view(&c, 1));
    auto got = ctc_align(text, scores, test_vocab());
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), n_chars);
    EXPECT_EQ(got->front().start, 0.0);
    for (std::size_t i = 1; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].start, (*got)[i - 1].end) << "round " << round << " word " << i;
      EXPECT_LT((*got)[i].start, (*got)[i].end) << "round " << round << " word " << i;
    }
    EXPECT_DOUBLE_EQ(got->back().end, static_cast<double>(n_frames) / 50.0);
  }
}

// A model's scores are outside input: frames of any width (empty ones too), NaN and
// infinities. Frames too narrow for a character are passed over; nothing reads outside a
// frame and every time stays inside the audio.
TEST(CtcAlign, RaggedAndNonFiniteScoresStayInBounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(7);
  const float specials[] = {nan, kInf, -kInf, 0.0f, 1e30f, -1e30f};
  for (int round = 0; round < 200; ++round) {
    const std::size_t n_frames = rng() % 12;
    Wav2Vec2Logits scores;
    for (std::size_t t = 0; t < n_frames; ++t) {
      std::vector<float> f(rng() % (kWidth + 3));
      for (float& x : f) x = rng() % 3 ? static_cast<float>(rng() % 100) / 10.0f : specials[rng() % 6];
      scores.logits.push_back(std::move(f));
    }
    auto got = ctc_align("你好，ok 5个", scores, test_vocab());
    if (!got.ok()) {
      EXPECT_EQ(got.error(), kBacktrackFailed);
      continue;
    }
    EXPECT_EQ(got->size(), 6u);
    for (const auto& w : *got) {
      EXPECT_GE(w.start, 0.0);
      EXPECT_LE(w.start, w.end);
      EXPECT_LE(w.end, static_cast<double>(n_frames) / 50.0);
    }
  }
  // The narrow middle frame is passed over: the character takes all three frames.
  Wav2Vec2Logits ragged = peaks({27, 0, kBlank});
  ragged.logits[1].resize(1);
  auto got = ctc_align("你", ragged, test_vocab());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_DOUBLE_EQ(got->front().end, 0.06);
}

TEST(CtcAlign, AlignableCharactersAndTheirIds) {
  struct Case {
    char32_t c;
    bool alignable;
  };
  const Case cases[] = {
      {U'a', true},       {U'Z', true},       {U'7', true},        {U'你', true},      {U'ア', true},
      {U'é', true},       {U'\x01', true},    {U' ', false},       {U'\t', false},     {U'\u3000', false},
      {U'\u00A0', false}, {U'!', false},      {U'/', false},       {U':', false},      {U'@', false},
      {U'[', false},      {U'`', false},      {U'{', false},       {U'~', false},      {U'\u2014', false},
      {U'\u206F', false}, {U'。', false},     {U'「', false},      {U'\uFF01', false}, {U'\uFF21', false},
      {U'\uFFEF', false}, {U'\u2070', true},  {U'\u3040', true},   {U'\uFFF0', true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_alignable_char(c.c), c.alignable) << std::hex << static_cast<unsigned>(c.c);

  EXPECT_EQ(alignable_chars("a b，C。5"), U"abC5");
  // Lower-case ASCII is looked up in upper case; other scripts are not folded.
  const CtcVocab v{{U'A', 3}, {U'é', 4}, {U'ü', 5}};
  EXPECT_EQ(lookup_vocab_ids(U"aAéÉüx", v), (std::vector<std::uint64_t>{3, 3, 4, 0, 5, 0}));
  EXPECT_EQ(lookup_vocab_ids(U"ab", {}), (std::vector<std::uint64_t>{0, 0}));
}

TEST(CtcAlign, LogSoftmaxPerFrame) {
  const auto got = log_softmax_frames({{0.0f, 0.0f}, {100.0f, 50.0f}, {-kInf, 2.0f}, {}});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FLOAT_EQ(got[0][0], -std::log(2.0f));
  EXPECT_FLOAT_EQ(got[0][1], -std::log(2.0f));
  // Large scores do not overflow.
  EXPECT_FLOAT_EQ(got[1][0], 0.0f);
  EXPECT_FLOAT_EQ(got[1][1], -50.0f);
  EXPECT_EQ(got[2][0], -kInf);
  EXPECT_FLOAT_EQ(got[2][1], 0.0f);
  EXPECT_TRUE(got[3].empty());
}

}  // namespace
}  // namespace quorle::alignment
