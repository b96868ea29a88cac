// Real speech through `qdev engine transcribe`: the small parakeet models trained on
// espeak-ng English, on utterances synthesised here word by word with known silences,
// so every word's start is known. Word error rate of the transcripts and start-time error
// of the words over them all; the same transcript on any number of threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <thread>

#include "platform/process.h"
#include "records/json.h"
#include "testing/fixtures.h"
#include "testing/speech.h"

namespace {

namespace fs = std::filesystem;
namespace json = quorle::json;
using quorle::testing::Utterance;

struct Case {
  const char* file;
  double max_word_error_rate;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

class ParakeetSpeech : public ::testing::TestWithParam<Case> {
 protected:
  static inline quorle::testing::TempDir* audio = nullptr;
  static inline std::vector<Utterance> utterances;

  static void SetUpTestSuite() {
    audio = new quorle::testing::TempDir;
    const auto phrases = quorle::testing::random_phrases(30, 69);
    for (std::size_t i = 0; i < phrases.size(); ++i)
      utterances.push_back(quorle::testing::speak_to_wav(wav(i), phrases[i], 0.1 + 0.1 * static_cast<double>(i % 3)));
  }
  static void TearDownTestSuite() {
    delete audio;
    audio = nullptr;
    utterances.clear();
  }
  static fs::path wav(std::size_t i) { return *audio / (std::to_string(i) + "-utterance.wav"); }
};

TEST_P(ParakeetSpeech, RecognisesGeneratedUtterances) {
  const Case c = GetParam();
  if (auto missing = quorle::testing::speech_fixture_missing(c.file); !missing.empty()) GTEST_SKIP() << missing;
  const std::string model = (quorle::testing::speech_fixtures_dir() / c.file).string();
  // four runs at a time: each spends much of its time starting up
  std::vector<std::string> replies(utterances.size());
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < utterances.size(); i = next++) {
          auto run = quorle::platform::run_process(
              QDEV_PROGRAM,
              {"engine", "transcribe", model, "parakeet", wav(i).string(), "--threads", "1", "--language", "en"});
          replies[i] = !run ? run.error() : run->success() ? run->out : run->out + run->err;
        }
      });
    for (auto& w : workers) w.join();
  }
  std::size_t edits = 0, spoken = 0;
  std::vector<double> start_errors;
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    auto result = json::parse(replies[i]);
    ASSERT_TRUE(result.ok()) << replies[i];
    // the error rate on the transcript's text, the times on its word records (which may
    // split one word into its pieces)
    std::vector<std::string> heard, timed;
    std::vector<double> starts;
    for (const auto& seg : (*result)["segments"]) {
      for (const auto& w : quorle::testing::words_of(seg["text"].get<std::string>())) heard.push_back(w);
      for (const auto& w : seg["words"])
        for (const auto& piece : quorle::testing::words_of(w["text"].get<std::string>())) {
          timed.push_back(piece);
          starts.push_back(static_cast<double>(w["t0"].get<std::int64_t>()) / 100.0);
        }
    }
    std::vector<std::string> said;
    for (const auto& w : utterances[i].words) said.push_back(w.word);
    edits += quorle::testing::edit_distance(said, heard);
    spoken += said.size();
    for (auto [r, h] : quorle::testing::matched_words(said, timed))
      start_errors.push_back(std::abs(starts[h] - utterances[i].words[r].start));
    if (said != heard) {
      std::string text;
      for (const auto& w : heard) (text += text.empty() ? "" : " ") += w;
      std::printf("  said \"%s\", heard \"%s\"\n", utterances[i].text().c_str(), text.c_str());
    }
  }
  const double wer = static_cast<double>(edits) / static_cast<double>(spoken);
  const double median_error = quorle::testing::median(start_errors);
  std::printf("%s: word error rate %.3f (%zu of %zu words), median word-start error %.3f s over %zu words\n", c.file,
              wer, edits, spoken, median_error, start_errors.size());
  EXPECT_LE(wer, c.max_word_error_rate);
  EXPECT_LE(median_error, 0.25);
}

// The same bytes out on any number of threads, and the one line that says what the f32
// products ran on.
TEST_P(ParakeetSpeech, SameTranscriptOnOneToEightThreads) {
  const Case c = GetParam();
  if (auto missing = quorle::testing::speech_fixture_missing(c.file); !missing.empty()) GTEST_SKIP() << missing;
  const std::string model = (quorle::testing::speech_fixtures_dir() / c.file).string();
  std::string first;
  for (const char* threads : {"1", "2", "3", "4", "8"}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    auto run = quorle::platform::run_process(
        QDEV_PROGRAM, {"engine", "transcribe", model, "parakeet", wav(0).string(), "--threads", threads, "--language", "en"});
    ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
    if (first.empty())
      first = run->out;
    else
      EXPECT_EQ(run->out, first);
    const std::string line = "sonus: f32 products on ";
    const auto at = run->err.find(line);
    EXPECT_NE(at, std::string::npos) << run->err;
    EXPECT_EQ(run->err.find(line, at + 1), std::string::npos) << run->err;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ParakeetSpeech,
                         ::testing::Values(Case{"parakeet-tiny-en-ctc.gguf", 0.05},
                                           Case{"parakeet-tiny-en-tdt.gguf", 0.12}),
                         [](const auto& info) { return info.index == 0 ? std::string("Ctc") : std::string("Tdt"); });

}  // namespace
