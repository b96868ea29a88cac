// Real speech in the real window: a video of spoken English sentences imported, "本地转录"
// with the small parakeet model trained on espeak-ng speech (the real engine, the real
// Silero weights for voice activity), the lines in the editor and on the waveform at the
// times they were spoken, and the SRT export.
#include <cstdio>

#include "app/tests/e2e/e2e_fixture.h"
#include "testing/media_fixtures.h"
#include "testing/online_service.h"
#include "testing/speech.h"

namespace {

using namespace quorle::e2e;
namespace testing = quorle::testing;

const fs::path kSilero = fs::path(QUORLE_TEST_MODELS) / "silero-v6.bin";

double seconds_of(const std::string& clock) {  // HH:MM:SS.cc or HH:MM:SS,mmm
  int h = 0, m = 0;
  double s = 0;
  std::string t = clock;
  for (char& c : t)
    if (c == ',') c = '.';
  std::sscanf(t.c_str(), "%d:%d:%lf", &h, &m, &s);
  return h * 3600.0 + m * 60.0 + s;
}

class SpeechWindow : public E2E {};

TEST_F(SpeechWindow, LocalTranscriptionOfSpokenSentences) {
  for (const char* f : {"parakeet-tiny-en-ctc.gguf", "wav2vec2-tiny-en-q8_0.gguf", "vocab.json"})
    if (auto missing = testing::speech_fixture_missing(f); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(fs::exists(kSilero)) << kSilero;
  const fs::path video = home_ / "in" / "speech.mp4";
  fs::create_directories(video.parent_path());
  const auto spoken = testing::make_speech_video(video, testing::paused_sentences());
  const fs::path models = home_ / "models";
  fs::create_directories(models);
  fs::copy_file(testing::speech_fixtures_dir() / "parakeet-tiny-en-ctc.gguf", models / "parakeet-tiny-en.gguf");
  // the dialog asks for the alignment model too (parakeet keeps its own word times)
  fs::copy_file(testing::speech_fixtures_dir() / "wav2vec2-tiny-en-q8_0.gguf",
                models / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf");
  write_json(home_ / ".local/share/com.quorle/app.json", {{"models_dir_path", models.string()}});
  write_json(home_ / "dialog_answers.json", Json::array({Json::array({video.string()})}));
  // AI line splitting fails at the stand-in service: the lines are split by rule
  testing::FakeOnlineService service;
  launch({"QUORLE_TEST_MODELS=parakeet-tiny-en:en", "QUORLE_VAD_MODEL_PATH=" + kSilero.string(),
          "QUORLE_WAV2VEC2_VOCAB_PATH=" + (testing::speech_fixtures_dir() / "vocab.json").string(),
          "API_URL=" + service.url(), "OMP_WAIT_POLICY=PASSIVE"});
  if (HasFatalFailure()) return;

  ASSERT_TRUE(click(".drop-zone").ok());
  ASSERT_TRUE(driver_
                  ->wait_for("return document.querySelectorAll('.media-item').length === 1 && "
                             "document.querySelector('.media-item.current') !== null",
                             60s)
                  .ok());
  const fs::path project = projects_ / js_string("return document.querySelector('.project-title').textContent");

  ASSERT_TRUE(click(".open-local-transcription").ok());
  ASSERT_TRUE(driver_
                  ->wait_for("return !!document.querySelector('.local-transcription .model-select "
                             "option[value=\"parakeet-tiny-en\"]')",
                             10s)
                  .ok());
  auto chosen = driver_->execute(
      "const s = document.querySelector('.local-transcription .model-select');"
      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'parakeet-tiny-en');"
      "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  ASSERT_TRUE(
      driver_
          ->wait_for(
              "return document.querySelector('.local-transcription .model-select').value === "
              "'parakeet-tiny-en' && document.querySelector('.local-transcription .language-select').value === 'en'",
              10s)
          .ok());
  shot("1-dialog");
  ASSERT_TRUE(click(".start-transcription").ok());
  ASSERT_TRUE(driver_
                  ->wait_for("return document.querySelectorAll('.subtitle-row').length === " +
                                 std::to_string(spoken.size()) + " && !document.querySelector('.local-transcription')",
                             120s)
                  .ok())
      << js_string("return document.body.innerText.slice(0, 2000)");
  paint();
  shot("2-transcribed");

  // The editor: each row's words and start against the sentence.
  auto rows = driver_->execute(
      "return Array.from(document.querySelectorAll('.subtitle-row')).map(r => "
      "[r.querySelector('.badge').textContent.split(' - ')[0], r.querySelector('.texts input').value])");
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), spoken.size()) << rows->dump();
  std::vector<std::string> said, heard;
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    const std::string text = (*rows)[i][1].get<std::string>();
    for (const auto& w : spoken[i].words) said.push_back(w.word);
    for (const auto& w : testing::words_of(text)) heard.push_back(w);
    EXPECT_NE(text.find(' '), std::string::npos) << text;  // English words stay apart
    EXPECT_NEAR(seconds_of((*rows)[i][0].get<std::string>()), spoken[i].words.front().start, 0.3) << text;
  }
  const double wer = testing::error_rate(said, heard);
  std::printf("window: word error rate %.3f over %zu words\n", wer, said.size());
  EXPECT_LE(wer, 0.10) << rows->dump();

  // The waveform: its regions carry the same lines at the same times.
  ASSERT_TRUE(driver_
                  ->wait_for("const h = document.querySelector('.waveform > div');"
                             "return !!h && !!h.shadowRoot && h.shadowRoot.querySelectorAll('.region-text').length > 0",
                             20s)
                  .ok());
  auto regions = driver_->execute(
      "const root = document.querySelector('.waveform > div').shadowRoot;"
      "return Array.from(root.querySelectorAll('.region-text')).map(t => { const r = t.closest('[part~=region]');"
      " return [t.textContent, parseFloat(r.style.left)]; })");
  ASSERT_TRUE(regions.ok()) << regions.error();
  const double duration = testing::probe_media(video).duration;
  std::size_t found = 0;
  for (const auto& r : *regions)
    for (std::size_t i = 0; i < spoken.size(); ++i)
      if (r[0].get<std::string>() == (*rows)[i][1].get<std::string>()) {
        ++found;
        EXPECT_NEAR(r[1].get<double>() / 100.0 * duration, spoken[i].words.front().start, 0.3) << r.dump();
      }
  EXPECT_GT(found, 0u) << regions->dump();

  // "导出" writes them as SRT into the project folder.
  ASSERT_TRUE(click(".export-button").ok());
  ASSERT_TRUE(
      driver_->wait_for("return !!document.querySelector('.export-dialog .folder-field input').value", 10s).ok());
  paint();
  shot("3-export-dialog");
  ASSERT_TRUE(click(".export-dialog .primary").ok());
  std::string srt;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : fs::directory_iterator(project))
          if (e.path().extension() == ".srt") srt = slurp(e.path());
        return !srt.empty();
      },
      10s));
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    const std::string text = (*rows)[i][1].get<std::string>();
    const std::size_t at = srt.find("\n" + text + "\n");
    ASSERT_NE(at, std::string::npos) << srt;
    const std::size_t line = srt.rfind(" --> ", at);
    ASSERT_NE(line, std::string::npos) << srt;
    EXPECT_NEAR(seconds_of(srt.substr(srt.rfind('\n', line) + 1, 12)), spoken[i].words.front().start, 0.3) << srt;
  }
  (void)take_alert();
}

}  // namespace
