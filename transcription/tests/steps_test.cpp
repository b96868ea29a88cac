// The pure steps of a run: chunk joining, audio loading, timestamps, word regrouping and
// the choice of spans to recognise again.
#include <gtest/gtest.h>

#include <chrono>

#include "testing/fixtures.h"
#include "testing/fake_engine.h"
#include "transcription/audio_load.h"
#include "transcription/engine_run.h"
#include "transcription/missed_sentences.h"
#include "transcription/timestamp_correction.h"
#include "transcription/transcription_log.h"
#include "transcription/vad_chunking.h"

namespace quorle::transcription {
namespace {

using Spans = std::vector<Span>;

// Two rules meet here: spans join while the gap is under 2 s and the joined length stays within 25
// s, and a single span longer than that is cut into 25 s pieces with a shorter last one.
TEST(JoinSpans, GapsAndLimits) {
  struct Case {
    Spans in;
    Spans out;
  } cases[] = {
      {{{0, 1}, {3, 4}}, {{0, 1}, {3, 4}}},  // a gap of exactly 2 s separates
      {{{0, 1}, {2.9, 4}}, {{0, 4}}},
      {{{0, 10}, {11, 25}}, {{0, 25}}},  // exactly the limit joins
      {{{0, 10}, {11, 25.5}}, {{0, 10}, {11, 25.5}}},
      {{{3, 63}}, {{3, 28}, {28, 53}, {53, 63}}},
      {{{3, 28}}, {{3, 28}}},
      {{{0, 30}, {31, 33}}, {{0, 25}, {25, 30}, {31, 33}}},
      {{}, {}},
  };
  // In the {0, 30}, {31, 33} case the leftover piece {25, 30} stays apart from {31, 33}, although
  // the gap is 1 s and together they would last only 8 s: pieces of a cut span do not join what
  // follows.
  for (const auto& c : cases) EXPECT_EQ(join_spans_into_chunks(c.in, 25.0), c.out);
}

TEST(AudioLoad, ResamplesAndFailsWithReaderText) {
  testing::TempDir dir;
  // A quarter second of silence, half a second of tone and another quarter second make 1 s, hence
  // 16000 samples with the tone starting at sample 4000.
  testing::write_tone_bursts(dir / "t.wav", {400}, 0.5, 0.25);
  auto s = load_audio_16k(dir / "t.wav");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->size(), 16000u);
  // Sample 4000 is the sine's zero, so the one after it is checked: amplitude 16000 out of 32768,
  // within one 16-bit step.
  EXPECT_NEAR((*s)[4000 + 1], std::sin(2 * M_PI * 400 / 16000.0) * 16000 / 32768.0, 1.0 / 32768);
  EXPECT_FALSE(load_audio_16k(dir / "missing.wav").ok());

  // Each sample's value is its own index, so an output value shows which input position it was
  // read from: at 48000 Hz the step is 3, and output 10 reads input 30.
  std::vector<float> in(48000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  auto out = resample_linear_16k(in, 48000);
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_EQ(out[10], 30.0f);
  // The output length is rounded to the nearest whole number: 1 sample at 44100 Hz gives 0.36 and
  // so 0, 3 give 1.09 and so 1, and 100 at 22050 Hz give 72.56 and so 73.
  EXPECT_EQ(resample_linear_16k({1.0f}, 44100).size(), 0u);
  EXPECT_EQ(resample_linear_16k({1.0f, 2.0f, 3.0f}, 44100).size(), 1u);
  EXPECT_EQ(resample_linear_16k(std::vector<float>(100, 0.f), 22050).size(), 73u);
}

TEST(LogTime, Rfc3339Fractions) {
  using namespace std::chrono;
  system_clock::time_point t{seconds{1700000000}};
  EXPECT_EQ(rfc3339_utc(t), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(t + milliseconds{500}), "2023-11-14T22:13:20.500+00:00");
  EXPECT_EQ(rfc3339_utc(t + microseconds{1500}), "2023-11-14T22:13:20.001500+00:00");
  // The sum converts to the clock's own time point only where system_clock ticks in nanoseconds;
  // with a coarser clock this line would not compile.
  EXPECT_EQ(rfc3339_utc(t + nanoseconds{7}), "2023-11-14T22:13:20.000000007+00:00");
}

TEST(Progress, Values) {
  // The values fit 20 + 50 * i / n with the fraction cut off: 36.67 gives 36 and 53.33 gives 53.
  EXPECT_EQ((std::vector<unsigned>{recognition_progress(1, 3), recognition_progress(2, 3), recognition_progress(3, 3)}),
            (std::vector<unsigned>{36, 53, 70}));
  // Alignment carries on from the 70 where recognition ends and fits 70 + 25 * i / n, so 78.33
  // gives 78 and 86.67 gives 86. The bar never steps back between the two phases.
  EXPECT_EQ((std::vector<unsigned>{alignment_progress(1, 3), alignment_progress(2, 3), alignment_progress(3, 3)}),
            (std::vector<unsigned>{78, 86, 95}));
  EXPECT_EQ(alignment_progress(1, 1), 95u);
}

WordTimestamp W(const char* w, double s, double e) { return {w, s, e, std::nullopt}; }
// The times are read from words before it is moved away. An empty list still gives a segment whose
// words are present but empty, which the last check of MergesAsciiPieces needs.
Segment Seg(std::vector<WordTimestamp> words, std::string text = "x") {
  Segment s;
  s.text = std::move(text);
  s.start = words.empty() ? 0 : words.front().start;
  s.end = words.empty() ? 0 : words.back().end;
  s.words = std::move(words);
  return s;
}

TEST(TimestampCorrection, RegroupsWordsOnSpans) {
  // One segment across two spans becomes two; a word near a span edge still joins it;
  // a word far from every span is dropped; a span without words yields nothing.
  std::vector<Segment> in = {Seg({W("你", 0.9, 1.1), W("好", 1.2, 1.5), W("吗", 2.6, 2.9), W("远", 20, 20.2)})};
  // "你" has its midpoint at 1.0 and overlaps the first span by 0.1 s, so it lands there. "远" has
  // its midpoint at 20.1, 11.1 s past the end of the last span and beyond the 1.5 s reach.
  auto out = correct_timestamps_by_vad(in, {{1.0, 2.0}, {2.5, 3.0}, {8, 9}}, "zh");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "你好");
  EXPECT_EQ(out[0].start, 1.0);
  EXPECT_EQ((*out[0].words)[0].start, 1.0);  // clamped into the span
  EXPECT_EQ(out[1].text, "吗");
  // The segment takes the span's end, 3.0, not the end of its last word, 2.9.
  EXPECT_EQ(out[1].end, 3.0);

  // No words anywhere: unchanged.
  Segment plain;
  plain.text = "abc";
  EXPECT_EQ(correct_timestamps_by_vad({plain}, {{0, 1}}, "zh"), std::vector<Segment>{plain});
  // A span of no length is not usable, and with no usable span the input comes back untouched.
  EXPECT_EQ(correct_timestamps_by_vad(in, {{2, 2}}, "zh"), in);
}

TEST(TimestampCorrection, TextFromWordsSpacesByLanguage) {
  const std::vector<WordTimestamp> english = {W(" hello", 0, 0.4), W("  ", 0.4, 0.5), W("world ", 0.5, 0.9),
                                              W("one", 1.0, 1.2)};
  const std::vector<WordTimestamp> mixed = {W("你好", 0, 0.4), W("GPU", 0.5, 0.8), W("世界", 0.9, 1.2)};
  struct Case {
    const char* language;
    // A reference, so the word lists above must outlive the cases.
    const std::vector<WordTimestamp>& words;
    const char* text;
  } cases[] = {
      {"en", english, "hello world one"}, {"en-US", english, "hello world one"}, {"de", english, "hello world one"},
      {"zh", english, "helloworldone"},   {"ja", english, "helloworldone"},      {"ko", english, "helloworldone"},
      {"th", english, "helloworldone"},   {"", english, "helloworldone"},        {"zh", mixed, "你好GPU世界"},
      {"en", mixed, "你好 GPU 世界"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_from_words(c.words, c.language), c.text) << c.language;
  // Regrouping an English run keeps its words apart.
  auto out = correct_timestamps_by_vad({Seg(english)}, {{0, 2}}, "en");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "hello world one");
}

TEST(TimestampCorrection, MergesAsciiPieces) {
  // "G", "P" and "U" follow each other by 0.05 s and fold. "iPhone" and "15" touch but mix letters
  // with digits, so they stay apart. "X" comes 0.2 s after "20", over the 0.15 s limit.
  auto out = merge_ascii_word_pieces({Seg({W("G", 0, 0.1), W("P", 0.15, 0.2), W("U", 0.25, 0.3), W("は", 0.3, 0.4),
                                           W("iPhone", 0.4, 0.6), W("15", 0.6, 0.7), W("の", 0.7, 0.8),
                                           W("2", 0.8, 0.9), W("0", 0.95, 1.0), W("X", 1.2, 1.3)})});
  std::vector<std::string> words;
  for (const auto& w : *out[0].words) words.push_back(w.word);
  EXPECT_EQ(words, (std::vector<std::string>{"GPU", "は", "iPhone", "15", "の", "20", "X"}));
  // An empty word list comes back as absent, and the placeholder text "x" is replaced by the text
  // of no words.
  auto empty = merge_ascii_word_pieces({Seg({})});
  EXPECT_FALSE(empty[0].words.has_value());
  EXPECT_EQ(empty[0].text, "");
}

TEST(MissedSentences, WhichSpansAreMissed) {
  auto seg = [](double s, double e, const char* t) {
    Segment x;
    x.start = s;
    x.end = e;
    x.text = t;
    return x;
  };
  // 0.7 s is too short; a short segment ending at a span's start covers it; a 1 s segment
  // ending where a 1 s span starts does not; blank text covers nothing.
  EXPECT_EQ(collect_missed_spans({{0, 0.7}, {1, 1.75}}, {}), (Spans{{1, 1.75}}));
  // This segment and the one in the next check both only touch the span at 5.0; their lengths, 0.3
  // s against 1 s, make the difference.
  EXPECT_TRUE(collect_missed_spans({{5, 6}}, {seg(4.7, 5.0, "a")}).empty());
  EXPECT_EQ(collect_missed_spans({{5, 6}}, {seg(4, 5, "a")}), (Spans{{5, 6}}));
  EXPECT_EQ(collect_missed_spans({{5, 6}}, {seg(5, 6, "  ")}), (Spans{{5, 6}}));
}

}  // namespace
}  // namespace quorle::transcription
