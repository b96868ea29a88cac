// Token times, wrapping of long segments, the result getters with and without the
// voice-activity time table, and the timestamp text.

#include <gtest/gtest.h>

#include "engine/families/whisper/tests/whisper_fixture.h"

namespace {

using namespace whisper_fixture;

// Each test places hand-made segments straight into the state of a loaded model and calls the
// timing code on them, so no encoder or decoder run is involved. Times count in units of 10 ms.
class WhisperTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = open_model(dir_, qt::whisper_hand_model());
    ASSERT_NE(ctx_, nullptr);
    st_ = ctx_->state;
    st_->segments.clear();
    // 32000 samples are 2 s at 16 kHz, more than the segments of up to 100 units that the timing
    // tests use.
    st_->energy.assign(32000, 0.5f);  // flat signal: the edges stay where the split put them
  }
  // st_ belongs to the context and is not freed on its own.
  void TearDown() override { whisper_context_free(ctx_); }

  whisper_token_id id(const char* text) const { return ctx_->vocab.token_to_id.at(text); }
  // A time of -1 means not set yet. The token's own id also serves as its timestamp id, so an
  // ordinary text token carries no time to anchor on.
  static whisper_token_record rec(whisper_token_id id, int64_t t0 = -1, int64_t t1 = -1) {
    whisper_token_record r;
    r.id = r.timestamp_id = id;
    r.t0 = t0;
    r.t1 = t1;
    return r;
  }
  // The returned reference holds only until the next add, because growing the vector may move the
  // segments.
  whisper_text_segment& add(int64_t t0, int64_t t1, std::vector<whisper_token_record> tokens) {
    whisper_text_segment s;
    s.t0 = t0;
    s.t1 = t1;
    s.tokens = std::move(tokens);
    st_->segments.push_back(s);
    return st_->segments.back();
  }

  qt::TempDir dir_;
  whisper_context* ctx_ = nullptr;
  whisper_state* st_ = nullptr;
};

TEST_F(WhisperTimes, OneTokenSpansItsSegment) {
  // With nothing to split, the token takes both ends of the segment, including a start other than
  // 0.
  add(30, 80, {rec(qt::kHelloId)});
  whisper_exp_compute_token_level_timestamps(*ctx_, *st_, 0, 0.01f, 0.01f);
  EXPECT_EQ(st_->segments[0].tokens[0].t0, 30);
  EXPECT_EQ(st_->segments[0].tokens[0].t1, 80);
}

TEST_F(WhisperTimes, UnanchoredTokensSplitByVoiceLength) {
  const auto& v = ctx_->vocab;
  add(0, 100, {rec(v.beg), rec(qt::kHelloId), rec(id(".")), rec(v.eot)});
  whisper_exp_compute_token_level_timestamps(*ctx_, *st_, 0, 0.01f, 0.01f);
  const auto& t = st_->segments[0].tokens;
  // " hello" weighs 5.01 and "." 3: 100 * 5.01 / 8.01 = 62
  EXPECT_EQ(t[1].t0, 0);
  EXPECT_EQ(t[1].t1, 62);
  EXPECT_EQ(t[2].t0, 62);
  EXPECT_EQ(t[2].t1, 100);
  EXPECT_FLOAT_EQ(t[1].voice_length, 5.01f);
  // Ends must not run backwards, even across the special tokens around the text.
  for (size_t j = 1; j < t.size(); ++j) EXPECT_LE(t[j - 1].t1, t[j].t1) << j;
  EXPECT_EQ(st_->ts_window_start, 0);
  EXPECT_EQ(st_->ts_last_time, 100);
}

TEST_F(WhisperTimes, EdgesMoveToWhereTheSignalRises) {
  // silence for the first 0.3 s, then a steady signal
  std::fill(st_->energy.begin(), st_->energy.begin() + 4800, 0.0f);
  // The 4800 silent samples are 0.3 s, or 30 units, which is where the first word has to start.
  const auto& v = ctx_->vocab;
  add(0, 100, {rec(v.beg), rec(qt::kHelloId), rec(id(".")), rec(v.eot)});
  whisper_exp_compute_token_level_timestamps(*ctx_, *st_, 0, 0.01f, 0.01f);
  const auto& t = st_->segments[0].tokens;
  // " hello" split at 0..62 starts where the signal does; its end and "."'s start, both
  // inside the signal, stay where the neighbour's edge holds them
  EXPECT_EQ(std::make_pair(t[1].t0, t[1].t1), std::make_pair(int64_t{30}, int64_t{62}));
  EXPECT_EQ(std::make_pair(t[2].t0, t[2].t1), std::make_pair(int64_t{62}, int64_t{100}));
  for (size_t j = 1; j < t.size(); ++j) {
    EXPECT_LE(t[j - 1].t1, t[j].t0) << j;
    EXPECT_LE(t[j].t0, t[j].t1) << j;
  }
}

TEST_F(WhisperTimes, NoSignalLeavesTimesAlone) {
  // Without signal data the function logs and returns before it writes a time, so the tokens keep
  // their -1.
  st_->energy.clear();
  LogCapture log;
  add(0, 100, {rec(qt::kHelloId), rec(qt::kWorldId)});
  whisper_exp_compute_token_level_timestamps(*ctx_, *st_, 0, 0.01f, 0.01f);
  EXPECT_TRUE(log.has("whisper_exp_compute_token_level_timestamps: no signal data available"));
  EXPECT_EQ(st_->segments[0].tokens[0].t0, -1);
}

TEST_F(WhisperTimes, LongSegmentsWrapAtTokenTimes) {
  std::vector<whisper_token_record> letters;
  // Letter i spans 4 * i to 4 * i + 4, so the 25 letters fill 0 to 100 exactly. At 10 characters a
  // piece, the first cut falls after "j" at 40, the second after "t" at 80, and five letters
  // remain.
  for (int i = 0; i < 25; ++i) letters.push_back(rec(id(std::string(1, char('a' + i)).c_str()), 4 * i, 4 * i + 4));
  struct Case {
    bool on_word;
    std::vector<std::pair<int64_t, int64_t>> times;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {false, {{0, 40}, {40, 80}, {80, 100}}, {"abcdefghij", "klmnopqrst", "uvwxy"}},
      {true, {{0, 100}}, {"abcdefghijklmnopqrstuvwxy"}},  // no token starts with a space
  };
  for (const auto& c : cases) {
    // Splitting replaces the segment with its pieces, so each case starts again from the whole
    // one.
    st_->segments.clear();
    add(0, 100, letters);
    const int n = whisper_split_long_segment(*ctx_, *st_, 10, c.on_word);
    ASSERT_EQ(n, static_cast<int>(c.times.size()));
    ASSERT_EQ(st_->segments.size(), c.times.size());
    for (size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_EQ(std::make_pair(st_->segments[i].t0, st_->segments[i].t1), c.times[i]) << i;
      EXPECT_EQ(st_->segments[i].text, c.texts[i]) << i;
    }
  }
}

TEST_F(WhisperTimes, GettersMapThroughTheVoiceActivityTable) {
  add(50, 52, {rec(qt::kHelloId)});
  add(100, 200, {rec(qt::kWorldId)});
  st_->segments[0].alternatives = {{{qt::kWorldId, 0.25f}}};
  EXPECT_EQ(whisper_result_segment_t0(ctx_, 0), 50);
  EXPECT_EQ(whisper_result_segment_t1(ctx_, 0), 52);

  st_->vad = std::make_unique<whisper_vad_state>();
  // The table pairs times in the speech-only audio with times in the original, here a steady shift
  // of 1000: 100 becomes 1100 and 200 becomes 1200.
  st_->vad->table = {{0, 1000}, {300, 1300}};
  st_->vad->mapping_active = true;
  EXPECT_EQ(whisper_result_segment_t0(ctx_, 1), 1100);
  EXPECT_EQ(whisper_result_segment_t1(ctx_, 1), 1200);
  // 50 and 52 map to 1050 and 1052, only 2 units apart, so the end is moved to 1050 + 10.
  EXPECT_EQ(whisper_result_segment_t1(ctx_, 0), 1060);  // 100 ms at least

  EXPECT_EQ(whisper_result_token_n_alts(ctx_, 0, 0), 1);
  EXPECT_EQ(whisper_result_token_alt_id(ctx_, 0, 0, 0), qt::kWorldId);
  EXPECT_FLOAT_EQ(whisper_result_token_alt_p(ctx_, 0, 0, 0), 0.25f);
  // The triples are segment, token and alternative. The last one names a real segment and token
  // that has no alternatives stored; like the bad indexes, it must give 0.
  const int out_of_range[][3] = {{0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {2, 0, 0}, {-1, 0, 0}, {1, 0, 0}};
  for (const auto& i : out_of_range) {
    EXPECT_EQ(whisper_result_token_alt_id(ctx_, i[0], i[1], i[2]), 0) << i[0] << i[1] << i[2];
    EXPECT_EQ(whisper_result_token_alt_p(ctx_, i[0], i[1], i[2]), 0.0f);
  }
}

TEST(WhisperTimestampText, Formats) {
  // 6123 units are 61.23 s, one minute and 1.230 s; the last digit is 0 because a unit is 10 ms.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00:00:00.000"}, {360000, "01:00:00.000"}, {6123, "00:01:01.230"}};
  for (const auto& [t, text] : cases) EXPECT_EQ(whisper_format_timestamp(t), text);
}

}  // namespace
