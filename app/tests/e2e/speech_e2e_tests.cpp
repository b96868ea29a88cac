// Real speech in the real window: a video of spoken English sentences imported, "本地转录"
// with the small parakeet model trained on espeak-ng speech (the real engine, the real
// Silero weights for voice activity), the lines in the editor and on the waveform at the
// times they were spoken, and the SRT export.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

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

class SpeechWindow : public E2E {
 protected:
  // Imports a video of `sentences`, transcribes it in the window with the parakeet
  // fixture and waits for one row per sentence. The project's folder and what was said.
  std::pair<fs::path, std::vector<testing::Utterance>> transcribe(const std::vector<testing::Phrase>& sentences) {
    for (const char* f : {"parakeet-tiny-en-ctc.gguf", "wav2vec2-tiny-en-q8_0.gguf", "vocab.json"})
      if (auto missing = testing::speech_fixture_missing(f); !missing.empty()) {
        skipped_ = missing;
        return {};
      }
    EXPECT_TRUE(fs::exists(kSilero)) << kSilero;
    const fs::path video = home_ / "in" / "speech.mp4";
    fs::create_directories(video.parent_path());
    auto spoken = testing::make_speech_video(video, sentences);
    const fs::path models = home_ / "models";
    fs::create_directories(models);
    fs::copy_file(testing::speech_fixtures_dir() / "parakeet-tiny-en-ctc.gguf", models / "parakeet-tiny-en.gguf");
    // the dialog asks for the alignment model too (parakeet keeps its own word times)
    fs::copy_file(testing::speech_fixtures_dir() / "wav2vec2-tiny-en-q8_0.gguf",
                  models / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf");
    write_json(home_ / ".local/share/com.quorle/app.json", {{"models_dir_path", models.string()}});
    write_json(home_ / "dialog_answers.json", Json::array({Json::array({video.string()})}));
    launch({"QUORLE_TEST_MODELS=parakeet-tiny-en:en", "QUORLE_VAD_MODEL_PATH=" + kSilero.string(),
            "QUORLE_WAV2VEC2_VOCAB_PATH=" + (testing::speech_fixtures_dir() / "vocab.json").string(),
            "API_URL=" + service_.url(), "OMP_WAIT_POLICY=PASSIVE"});
    if (HasFatalFailure()) return {};

    EXPECT_TRUE(click(".drop-zone").ok());
    EXPECT_TRUE(driver_
                    ->wait_for("return document.querySelectorAll('.media-item').length === 1 && "
                               "document.querySelector('.media-item.current') !== null",
                               60s)
                    .ok());
    const fs::path project = projects_ / js_string("return document.querySelector('.project-title').textContent");

    EXPECT_TRUE(click(".open-local-transcription").ok());
    EXPECT_TRUE(driver_
                    ->wait_for("return !!document.querySelector('.local-transcription .model-select "
                               "option[value=\"parakeet-tiny-en\"]')",
                               10s)
                    .ok());
    auto chosen = driver_->execute(
        "const s = document.querySelector('.local-transcription .model-select');"
        "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'parakeet-tiny-en');"
        "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    EXPECT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_TRUE(
        driver_
            ->wait_for(
                "return document.querySelector('.local-transcription .model-select').value === "
                "'parakeet-tiny-en' && document.querySelector('.local-transcription .language-select').value === 'en'",
                10s)
            .ok());
    shot("1-dialog");
    // While it runs the dialog has one "取消", the main button: counted on every change of the page.
    EXPECT_TRUE(driver_
                    ->execute("window.cancels = []; new MutationObserver(() => {"
                              " const d = document.querySelector('.local-transcription');"
                              " const main = d && d.querySelector('.start-transcription');"
                              " if (main && main.textContent === '取消') window.cancels.push(Array.from("
                              "  d.querySelectorAll('button')).filter(b => b.textContent.trim() === '取消').length);"
                              "}).observe(document.body, {subtree: true, childList: true, characterData: true});")
                    .ok());
    EXPECT_TRUE(click(".start-transcription").ok());
    EXPECT_TRUE(driver_
                    ->wait_for("return document.querySelectorAll('.subtitle-row').length === " +
                                   std::to_string(spoken.size()) + " && !document.querySelector('.local-transcription')",
                               120s)
                    .ok())
        << js_string("return document.body.innerText.slice(0, 2000)");
    EXPECT_EQ(js_string("return window.cancels.length ? String(Math.max(...window.cancels)) : 'never running'"), "1");
    return {project, spoken};
  }

  std::string skipped_;
  // AI line splitting fails at the stand-in service: the lines are split by rule
  testing::FakeOnlineService service_;
};

TEST_F(SpeechWindow, LocalTranscriptionOfSpokenSentences) {
  const auto [project, spoken] = transcribe(testing::paused_sentences());
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  if (HasFailure()) return;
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
  const double duration = testing::probe_media(home_ / "in" / "speech.mp4").duration;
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
      [&, &folder = project] {  // clang 14 cannot capture a structured binding
        for (const auto& e : fs::directory_iterator(folder))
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

const char* kRowTexts =
    "return Array.from(document.querySelectorAll('.subtitle-row .texts input')).map(e => e.value)";
const char* kSelectedRow =
    "const r = document.querySelector('.subtitle-row.selected'); return r ? r.getAttribute('data-index') : 'none'";

std::vector<std::string> texts_of(const Json& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.value("text", ""));
  return out;
}

// The editor on the lines a real recogniser gives (English words apart, each word
// with its own times): Enter splits a line in its middle, a search for a word
// several lines hold selects them, a replacement rewrites them. After each step
// the page is drawn, project.json holds the lines shown and the selection is right.
TEST_F(SpeechWindow, EditingRecognisedEnglishLines) {
  const testing::Voice voice{"en-us", 175, 50};
  const auto [project, spoken] = transcribe({{{"green", "house", "blue", "water"}, voice, 2.5},
                                             {{"big", "dog", "small", "cat"}, voice, 2.5},
                                             {{"white", "house", "cold", "fire"}, voice, 2.5},
                                             {{"red", "light", "go", "down"}, voice, 2.5},
                                             {{"open", "house", "hot", "day"}, voice, 2.5}});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  if (HasFatalFailure()) return;
  const fs::path file = project / "project.json";
  auto stored = [&] { return read_json(file)["mediaFiles"][0]["segments"]; };
  auto rows = [&] {
    auto r = driver_->execute(kRowTexts);
    return r && r->is_array() ? r->get<std::vector<std::string>>() : std::vector<std::string>();
  };
  // The file follows the editor one second after a change.
  auto file_shows = [&](const std::vector<std::string>& lines) {
    return eventually([&] { return texts_of(stored()) == lines; }, 5s);
  };
  expect_drawn("2-transcribed");
  std::vector<std::string> lines = rows();
  ASSERT_EQ(lines.size(), spoken.size());
  ASSERT_TRUE(file_shows(lines)) << stored().dump();

  // Enter after a line's second word: "w1 w2" and "w3 ...", the first ending with its last word.
  std::size_t at = lines.size();
  for (std::size_t i = 0; i < lines.size() && at == lines.size(); ++i)
    if (std::count(lines[i].begin(), lines[i].end(), ' ') >= 2) at = i;
  ASSERT_LT(at, lines.size()) << Json(lines).dump();
  const Json before = stored()[at];
  const std::string text = lines[at];
  const std::size_t caret = text.find(' ', text.find(' ') + 1);
  const std::string row = ".subtitle-row[data-index='" + std::to_string(at) + "'] .texts input";
  ASSERT_TRUE(click(row).ok());
  auto field = driver_->find(row);
  ASSERT_TRUE(field.ok()) << field.error();
  std::string keys = "\xEE\x80\x90";  // End
  for (std::size_t k = caret; k < text.size(); ++k) keys += quorle::testing::keys::kArrowLeft;
  keys += quorle::testing::keys::kEnter;
  ASSERT_TRUE(driver_->send_keys(*field, keys).ok());
  lines.insert(lines.begin() + std::ptrdiff_t(at) + 1, text.substr(caret + 1));
  lines[at] = text.substr(0, caret);
  EXPECT_TRUE(eventually([&] { return rows() == lines; }, 5s)) << Json(rows()).dump();
  expect_drawn("3-split");
  EXPECT_EQ(js_string(kSelectedRow), std::to_string(at));
  ASSERT_TRUE(file_shows(lines)) << stored().dump();
  const Json split = stored();
  const double second_word_end = before["words"][1].value("end", -1.0);
  EXPECT_DOUBLE_EQ(split[at].value("end", 0.0), second_word_end) << split.dump();
  EXPECT_DOUBLE_EQ(split[at + 1].value("start", 0.0), second_word_end) << split.dump();
  EXPECT_DOUBLE_EQ(split[at + 1].value("end", 0.0), before.value("end", 0.0)) << split.dump();
  EXPECT_EQ(split[at]["words"].size(), 2u) << split.dump();

  // A search for the word most lines hold, typed key by key, selects its first line.
  std::map<std::string, std::set<std::size_t>> holders;
  for (std::size_t i = 0; i < lines.size(); ++i)
    for (const auto& w : testing::words_of(lines[i])) holders[w].insert(i);
  auto word = std::max_element(holders.begin(), holders.end(),
                               [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  const std::string needle = word->first;
  std::vector<std::size_t> matching;  // the page matches the text anywhere in a line
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) matching.push_back(i);
  ASSERT_GE(matching.size(), 2u) << Json(lines).dump();
  ASSERT_TRUE(click(".search-bar .search").ok());
  for (char c : needle) ASSERT_TRUE(driver_->chord({std::string(1, c)}).ok());
  EXPECT_TRUE(driver_
                  ->wait_for("return document.querySelector('.search-bar .matches').textContent.startsWith('1/" +
                                 std::to_string(matching.size()) + "')",
                             5s)
                  .ok())
      << js_string("return document.querySelector('.search-bar').innerText");
  expect_drawn("4-searched");
  EXPECT_EQ(js_string(kSelectedRow), std::to_string(matching[0]));
  EXPECT_EQ(rows(), lines);
  EXPECT_TRUE(file_shows(lines)) << stored().dump();
  ASSERT_TRUE(click(".search-bar .matches button:last-of-type").ok());  // 下一个
  EXPECT_TRUE(eventually([&] { return js_string(kSelectedRow) == std::to_string(matching[1]); }, 5s))
      << js_string(kSelectedRow);
  expect_drawn("5-next-match");

  // "批量替换" rewrites the word in every line that holds it.
  ASSERT_TRUE(set_field(".search-bar .replace-from", needle).ok());
  ASSERT_TRUE(set_field(".search-bar .replace-to", "home").ok());
  const std::string selected = js_string(kSelectedRow);
  ASSERT_TRUE(click(".search-bar .replace-all").ok());
  for (auto& l : lines)
    for (std::size_t p = l.find(needle); p != std::string::npos; p = l.find(needle, p + 4)) l.replace(p, needle.size(), "home");
  EXPECT_TRUE(eventually([&] { return rows() == lines; }, 5s)) << Json(rows()).dump();
  expect_drawn("6-replaced");
  EXPECT_EQ(js_string(kSelectedRow), selected);
  EXPECT_TRUE(file_shows(lines)) << stored().dump();
  (void)take_alert();
}

}  // namespace
