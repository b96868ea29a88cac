// Real speech through the whole local transcription: a video of ffmpeg's test pattern
// whose sound is English sentences spoken by espeak-ng between pauses, the whisper VAD on
// the real Silero weights, and the small parakeet CTC model trained on such speech,
// installed as a parakeet model. First as the page calls `transcribe_audio_sidecar`,
// then as an editor plug-in runs quorle-cli's transcribe.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "alignment/ctc_model.h"
#include "app/dispatcher.h"
#include "models/folders.h"
#include "records/json.h"
#include "testing/fixtures.h"
#include "testing/run_program.h"
#include "testing/speech.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;
using testing::Utterance;

constexpr const char* kParakeet = "parakeet-tiny-en-ctc.gguf";
const fs::path kSilero = fs::path(QUORLE_TEST_MODELS) / "silero-v6.bin";

struct Subtitle {
  double start = 0;
  std::string text;
};

// The cues of an SRT text: start time and the text lines joined by spaces.
std::vector<Subtitle> parse_srt(const std::string& srt) {
  std::vector<Subtitle> out;
  std::size_t at = 0;
  while ((at = srt.find(" --> ", at)) != std::string::npos) {
    const std::size_t line = srt.rfind('\n', at) + 1;
    int h = 0, m = 0, s = 0, ms = 0;
    std::sscanf(srt.c_str() + line, "%d:%d:%d,%d", &h, &m, &s, &ms);
    std::size_t text_at = srt.find('\n', at) + 1;
    std::size_t end = srt.find("\n\n", text_at);
    if (end == std::string::npos) end = srt.size();
    std::string text = srt.substr(text_at, end - text_at);
    for (char& c : text)
      if (c == '\n') c = ' ';
    out.push_back({h * 3600.0 + m * 60.0 + s + ms / 1000.0, text});
    at = end;
  }
  return out;
}

class SpeechPipeline : public ::testing::Test {
 protected:
  static inline testing::TempDir* media = nullptr;
  static inline std::vector<Utterance> spoken;
  static fs::path video() { return *media / "speech.mp4"; }

  static void SetUpTestSuite() {
    media = new testing::TempDir;
    spoken = testing::make_speech_video(video(), testing::paused_sentences());
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
    spoken.clear();
  }

  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  testing::ScopedEnv home{"HOME", tmp.path().string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  // no FireRedVAD model here: the whisper VAD's Silero weights stand in for it
  testing::ScopedEnv vad{"QUORLE_VAD_MODEL_PATH", kSilero.string()};
  testing::ScopedEnv vocab{"QUORLE_WAV2VEC2_VOCAB_PATH", (testing::speech_fixtures_dir() / "vocab.json").string()};
  fs::path models = tmp / "models";

  void SetUp() override {
    for (const char* f : {kParakeet, "wav2vec2-tiny-en-q8_0.gguf", "vocab.json"})
      if (auto missing = testing::speech_fixture_missing(f); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(fs::exists(kSilero)) << kSilero;
    fs::create_directories(models);
    ASSERT_TRUE(models::set_model_dir_path(models.string()).ok());
    fs::copy_file(testing::speech_fixtures_dir() / kParakeet, models / "parakeet-tiny-en.gguf");
    // the command line asks for an alignment model before any engine run (parakeet uses its own word times)
    fs::copy_file(testing::speech_fixtures_dir() / "wav2vec2-tiny-en-q8_0.gguf", models / alignment::kGgufAlignModel);
  }

  // The subtitles against the sentences: word error rate over all of them, and each
  // sentence's first subtitle start against the sentence's start.
  void check(const std::vector<Subtitle>& subtitles, const char* what) {
    std::vector<std::string> said, heard;
    for (const auto& u : spoken)
      for (const auto& w : u.words) said.push_back(w.word);
    for (const auto& s : subtitles)
      for (const auto& w : testing::words_of(s.text)) heard.push_back(w);
    const double wer = testing::error_rate(said, heard);
    ASSERT_EQ(subtitles.size(), spoken.size()) << what;
    double worst = 0;
    for (std::size_t i = 0; i < spoken.size(); ++i) {
      const double error = std::abs(subtitles[i].start - spoken[i].words.front().start);
      worst = std::max(worst, error);
      EXPECT_LE(error, 0.3) << what << ": \"" << subtitles[i].text << "\" at " << subtitles[i].start << ", spoken at "
                            << spoken[i].words.front().start;
      // an English run keeps its words apart
      EXPECT_EQ(subtitles[i].text.find("  "), std::string::npos) << subtitles[i].text;
    }
    std::printf("%s: word error rate %.3f over %zu words, largest sentence-start error %.3f s\n", what, wer,
                said.size(), worst);
    EXPECT_LE(wer, 0.10) << what;
  }
};

TEST_F(SpeechPipeline, SidecarTranscribesTheSentences) {
  AppContext app;
  manage_command_state(app.state);
  app.emit = [](const std::string&, const std::string&, const Json&) {};
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  Invoke req{
      "transcribe_audio_sidecar",
      {{"audioPath", video().string()}, {"model", "parakeet-tiny-en"}, {"lang", "en"}, {"maxSubtitleLength", 40}},
      false,
      "main",
      nullptr};
  req.reply = [promise](Result<std::string> r) { promise->set_value(std::move(r)); };
  ASSERT_TRUE(dispatch_command(app, std::move(req)));
  auto reply = future.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto result = json::parse(*reply);
  ASSERT_TRUE(result.ok()) << *reply;

  std::vector<Subtitle> segments;
  for (const auto& s : (*result)["segments"]) {
    segments.push_back({s["start"].get<double>(), s["text"].get<std::string>()});
    // the words carry their own times inside the segment
    for (const auto& w : s["words"]) {
      EXPECT_GE(w["start"].get<double>(), s["start"].get<double>() - 1e-9);
      EXPECT_LE(w["end"].get<double>(), s["end"].get<double>() + 1e-9);
    }
  }
  check(segments, "transcribe_audio_sidecar segments");
  EXPECT_EQ((*result)["vad_segments"].size(), spoken.size());
}

TEST_F(SpeechPipeline, CommandLineTranscribeWritesTheSubtitles) {
  const fs::path out = tmp / "out";
  const auto run = testing::run_program({QUORLE_CLI_PROGRAM, "transcribe", "-f", video().string(), "-m",
                                         "parakeet-tiny-en", "-l", "en", "-s", "40", "-o", out.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // both files are named after the video
  const auto cues = parse_srt(testing::read_file(out / "speech.srt"));
  check(cues, "quorle-cli transcribe SRT");
  auto written = json::parse(testing::read_file(out / "speech.json"));
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_EQ((*written)["segments"].size(), cues.size());
  for (std::size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ((*written)["segments"][i]["text"], cues[i].text);
    EXPECT_NEAR((*written)["segments"][i]["start"].get<double>(), cues[i].start, 0.0011);
  }
}

}  // namespace
}  // namespace quorle::app
