// Token times from the alignment heads: the warping path and the median filter on small
// hand-worked inputs, the alignment of given segments on a seeded random model, and full
// runs of the hand-set model with the alignment on, down to windows too short for the filter.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/families/whisper/tests/whisper_fixture.h"

namespace {

using namespace whisper_fixture;
using Path = std::vector<std::pair<int32_t, int32_t>>;

TEST(WhisperDtw, BacktraceFollowsTheCheapestPath) {
  struct Case {
    const char* name;
    int rows, cols;
    std::vector<float> x;  // rows along the first extent: x[row + col * rows]
    Path path;
  };
  const Case cases[] = {
      {"diagonal", 2, 2, {0, 1, 1, 0}, {{0, 0}, {1, 1}}},
      // at (2, 2) the diagonal and the upper cell tie, so the step comes from the left
      {"tie goes left", 2, 3, {0, 5, 0, 5, 5, 0}, {{0, 0}, {0, 1}, {1, 2}}},
      {"one row", 1, 3, {1, 2, 3}, {{0, 0}, {0, 1}, {0, 2}}},
      {"one column", 3, 1, {1, 2, 3}, {{0, 0}, {1, 0}, {2, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whisper_dtw_backtrace(c.x.data(), c.rows, c.cols, sizeof(float), sizeof(float) * c.rows), c.path)
        << c.name;
  }
  // a strided view: every other element of a wider buffer
  const std::vector<float> wide = {0, 9, 1, 9, 1, 9, 0, 9};
  EXPECT_EQ(whisper_dtw_backtrace(wide.data(), 2, 2, 2 * sizeof(float), 4 * sizeof(float)), (Path{{0, 0}, {1, 1}}));
}

TEST(WhisperDtw, MedianFilterReflectsAtTheEnds) {
  struct Case {
    int width;
    std::vector<float> out;
  };
  // input along the third extent: 5 1 4 2 3 6; index -1 reads index 1, index 6 reads index 4
  const Case cases[] = {{3, {1, 4, 2, 3, 3, 3}}, {5, {4, 2, 3, 3, 3, 3}}};
  ggml_init_params ip = {1 << 16, nullptr, false};
  ggml_context* c = ggml_init(ip);
  // two rows along the first extent: the second is the first doubled
  ggml_tensor* a = ggml_new_tensor_3d(c, GGML_TYPE_F32, 2, 1, 6);
  ggml_tensor* dst = ggml_dup_tensor(c, a);
  const float in[] = {5, 1, 4, 2, 3, 6};
  auto* ad = static_cast<float*>(a->data);
  for (int k = 0; k < 6; ++k) {
    ad[2 * k] = in[k];
    ad[2 * k + 1] = 2 * in[k];
  }
  for (const auto& cs : cases) {
    int width = cs.width;
    whisper_median_filter(dst, a, 0, 1, &width);
    const auto* d = static_cast<const float*>(dst->data);
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(d[2 * k], cs.out[k]) << "width " << cs.width << " k " << k;
      EXPECT_EQ(d[2 * k + 1], 2 * cs.out[k]) << "width " << cs.width << " k " << k;
    }
  }
  ggml_free(c);
}

whisper_context* open_with_dtw(const std::string& path) {
  whisper_context_options o = cpu_options(false);
  o.dtw_token_timestamps = true;
  o.dtw_aheads_preset = DTW_AHEADS_N_TOP_MOST;
  o.dtw_n_top = 1;
  return whisper_open_from_file(path.c_str(), o);
}

std::vector<float> tone(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = 0.1f * std::sin(0.05f * static_cast<float>(i)) * (1.0f + (i / 4000) % 3);
  return v;
}

// Text-token times of segments [first, first + count) in order, and whether timestamp
// tokens were left alone.
std::vector<int64_t> text_times(const whisper_context* ctx, size_t first = 0, size_t count = SIZE_MAX) {
  std::vector<int64_t> out;
  const auto& segs = ctx->state->segments;
  for (size_t s = first; s < segs.size() && s - first < count; ++s)
    for (const auto& t : segs[s].tokens) {
      if (t.id < ctx->vocab.eot) {
        out.push_back(t.dtw_time);
      } else {
        EXPECT_EQ(t.dtw_time, -1) << "token " << t.id;
      }
    }
  return out;
}

void expect_in_window(const std::vector<int64_t>& times, int64_t seek, int n_frames, const std::string& what) {
  ASSERT_FALSE(times.empty()) << what;
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_GE(times[i], seek) << what << " token " << i;
    EXPECT_LE(times[i], seek + n_frames) << what << " token " << i;
    if (i > 0) {
      EXPECT_LE(times[i - 1], times[i]) << what << " token " << i;
    }
  }
}

TEST(WhisperDtw, AlignsTheTextTokensOfGivenSegments) {
  qt::TempDir dir;
  const std::string path = (dir / "random.bin").string();
  qt::WhisperShape shape;  // 12 audio positions, a text context of 16
  ASSERT_TRUE(qt::write_whisper_file(path, qt::whisper_random_model(shape, 7)).ok());
  whisper_context* ctx = open_with_dtw(path);
  ASSERT_NE(ctx, nullptr);
  whisper_state& st = *ctx->state;
  const auto pcm = tone(8000);
  ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, &st, pcm.data(), 8000, 1), 0);
  ASSERT_EQ(whisper_encode_with_state(ctx, &st, 0, 1), 0);
  whisper_full_options p = whisper_full_options_default(WHISPER_STRATEGY_GREEDY);

  auto segment = [&](std::vector<whisper_token_id> ids) {
    whisper_text_segment s;
    for (auto id : ids) {
      whisper_token_record r;
      r.id = id;
      s.tokens.push_back(r);
    }
    return s;
  };
  const auto& v = ctx->vocab;
  // two segments, timestamps around the text, the first segment ends on two timestamps
  st.segments = {segment({v.beg, 1, 2, 3, v.beg + 5, v.beg + 5}), segment({4, 5, qt::kHelloId, v.beg + 9})};
  whisper_dtw_token_times(*ctx, st, p, 0, 2, 500, 24, 7, 1);
  const auto times = text_times(ctx);
  EXPECT_EQ(times.size(), 6u);
  expect_in_window(times, 500, 24, "random model");

  // only the segments asked for are aligned
  for (auto& s : st.segments)
    for (auto& t : s.tokens) t.dtw_time = -1;
  whisper_dtw_token_times(*ctx, st, p, 1, 1, 500, 24, 7, 1);
  EXPECT_EQ(text_times(ctx, 0, 1), (std::vector<int64_t>{-1, -1, -1}));
  expect_in_window(text_times(ctx, 1), 500, 24, "second segment");

  // more text than one decoder pass takes is left without times, and said so
  LogCapture log;
  st.segments = {segment(std::vector<whisper_token_id>(14, 1))};
  whisper_dtw_token_times(*ctx, st, p, 0, 1, 0, 24, 7, 1);
  EXPECT_TRUE(log.has("whisper_dtw_token_times: 18 tokens do not fit the text context of 16")) << log.text();
  EXPECT_EQ(text_times(ctx), std::vector<int64_t>(14, -1));

  // so is a window whose weights do not fit the work context
  st.segments = {segment({1, 2})};
  ctx->params.dtw_work_bytes = 4096;
  whisper_dtw_token_times(*ctx, st, p, 0, 1, 0, 24, 7, 1);
  EXPECT_TRUE(log.has("more than the work context's 4096")) << log.text();
  EXPECT_EQ(text_times(ctx), (std::vector<int64_t>{-1, -1}));
  whisper_context_free(ctx);
}

TEST(WhisperDtw, FullRunsSetNonDecreasingTimesDownToTheShortestWindow) {
  qt::TempDir dir;
  const std::string path = (dir / "hand.bin").string();
  ASSERT_TRUE(qt::write_whisper_file(path, qt::whisper_hand_model()).ok());
  whisper_context* ctx = open_with_dtw(path);
  ASSERT_NE(ctx, nullptr);
  struct Case {
    const char* name;
    int n_samples;
    int audio_ctx;
    std::vector<int64_t> seeks;  // one segment per window
  };
  // the hand-set model has 8 audio positions: a window aligns at most its first 16 frames;
  // a 0.12 s input and smaller audio contexts leave fewer positions than the filter's 7
  const Case cases[] = {
      {"two seconds", 32000, 0, {0}},     {"three windows", 65 * 16000, 0, {0, 3000, 6000}},
      {"0.12 s", 1920, 0, {0}},           {"five positions", 32000, 5, {0}},
      {"three positions", 32000, 3, {0}}, {"one position", 32000, 1, {0}},
  };
  for (const auto& c : cases) {
    std::vector<int> callbacks;
    whisper_full_options p = whisper_full_options_default(WHISPER_STRATEGY_GREEDY);
    p.n_threads = 2;
    p.temperature_step = 0.0f;
    p.audio_ctx = c.audio_ctx;
    p.segment_callback = [](whisper_context*, whisper_state*, int32_t index, void* data) {
      static_cast<std::vector<int>*>(data)->push_back(index);
    };
    p.segment_callback_data = &callbacks;
    const auto pcm = tone(c.n_samples);
    ASSERT_EQ(whisper_full(ctx, p, pcm.data(), c.n_samples), 0) << c.name;
    ASSERT_EQ(whisper_result_n_segments(ctx), static_cast<int>(c.seeks.size())) << c.name;
    std::vector<int64_t> all;
    for (size_t s = 0; s < c.seeks.size(); ++s) {
      const auto times = text_times(ctx, s, 1);
      expect_in_window(times, c.seeks[s], 16, std::string(c.name) + " window " + std::to_string(s));
      all.insert(all.end(), times.begin(), times.end());
    }
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1], all[i]) << c.name;
    // with the alignment on, the callback names each new segment once, after its times
    std::vector<int> indices(c.seeks.size());
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<int>(i);
    EXPECT_EQ(callbacks, indices) << c.name;
  }
  whisper_context_free(ctx);
}

}  // namespace
