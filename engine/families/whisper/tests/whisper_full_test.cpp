// Full transcription on the hand-set model (windows, fall-back, beam search, short input,
// refused options), the session interface on it, and the logit filters, draws and scores
// of a token step.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/families/whisper/tests/whisper_fixture.h"
#include "engine/sonus.h"

namespace {

using namespace whisper_fixture;
// The logit of a token that has been ruled out; softmax turns it into a probability of exactly 0.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Every test gets its own scratch folder, model file and open context, so results and state never
// carry over from one test to another. Within a test the context is shared by all runs.
class WhisperFull : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = open_model(dir_, qt::whisper_hand_model());
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { whisper_context_free(ctx_); }

  static std::vector<float> tone(int n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    return v;
  }
  // The temperature step keeps its default here, so a test that wants a single attempt per window
  // has to set it to 0 itself.
  whisper_full_options options(int strategy = WHISPER_STRATEGY_GREEDY) const {
    whisper_full_options p = whisper_full_options_default(strategy);
    p.n_threads = 2;
    p.log_progress = false;
    return p;
  }
  // Text and start and end times in centiseconds, gathered so that one comparison covers the
  // count, the order and the times.
  std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> segments() const {
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> out;
    for (int i = 0; i < whisper_result_n_segments(ctx_); ++i)
      out.push_back({whisper_result_segment_text(ctx_, i),
                     {whisper_result_segment_t0(ctx_, i), whisper_result_segment_t1(ctx_, i)}});
    return out;
  }

  qt::TempDir dir_;
  whisper_context* ctx_ = nullptr;
};

using Segments = std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>>;

TEST_F(WhisperFull, TwoSecondsGiveOneSegmentEveryRun) {
  const auto pcm = tone(32000);
  // The second run on the same context must replace the first result: segments added to the old
  // ones would show up as two.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(whisper_full(ctx_, options(), pcm.data(), static_cast<int>(pcm.size())), 0);
    EXPECT_EQ(segments(), (Segments{{" hello world", {0, 100}}})) << "run " << run;
    // The four tokens are a timestamp, the two words and a closing timestamp, which puts " hello"
    // at index 1.
    ASSERT_EQ(whisper_result_n_tokens(ctx_, 0), 4);
    EXPECT_EQ(whisper_result_token_data(ctx_, 0, 1).id, qt::kHelloId);
    EXPECT_EQ(std::string(whisper_result_token_text(ctx_, 0, 2)), " world");
  }
}

TEST_F(WhisperFull, LongInputWalksThreeWindows) {
  std::vector<int> progress;
  whisper_full_options p = options();
  p.temperature_step = 0.0f;
  // The hook is a plain function pointer, so the lambda can't capture; the vector reaches it
  // through the data pointer and has to outlive the run.
  p.progress_hook = [](whisper_context*, whisper_state*, int32_t percent, void* data) {
    static_cast<std::vector<int>*>(data)->push_back(percent);
  };
  p.progress_hook_data = &progress;
  // 65 s make windows at 0, 30 and 60 s. Each gives the same segment shifted by its start, so the
  // second runs from 3000 to 3100.
  const auto pcm = tone(65 * 16000);
  ASSERT_EQ(whisper_full(ctx_, p, pcm.data(), static_cast<int>(pcm.size())), 0);
  // seeks 0, 3000 and 6000 of 6500 centiseconds, then the end
  EXPECT_EQ(progress, (std::vector<int>{0, 46, 92, 100}));
  EXPECT_EQ(segments(),
            (Segments{{" hello world", {0, 100}}, {" hello world", {3000, 3100}}, {" hello world", {6000, 6100}}}));
}

// Too little audio counts as success with nothing transcribed and returns 0, while options that
// can't be met return a negative code of their own. Both kinds log a line and leave no segments.
TEST_F(WhisperFull, RefusedInputAndOptions) {
  struct Case {
    const char* name;
    int n_samples;
    void (*edit)(whisper_full_options&);
    int rc;
    const char* line;
  };
  // The lengths in the messages are 10 ms under the plain sample count: 800 samples at 16 kHz last
  // 50 ms and are reported as 40, and 1 s started at 900 ms is reported as 90.
  const Case cases[] = {
      {"short input", 800, [](whisper_full_options&) {}, 0,
       "whisper_full_with_state: input is too short - 40 ms < 100 ms. consider padding the input audio with silence"},
      {"nine decoders", 16000, [](whisper_full_options& p) { p.sampling_decoders = 9; }, -4,
       "too many decoders requested (9), max = 8"},
      {"audio context", 16000, [](whisper_full_options& p) { p.audio_ctx = 9; }, -5,
       "audio_ctx is larger than the maximum allowed (9 > 8)"},
      {"decode range", 16000, [](whisper_full_options& p) { p.start_offset_ms = 900; }, 0,
       "input is too short - 90 ms"},
      {"prompt id outside the vocabulary", 16000,
       [](whisper_full_options& p) {
         // Static because the options keep only a pointer, which is read after this lambda has
         // returned.
         static const whisper_token_id ids[] = {qt::kHelloId, 60000};
         p.prompt_token_ids = ids;
         p.prompt_token_count = 2;
       },
       -8, "whisper_decode_run: token 60000 at position 2 is outside the vocabulary of 51865"},
  };
  for (const auto& c : cases) {
    // A new capture per case, so a line logged by an earlier case can't satisfy this one.
    LogCapture log;
    whisper_full_options p = options();
    c.edit(p);
    const auto pcm = tone(c.n_samples);
    EXPECT_EQ(whisper_full(ctx_, p, pcm.data(), c.n_samples), c.rc) << c.name;
    EXPECT_TRUE(log.has(c.line)) << c.name << ": " << log.text();
    EXPECT_EQ(whisper_result_n_segments(ctx_), 0) << c.name;
  }
}

// Counts the first-step calls of decoder 0, one per temperature tried, and spoils the
// first `bad` attempts with a flat distribution.
struct FallbackProbe {
  int attempts = 0;
  int bad = 0;
  // Set by the test, as the hook is given the logits without their length.
  int n_vocab = 0;
  static void hook(whisper_context*, whisper_state*, const whisper_token_record*, int32_t n, float* logits, void* d) {
    auto& self = *static_cast<FallbackProbe*>(d);
    // n is the number of tokens decoded so far, so 0 marks the start of an attempt. Counting comes
    // before the comparison: with bad = 1, every step of attempt 1 is flattened and attempt 2 is
    // left as it was.
    if (n == 0) ++self.attempts;
    if (self.attempts <= self.bad)
      for (int i = 0; i < self.n_vocab; ++i)
        if (logits[i] != kNegInf) logits[i] = 0.0f;
  }
};

TEST_F(WhisperFull, TemperatureFallbackTriesTheNextTemperatureOnlyAfterABadWindow) {
  // 1.05 s: the timestamp after " world" reaches the end, so a good window completes
  const auto pcm = tone(16800);
  struct Case {
    int bad;
    int attempts;
  };
  // No bad attempt needs one try and one bad attempt needs two. With all six spoiled the
  // temperatures run out, and the run still returns 0.
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{6, 6}}) {
    FallbackProbe probe;
    probe.bad = c.bad;
    probe.n_vocab = whisper_n_vocab(ctx_);
    whisper_full_options p = options();
    p.logits_hook = FallbackProbe::hook;
    p.logits_hook_data = &probe;
    ASSERT_EQ(whisper_full(ctx_, p, pcm.data(), static_cast<int>(pcm.size())), 0);
    EXPECT_EQ(probe.attempts, c.attempts) << "bad " << c.bad;
    // After six flat attempts the logits favour no word, so the text is left unchecked.
    if (c.bad < 6) {
      EXPECT_EQ(segments(), (Segments{{" hello world", {0, 100}}})) << "bad " << c.bad;
    }
  }
}

// After BEG, " hello" and " world" are made equally likely: the beams follow both.
struct BeamProbe {
  int second_step_calls = 0;
  static void hook(whisper_context*, whisper_state*, const whisper_token_record*, int32_t n, float* logits, void* d) {
    // One token so far means that only the opening timestamp is in place and the first word is
    // being chosen.
    if (n != 1) return;
    ++static_cast<BeamProbe*>(d)->second_step_calls;
    // The lower of the two is raised to the higher, so neither word wins at this step and the
    // choice falls to the score of the whole sequence.
    logits[qt::kHelloId] = logits[qt::kWorldId] = std::max(logits[qt::kHelloId], logits[qt::kWorldId]);
  }
};

TEST_F(WhisperFull, BeamSearchRunsItsBeamsAndKeepsTheBestScore) {
  const auto pcm = tone(16800);
  BeamProbe probe;
  whisper_full_options p = options(WHISPER_STRATEGY_BEAM_SEARCH);
  p.beam_width = 4;
  p.logits_hook = BeamProbe::hook;
  p.logits_hook_data = &probe;
  ASSERT_EQ(whisper_full(ctx_, p, pcm.data(), static_cast<int>(pcm.size())), 0);
  // One call for each of the four beams; a second attempt at another temperature would add to the
  // count.
  EXPECT_EQ(probe.second_step_calls, 4);
  // " hello world" (4 tokens) outscores " world" (3 tokens) per token
  EXPECT_EQ(segments(), (Segments{{" hello world", {0, 100}}}));

  // The limit of 8 holds for beams as for sampling decoders, with the same code.
  p.beam_width = 9;
  EXPECT_EQ(whisper_full(ctx_, p, pcm.data(), static_cast<int>(pcm.size())), -4);
}

TEST(WhisperSession, TranscribesThroughTheSessionInterface) {
  qt::TempDir dir;
  const std::string path = (dir / "hand.bin").string();
  ASSERT_TRUE(qt::write_whisper_file(path, qt::whisper_hand_model()).ok());
  sonus_session* s = sonus_session_open(path.c_str(), "whisper", 2);
  ASSERT_NE(s, nullptr);
  std::vector<float> pcm(32000);
  // The same wave as the fixture's tone(), which a plain TEST can't reach.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  sonus_result* r = sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size()));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(sonus_result_n_segments(r), 1);
  EXPECT_STREQ(sonus_result_segment_text(r, 0), " hello world");
  EXPECT_EQ(sonus_result_segment_t0(r, 0), 0);
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
  // Only the two words are reported here, although the same segment holds four tokens with its
  // timestamps.
  ASSERT_EQ(sonus_result_n_tokens(r, 0), 2);
  EXPECT_STREQ(sonus_result_token_text(r, 0, 0), "hello");  // words lose their lead space
  EXPECT_STREQ(sonus_result_token_text(r, 0, 1), "world");
  for (int j = 0; j < 2; ++j) {
    EXPECT_LE(sonus_result_token_t0(r, 0, j), sonus_result_token_t1(r, 0, j));
    EXPECT_GT(sonus_result_token_p(r, 0, j), 0.9f);
  }
  sonus_result_free(r);
  sonus_session_close(s);
}

// The filters of one token step on a flat row.
TEST_F(WhisperFull, LogitFiltersFollowTheTokensSoFar) {
  whisper_state& st = *ctx_->state;
  const auto& v = ctx_->vocab;
  const int n = v.n_vocab;
  // The row is written straight into the state, so no model run is needed. The cases share it, and
  // what differs between them comes from the tokens already in the sequence.
  st.logits.assign(static_cast<size_t>(n), 0.0f);
  // e^10 is about 22000, against a weight of 1 for each timestamp at logit 0.
  st.logits[v.eot] = 10.0f;  // outweighs the timestamps together
  auto token = [&](whisper_token_id id) {
    whisper_token_record r;
    r.id = id;
    return r;
  };
  const whisper_token_id space = v.token_to_id.at(" ");
  struct Case {
    const char* name;
    std::vector<whisper_token_id> tokens;
    std::vector<whisper_token_id> allowed, forbidden;
  };
  // At the start, a blank, the end token and any timestamp but the first are barred. A single
  // timestamp after text must be followed by another timestamp or the end, and a pair of them by
  // text or the end.
  const Case cases[] = {
      {"first token", {}, {qt::kHelloId, v.beg}, {v.eot, space, v.beg + 1, v.not_, v.sot + 1}},
      {"timestamp after text", {v.beg, qt::kHelloId, v.beg + 5}, {v.eot, v.beg + 7}, {qt::kHelloId, space}},
      {"two timestamps", {v.beg, qt::kHelloId, v.beg + 5, v.beg + 5}, {qt::kHelloId, v.eot}, {v.beg, v.beg + 9}},
  };
  whisper_full_options p = options();
  for (const auto& c : cases) {
    whisper_run_decoder d;
    for (auto id : c.tokens) d.sequence.tokens.push_back(token(id));
    whisper_filter_logits(*ctx_, st, d, p, 0.0f);
    for (auto id : c.allowed) EXPECT_GT(d.probs[id], 0.0f) << c.name << " id " << id;
    // Exactly 0 is expected, not merely a small value, because a barred token must be impossible
    // to draw.
    for (auto id : c.forbidden) EXPECT_EQ(d.probs[id], 0.0f) << c.name << " id " << id;
  }

  // timestamps with more mass than the best text token force a timestamp
  whisper_run_decoder d;
  d.sequence.tokens = {token(v.beg), token(qt::kHelloId)};
  // " hello" weighs e^5, about 148, and a timestamp only e^1, about 2.7, so the word beats any
  // single timestamp. From 55 timestamps on, their sum is larger, and only the rule on their joint
  // mass makes the pick a timestamp.
  st.logits[qt::kHelloId] = 5.0f;
  // The end token goes back to 0, as its earlier 10 would outweigh the timestamps and keep the
  // rule from applying.
  st.logits[v.eot] = 0.0f;
  for (int i = v.beg; i < n; ++i) st.logits[i] = 1.0f;
  whisper_filter_logits(*ctx_, st, d, p, 0.0f);
  EXPECT_GE(whisper_pick_token(*ctx_, d, true, 0, nullptr).id, v.beg);
}

TEST(WhisperSampling, RunnerUpsAreSortedAndSkipTheChosenAndTheImpossible) {
  const std::vector<float> probs = {0.1f, 0.0f, 0.3f, 0.2f, 0.3f, 0.1f};
  std::vector<whisper_token_alternative> out;
  // Id 3 is the chosen one and is left out despite its 0.2. Id 5 ties with id 0 at 0.1 but falls
  // outside the limit of three.
  whisper_top_alternatives(probs.data(), 6, 3, 3, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, 2);  // equal probabilities keep id order
  EXPECT_EQ(out[1].id, 4);
  EXPECT_EQ(out[2].id, 0);
  // The list still holds three entries from the call before, so it must be cleared even when
  // nothing qualifies.
  whisper_top_alternatives(std::vector<float>{0.0f, 1.0f, 0.0f}.data(), 3, 1, 3, out);
  EXPECT_TRUE(out.empty());
}

TEST(WhisperSampling, SequenceScoreAndEntropy) {
  whisper_full_options p = whisper_full_options_default(WHISPER_STRATEGY_GREEDY);
  whisper_token_sequence s;
  for (int i = 0; i < 40; ++i) {
    whisper_token_record r;
    r.id = i % 2;
    r.log_p = -0.5f;
    s.tokens.push_back(r);
  }
  // The score covers result_length tokens, which has to be set along with the tokens: 40 times
  // -0.5 gives a sum of -20 and a mean of -0.5.
  s.result_length = 40;
  whisper_score_sequence(p, s);
  EXPECT_DOUBLE_EQ(s.logprob_mean, -0.5);
  EXPECT_DOUBLE_EQ(s.score, -0.5);
  // Each id fills 16 of the 32 places, so both have probability 0.5 and the entropy is ln 2.
  EXPECT_NEAR(s.entropy, std::log(2.0), 1e-12);  // two ids over the last 32
  p.length_score_exponent = 1.0f;
  whisper_score_sequence(p, s);
  // With an exponent the sum is divided by ((5 + 40) / 6) = 7.5 raised to it, not by the length:
  // -20 / 7.5 is about -2.67.
  EXPECT_NEAR(s.score, -20.0 / (45.0 / 6.0), 1e-9);
}

}  // namespace
