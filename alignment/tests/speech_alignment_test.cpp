// The small wav2vec2 model trained on espeak-ng English, as the alignment lookup finds it
// (GGUF through the speech engine, ONNX through ONNX Runtime), on words synthesised here
// one by one and joined with known silences.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "alignment/ctc_model.h"
#include "alignment/wav2vec2_logits.h"
#include "engine/core/ctc.h"
#include "platform/process.h"
#include "records/json.h"
#include "testing/fixtures.h"
#include "testing/speech.h"
#include "transcription/audio_load.h"

namespace quorle::alignment {
namespace {

namespace fs = std::filesystem;
using testing::Utterance;

constexpr const char* kGgufFixture = "wav2vec2-tiny-en-q8_0.gguf";
constexpr const char* kOnnxFixture = "wav2vec2-tiny-en.onnx";

class SpeechAlignment : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv home{"HOME", tmp.path().string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  testing::ScopedEnv models{"QORLE_MODEL_DIR", (tmp / "models").string()};
  testing::ScopedEnv vocab{"QUORLE_WAV2VEC2_VOCAB_PATH", (testing::speech_fixtures_dir() / "vocab.json").string()};

  void SetUp() override {
    for (const char* f : {kGgufFixture, kOnnxFixture, "vocab.json"})
      if (auto missing = testing::speech_fixture_missing(f); !missing.empty()) GTEST_SKIP() << missing;
    // installed under the names the lookup knows
    fs::create_directories(tmp / "models");
    fs::copy_file(testing::speech_fixtures_dir() / kGgufFixture, tmp / "models" / kGgufAlignModel);
    fs::copy_file(testing::speech_fixtures_dir() / kOnnxFixture, tmp / "models" / kOnnxAlignModel);
    reset_ctc_vocab_for_tests();
  }
  void TearDown() override { reset_ctc_vocab_for_tests(); }
};

// Greedy CTC through the engine's collapse, ids named by the vocabulary ("|" parts words).
std::string greedy_text(const Wav2Vec2Logits& scores, const CtcVocab& vocab) {
  std::map<std::uint64_t, char32_t> name;
  for (const auto& [c, id] : vocab) name[id] = c;
  std::vector<float> flat;
  for (const auto& row : scores.logits) flat.insert(flat.end(), row.begin(), row.end());
  std::string out;
  for (const auto& run : core_ctc_greedy(flat.data(), static_cast<int>(scores.logits.size()),
                                         static_cast<int>(scores.logits.front().size()), 0)) {
    const char32_t c = name.count(run.id) ? name[run.id] : U'?';
    if (c == U'|') {
      out += ' ';
    } else if (c >= U'A' && c <= U'Z') {
      out += static_cast<char>(c - U'A' + 'a');
    }
  }
  return out;
}

TEST_F(SpeechAlignment, BothRoutesScoreAlikeAndDecodeTheWords) {
  const auto phrases = testing::random_phrases(12, 7);
  double worst = 0, cer_sum = 0;
  std::size_t frames = 0, frames_same = 0;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const fs::path wav = tmp / (std::to_string(i) + "-phrase.wav");
    // run together, as the model heard its words in training
    testing::speak_whole_to_wav(wav, phrases[i]);
    std::string said;
    for (const auto& w : phrases[i].words) (said += said.empty() ? "" : " ") += w;
    auto samples = transcription::load_audio_16k(wav);
    ASSERT_TRUE(samples.ok()) << samples.error();
    auto gguf = wav2vec2_gguf_logits(*samples, 16000);
    auto onnx = wav2vec2_onnx_logits(*samples, 16000);
    ASSERT_TRUE(gguf.ok()) << gguf.error();
    ASSERT_TRUE(onnx.ok()) << onnx.error();
    ASSERT_EQ(gguf->logits.size(), onnx->logits.size());
    float largest = 0, gap = 0;
    std::size_t same_best = 0;
    for (std::size_t t = 0; t < gguf->logits.size(); ++t) {
      const auto& a = gguf->logits[t];
      const auto& b = onnx->logits[t];
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t v = 0; v < a.size(); ++v) {
        largest = std::max(largest, std::abs(b[v]));
        gap = std::max(gap, std::abs(a[v] - b[v]));
      }
      same_best += std::max_element(a.begin(), a.end()) - a.begin() == std::max_element(b.begin(), b.end()) - b.begin();
    }
    // the GGUF holds the weights in q8_0, the ONNX file in f32: close, and the same best
    // character in nearly every frame
    EXPECT_LE(gap, 2e-2f * largest) << i;
    EXPECT_GE(static_cast<double>(same_best), 0.97 * static_cast<double>(gguf->logits.size())) << i;
    worst = std::max(worst, static_cast<double>(gap / largest));
    frames += gguf->logits.size();
    frames_same += same_best;
    const std::string heard = greedy_text(*gguf, ctc_vocab(AlignModelKind::Gguf));
    const double cer = testing::char_error_rate(said, heard);
    cer_sum += cer;
    std::printf("  said \"%s\", heard \"%s\" (character error rate %.3f)\n", said.c_str(), heard.c_str(), cer);
  }
  const double cer = cer_sum / static_cast<double>(phrases.size());
  std::printf(
      "wav2vec2 fixture: largest logit gap %.2e of the largest logit, same best id in %zu of %zu frames, "
      "character error rate %.3f\n",
      worst, frames_same, frames, cer);
  // a route that scored the wrong frames or the wrong audio would be near 1
  EXPECT_LE(cer, 0.6);
}

// `qdev align segment` as a developer runs it: word times moved by the segment's offset.
Result<std::vector<WordTimestamp>> align_segment(const fs::path& wav, const std::string& text, double offset,
                                                 const char* route) {
  auto run =
      platform::run_process(QDEV_PROGRAM, {"align", "segment", wav.string(), text, json::format_f64(offset), route});
  if (!run) return fail(run.error());
  if (!run->success() || run->out.rfind("OK ", 0) != 0) return fail(run->out + run->err);
  auto seg = json::parse(run->out.substr(3));
  if (!seg) return fail(seg.error());
  std::vector<WordTimestamp> words;
  for (const auto& w : (*seg)["words"])
    words.push_back({w["word"].get<std::string>(), w["start"].get<double>(), w["end"].get<double>(), std::nullopt});
  return words;
}

TEST_F(SpeechAlignment, SegmentWordsStartWhereTheyWereSpoken) {
  // phrases of three words or more, so most words have one before them
  std::vector<testing::Phrase> phrases;
  for (auto& p : testing::random_phrases(40, 23))
    if (p.words.size() >= 3 && phrases.size() < 10) phrases.push_back(std::move(p));
  const double offset = 12.5;
  std::vector<Utterance> said;
  for (std::size_t i = 0; i < phrases.size(); ++i)  // the gap grows with the phrase, 0.1 to 0.5 s
    said.push_back(testing::speak_to_wav(tmp / (std::to_string(i) + "-segment.wav"), phrases[i],
                                         0.1 + 0.05 * static_cast<double>(i % 9)));
  // four runs at a time, each waiting without spinning while the others compute
  testing::ScopedEnv passive{"OMP_WAIT_POLICY", std::string("PASSIVE")};
  std::vector<Result<std::vector<WordTimestamp>>> aligned(2 * said.size(), fail("not run"));
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        for (std::size_t j = next++; j < aligned.size(); j = next++)
          aligned[j] = align_segment(tmp / (std::to_string(j / 2) + "-segment.wav"), said[j / 2].text(), offset,
                                     j % 2 ? "Onnx" : "Gguf");
      });
    for (auto& w : workers) w.join();
  }
  std::vector<double> errors;
  for (std::size_t i = 0; i < said.size(); ++i) {
    const auto& gguf = aligned[2 * i];
    const auto& onnx = aligned[2 * i + 1];
    ASSERT_TRUE(gguf.ok()) << gguf.error();
    ASSERT_TRUE(onnx.ok()) << onnx.error();
    ASSERT_EQ(gguf->size(), said[i].words.size()) << said[i].text();
    ASSERT_EQ(onnx->size(), gguf->size());
    for (std::size_t k = 0; k < gguf->size(); ++k) {
      EXPECT_EQ((*gguf)[k].start, (*onnx)[k].start) << said[i].text() << " word " << k;
      EXPECT_EQ((*gguf)[k].end, (*onnx)[k].end) << said[i].text() << " word " << k;
      EXPECT_EQ(testing::words_of((*gguf)[k].word), std::vector<std::string>{said[i].words[k].word});
      if (k > 0) errors.push_back(std::abs((*gguf)[k].start - offset - said[i].words[k].start));
    }
  }
  ASSERT_FALSE(errors.empty());
  double sum = 0;
  for (double e : errors) sum += e;
  const double mean = sum / static_cast<double>(errors.size());
  std::printf("alignment: mean word-start error %.3f s (median %.3f s) over %zu words after the first\n", mean,
              testing::median(errors), errors.size());
  EXPECT_LE(mean, 0.05);
}

}  // namespace
}  // namespace quorle::alignment
