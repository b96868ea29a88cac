// A full whisper run with the voice-activity pass on real VAD weights: two stretches of real
// speech between silences are cut out, the hand-set model transcribes the reduced audio,
// and the segment getters give times of the recording, not of the reduced audio.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/sonus_audio.h"
#include "engine/families/whisper/whisper_impl.h"
#include "engine/families/whisper_vad/whisper_vad.h"
#include "testing/whisper_writer.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

const char* kSpeech = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

// 1 s of silence, the speech, 2 s of silence, the speech again, 0.5 s of silence.
std::vector<float> recording() {
  float* samples = nullptr;
  int32_t n = 0;
  if (sonus_audio_load(kSpeech, &samples, &n, nullptr) != 0) return {};
  const std::vector<float> speech(samples, samples + n);
  sonus_audio_free(samples);
  std::vector<float> out(16000, 0.0f);
  out.insert(out.end(), speech.begin(), speech.end());
  out.insert(out.end(), 2 * 16000, 0.0f);
  out.insert(out.end(), speech.begin(), speech.end());
  out.insert(out.end(), 8000, 0.0f);
  return out;
}

TEST(WhisperFullVad, SegmentTimesAreMappedBackToTheRecording) {
  const std::string vad_model = std::string(QUORLE_TEST_MODELS) + "/silero-v6.bin";
  const std::vector<float> audio = recording();
  ASSERT_FALSE(audio.empty()) << kSpeech;
  const whisper_vad_options vad_options = whisper_full_options_default(WHISPER_STRATEGY_GREEDY).vad_options;

  // where the speech is in the recording, by the same detector on its own
  whisper_vad_context_options one_thread;
  one_thread.n_threads = 1;
  whisper_vad_context* vad = whisper_vad_init_from_file_with_params(vad_model.c_str(), one_thread);
  ASSERT_NE(vad, nullptr) << vad_model;
  whisper_vad_segments* spans =
      whisper_vad_segments_from_samples(vad, vad_options, audio.data(), static_cast<int>(audio.size()));
  ASSERT_NE(spans, nullptr);
  ASSERT_EQ(whisper_vad_n_segments(spans), 2);
  const auto s0 = static_cast<int64_t>(whisper_vad_segment_t0(spans, 0));
  const auto e0 = static_cast<int64_t>(whisper_vad_segment_t1(spans, 0));
  const auto s1 = static_cast<int64_t>(whisper_vad_segment_t0(spans, 1));
  whisper_vad_segments_free(spans);
  EXPECT_NEAR(s0, 100, 30);
  EXPECT_NEAR(s1, 100 + 299 + 200, 40);
  // the second span starts in the reduced audio after the first with its 0.1 s overlap and
  // the 0.1 s of silence between them
  const int64_t reduced_s1 = (e0 - s0) + 10 + 10;

  const fs::path dir = fs::temp_directory_path() / ("quorle-whisper-vad-full-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string model = (dir / "hand.bin").string();
  ASSERT_TRUE(qt::write_whisper_file(model, qt::whisper_hand_model()).ok());
  whisper_context_options co = whisper_context_options_default();
  co.use_gpu = false;
  whisper_context* ctx = whisper_open_from_file(model.c_str(), co);
  ASSERT_NE(ctx, nullptr);
  // the pass would open its own detector on 4 threads, which share-starved test machines
  // make slow over some 300 small graphs; it keeps and frees the one it is given
  ctx->state->vad = std::make_unique<whisper_vad_state>();
  ctx->state->vad->ctx = vad;

  struct Case {
    const char* name;
    int64_t reduced_start;  // where decoding starts in the reduced audio
    int64_t source_start;   // where that is in the recording
  };
  const Case cases[] = {
      {"first span", 0, s0},
      {"inside the second span", reduced_s1 + 20, s1 + 20},
  };
  for (const auto& c : cases) {
    whisper_full_options p = whisper_full_options_default(WHISPER_STRATEGY_GREEDY);
    p.n_threads = 2;
    p.vad = true;
    p.vad_model_file = vad_model.c_str();
    p.start_offset_ms = static_cast<int32_t>(c.reduced_start * 10);
    ASSERT_EQ(whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())), 0) << c.name;
    // the hand-set model says " hello world" over the first second of whatever it decodes
    ASSERT_EQ(whisper_result_n_segments(ctx), 1) << c.name;
    EXPECT_STREQ(whisper_result_segment_text(ctx, 0), " hello world") << c.name;
    EXPECT_EQ(ctx->state->segments[0].t0, c.reduced_start) << c.name;
    EXPECT_EQ(whisper_result_segment_t0(ctx, 0), c.source_start) << c.name;
    EXPECT_EQ(whisper_result_segment_t1(ctx, 0), c.source_start + 100) << c.name;
  }

  // a run without the pass reads its own times again
  whisper_full_options p = whisper_full_options_default(WHISPER_STRATEGY_GREEDY);
  p.n_threads = 2;
  ASSERT_EQ(whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_GE(whisper_result_n_segments(ctx), 1);
  EXPECT_EQ(whisper_result_segment_t0(ctx, 0), 0);
  whisper_context_free(ctx);
  fs::remove_all(dir);
}

}  // namespace
