// One cut segment through the real aligner: sox-made tones, the tone-coded ONNX model
// under ONNX Runtime, the synthetic GGUF model under the speech engine; and a whole local
// transcription with the stand-in recogniser and the real aligner.
#include "alignment/ctc_segment.h"

#include <gtest/gtest.h>

#include <functional>

#include "alignment/ctc_align.h"
#include "alignment/ctc_model.h"
#include "alignment/wav2vec2_logits.h"
#include "testing/fake_engine.h"
#include "testing/fixtures.h"
#include "testing/tone_wav2vec2.h"
#include "testing/wav2vec2_model.h"
#include "transcription/local_flow.h"

namespace quorle::alignment {
namespace {

namespace fs = std::filesystem;

// Gives each test its own model folder, vocabulary and recording of three tones. No model is
// installed by default, so a test that needs one calls an install function first. tmp has to stay
// the first member, because the others build their paths from it.
class SegmentAlignment : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv home{"HOME", tmp.path().string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  testing::ScopedEnv model_dir{"QORLE_MODEL_DIR", (tmp / "models").string()};
  testing::ScopedEnv vocab_path{"QUORLE_VOCAB_PATH", (tmp / "vocab.json").string()};
  fs::path models = tmp.path() / "models";
  fs::path tones = tmp.path() / "tones.wav";

  void SetUp() override {
    reset_ctc_vocab_for_tests();
    fs::create_directories(models);
    // The ids are the score columns that the characters are aligned against, with 0 as the blank.
    testing::write_file(tmp / "vocab.json", R"({"<pad>": 0, "甲": 1, "乙": 2, "丙": 3})");
    testing::write_three_tones_wav(tones);
  }
  void TearDown() override { reset_ctc_vocab_for_tests(); }

  void install_onnx(const testing::ToneModelOptions& o = {}) {
    testing::write_tone_wav2vec2_onnx(models / kOnnxAlignModel, o);
  }
  // ASSERT macros need a function returning void; a failure here leaves this helper but does not
  // by itself stop the calling test.
  void install_gguf() {
    auto m = testing::wav2vec2_model({{"model", "tone"}});
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE(testing::write_gguf((models / kGgufAlignModel).string(), *m).ok());
  }
  std::string err;  // standard error of the last align()
  // The default offset of 12.5 s puts the segment in the middle of a longer recording, so times
  // that were not shifted stand out. Each call replaces err.
  Result<Segment> align(const std::string& text, AlignModelKind kind, double offset = 12.5) {
    ::testing::internal::CaptureStderr();
    auto r = ctc_align_segment({tones.string(), text, offset, kind});
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
};

// The segment keeps the spaces around its text, but they produce no words.
TEST_F(SegmentAlignment, OnnxRouteTimesEachCharacterFromItsToneInTheRecording) {
  install_onnx();
  auto seg = align(" 甲乙丙 ", AlignModelKind::Onnx);
  ASSERT_TRUE(seg.ok()) << seg.error();
  EXPECT_EQ(seg->text, " 甲乙丙 ");
  EXPECT_FALSE(seg->speaker_id.has_value());
  ASSERT_TRUE(seg->words.has_value());
  struct W {
    const char* word;
    double start, end;
  };
  // At 0.02 s per frame these spans are 35, 20 and 29 frames, 84 in all. The words therefore end
  // at 12.5 + 1.68 = 14.18, slightly before the 1.7 s recording does at 14.2.
  const W want[] = {{"甲", 12.5, 13.2}, {"乙", 13.2, 13.6}, {"丙", 13.6, 14.18}};
  ASSERT_EQ(seg->words->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*seg->words)[i].word, want[i].word);
    EXPECT_NEAR((*seg->words)[i].start, want[i].start, 1e-9) << want[i].word;
    EXPECT_NEAR((*seg->words)[i].end, want[i].end, 1e-9) << want[i].word;
  }
  EXPECT_DOUBLE_EQ(seg->start, 12.5);
  // The segment's end follows its last word, not the length of the recording.
  EXPECT_NEAR(seg->end, 14.18, 1e-9);
  EXPECT_NE(err.find("[CTC] 使用 DirectML GPU 进行推理，线程数 4\n"), std::string::npos) << err;
}

TEST_F(SegmentAlignment, GgufRouteRunsTheEngineModel) {
  install_gguf();
  auto seg = align("甲乙丙", AlignModelKind::Gguf);
  ASSERT_TRUE(seg.ok()) << seg.error();
  ASSERT_TRUE(seg->words.has_value());
  ASSERT_EQ(seg->words->size(), 3u);
  EXPECT_DOUBLE_EQ(seg->words->front().start, 12.5);
  EXPECT_NEAR(seg->words->back().end, 12.5 + 84 * 0.02, 1e-6);
  // Exact equality is right here: neighbouring words share a border, and adding the same offset to
  // two equal doubles gives equal results.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ((*seg->words)[i].start, (*seg->words)[i - 1].end);
  EXPECT_NE(err.find("[CTC] 对齐耗时："), std::string::npos) << err;
  EXPECT_NE(err.find("s, 音频：1.70s, 推理速度："), std::string::npos) << err;
}

// ctc_align reports an error for text without alignable characters, but a segment of this kind is
// still a success: it keeps its text, has no words and covers the whole recording, 12.5 to 14.2.
TEST_F(SegmentAlignment, NothingToAlignGivesTheSegmentsOwnSpan) {
  struct Case {
    const char* text;
    AlignModelKind kind;
  };
  // No model is installed: none must be needed.
  const Case cases[] = {
      {"   ", AlignModelKind::Unavailable},
      {"", AlignModelKind::Onnx},
      {"。", AlignModelKind::Unavailable},
      {" ，。！", AlignModelKind::Gguf},
  };
  for (const auto& c : cases) {
    auto seg = align(c.text, c.kind);
    ASSERT_TRUE(seg.ok()) << c.text << ": " << seg.error();
    EXPECT_EQ(seg->text, c.text);
    EXPECT_DOUBLE_EQ(seg->start, 12.5);
    EXPECT_DOUBLE_EQ(seg->end, 12.5 + 1.7);
    EXPECT_FALSE(seg->words.has_value()) << c.text;
  }
}

TEST_F(SegmentAlignment, FailuresNameTheirStep) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    AlignModelKind kind;
    std::string want_prefix;
  };
  // The error lists the searched folders in order: the configured one, then the one under HOME.
  const std::string dirs = models.string() + ", " + (tmp.path() / "Documents" / "quorle" / "models").string();
  // The kind chosen for the run is binding, so an installed ONNX file does not rescue a run that
  // asked for GGUF. Errors carry the prefix of the step that failed, which tells a model problem
  // from a vocabulary problem.
  const Case cases[] = {
      {"no model for the run", nullptr, AlignModelKind::Unavailable, "对齐模型未找到，请先在 quorle 下载对齐模型"},
      {"GGUF missing though ONNX is there", [this] { install_onnx(); }, AlignModelKind::Gguf,
       "wav2vec2 对齐失败：对齐模型未找到，请先在 quorle 软件中下载模型。已检查目录：" + dirs},
      {"GGUF that does not load", [this] { testing::write_file(models / kGgufAlignModel, "GGUF broken"); },
       AlignModelKind::Gguf,
       "wav2vec2 对齐失败：Wav2Vec2 推理失败：sonus-sys 未返回 logits，模型路径：" +
           (models / kGgufAlignModel).string()},
      {"ONNX with an unusable output", [this] { install_onnx({.output_name = "out"}); }, AlignModelKind::Onnx,
       "wav2vec2 对齐失败：对齐异常,请下载v2版本的对齐模型"},
      {"vocabulary unusable",
       [this] {
         install_onnx();
         testing::write_file(tmp / "vocab.json", R"({"甲": -1})");
       },
       AlignModelKind::Onnx, std::string("CTC 对齐失败：") + kEmptyVocab},
  };
  for (const auto& c : cases) {
    fs::remove_all(models);
    fs::create_directories(models);
    // A vocabulary kept from an earlier case could otherwise hide the broken file that the last
    // case writes.
    reset_ctc_vocab_for_tests();
    // The first case has no preparation, and calling an empty std::function would throw.
    if (c.prepare) c.prepare();
    auto seg = align("甲乙", c.kind);
    ASSERT_FALSE(seg.ok()) << c.what;
    EXPECT_TRUE(seg.error().starts_with(c.want_prefix)) << c.what << ": " << seg.error();
  }
  // The last case's model and unusable vocabulary are still in place, so this also shows that an
  // unreadable recording is reported ahead of the vocabulary.
  auto missing = ctc_align_segment({(tmp / "missing.wav").string(), "甲", 0, AlignModelKind::Onnx});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("读取切段音频样本失败：")) << missing.error();
}

// The second word goes in reversed, 1.0 to 0.5. Shifted, its end would be 13.0, before its start
// at 13.5, so it is raised to 13.5 and the word has zero length.
TEST(OffsetWordTimes, ShiftsAndNeverEndsBeforeTheStart) {
  std::vector<WordTimestamp> words{{"a", 0.0, 3.2, std::nullopt}, {"b", 1.0, 0.5, std::nullopt}};
  offset_word_times(words, 12.5);
  EXPECT_DOUBLE_EQ(words[0].start, 12.5);
  EXPECT_DOUBLE_EQ(words[0].end, 15.7);
  EXPECT_DOUBLE_EQ(words[1].start, 13.5);
  EXPECT_DOUBLE_EQ(words[1].end, 13.5);
}

// The stand-in recogniser names each tone burst; the real aligner times its characters.
class StandInRecogniserRealAligner : public SegmentAlignment {
 protected:
  // Base class members are constructed first, so tmp already exists when these paths are built.
  testing::ScopedEnv vad{"QUORLE_FIRERED_VAD_MODEL_PATH", (tmp / "firered-vad.gguf").string()};
  testing::ScopedFakeEngine fake;
  std::string model = (tmp / "qwen3-asr-test.gguf").string();

  // The base SetUp comes first because it creates the model folder and the default vocabulary,
  // which individual tests then overwrite.
  void SetUp() override {
    SegmentAlignment::SetUp();
    transcription::set_aligner(&ctc_aligner());
    testing::write_file(tmp / "firered-vad.gguf", "vad");
    testing::write_file(model, "model");
    // The engine's counters outlive a single test, and the last test expects exactly zero
    // transcriptions.
    testing::reset_fake_engine_stats();
    // The tests expect chunks at 2.5 and 6.0 s: 2.5 s of silence, a 1.0 s burst, and another 2.5 s
    // of silence before the second burst.
    testing::write_tone_bursts(tmp / "bursts.wav", {400, 600}, 1.0, 2.5);
  }
  std::string run_log, run_err;  // the last run's transcription-log events and standard error
  // Runs a whole transcription and keeps what the tests inspect. Events other than
  // transcription-log are ignored, and each payload is stored as one line of JSON, so a message in
  // run_log is followed by its closing quote.
  Result<TranscriptionResultFile> run() {
    transcription::LocalTranscriptionArgs args;
    args.audio_path = (tmp / "bursts.wav").string();
    args.model = model;
    run_log.clear();
    ::testing::internal::CaptureStderr();
    auto r = transcription::transcribe_audio_local(
        [&](const std::string& event, const json::Json& payload) {
          if (event == "transcription-log") run_log += json::dump(payload) + "\n";
        },
        args, nullptr);
    run_err = ::testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST_F(StandInRecogniserRealAligner, WordsFollowOneAnotherFromEachChunksStart) {
  install_onnx();
  // Some characters of each chunk's text (今天天气很好, 我们去公园散步), within the 5 columns.
  testing::write_file(tmp / "vocab.json", R"({"<pad>": 0, "今": 1, "天": 2, "我": 3, "们": 4})");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->segments.size(), 2u);
  const double chunk_starts[] = {2.5, 6.0};
  for (std::size_t i = 0; i < 2; ++i) {
    const Segment& s = r->segments[i];
    ASSERT_TRUE(s.words.has_value() && !s.words->empty()) << s.text;
    // The first character owns any silence before it, so its word starts exactly where the chunk
    // does.
    EXPECT_NEAR(s.words->front().start, chunk_starts[i], 1e-6) << s.text;
    EXPECT_DOUBLE_EQ(s.start, s.words->front().start);
    for (std::size_t w = 1; w < s.words->size(); ++w)
      EXPECT_EQ((*s.words)[w].start, (*s.words)[w - 1].end) << s.text << " word " << w;
    EXPECT_DOUBLE_EQ(s.end, s.words->back().end);
  }
}

TEST_F(StandInRecogniserRealAligner, WithoutAVocabularyTheRecognitionIsKeptUnaligned) {
  // Overrides the fixture's path for this test with a file whose folder does not exist either.
  testing::ScopedEnv no_vocab{"QUORLE_VOCAB_PATH", (tmp / "absent" / "vocab.json").string()};
  const std::function<void()> installs[] = {[&] { install_onnx(); }, [&] { install_gguf(); }};
  for (const auto& install : installs) {
    // Forces the vocabulary to be looked up again, so that the warning is expected from each
    // model's run.
    reset_ctc_vocab_for_tests();
    fs::remove_all(models);
    fs::create_directories(models);
    install();
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->segments.size(), 2u);
    const double chunk_starts[] = {2.5, 6.0};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_FALSE(r->segments[i].text.empty());
      // Without alignment the times are the recogniser's, and they still begin at the chunk
      // starts.
      EXPECT_NEAR(r->segments[i].start, chunk_starts[i], 1e-6) << r->segments[i].text;
    }
    EXPECT_NE(run_err.find("⚠️ 加载词汇表失败：vocab.json 未找到, 使用空映射\n"), std::string::npos)
        << run_err;
    EXPECT_NE(run_log.find(transcription::kAlignmentSkipped), std::string::npos) << run_log;
    // The log line announcing alignment must be absent: the step is skipped as a whole, not tried
    // and then given up.
    EXPECT_EQ(run_log.find("执行分段 CTC 对齐"), std::string::npos) << run_log;
  }
}

// A vocabulary that cannot time the text keeps the recognition as it came, the
// way a missing one does, with one line saying why.
TEST_F(StandInRecogniserRealAligner, AVocabularyThatDoesNotFitKeepsTheRecognisersTimes) {
  struct Case {
    const char* what;
    const char* vocab;
    std::string log_line;  // in the transcription log
    const char* err_line;  // on standard error, or nothing
  };
  const std::string skipped = transcription::kAlignmentSkipped;
  // With 5 columns the usable ids are 0 to 4, so 5 is the smallest id that does not fit. A
  // vocabulary of special tokens is treated like a missing one, with the cause on standard error
  // and no reason in brackets in the log.
  const Case cases[] = {
      {"an id at the model's width (5 columns)", R"({"<pad>": 0, "今": 1, "天": 2, "我": 5})",
       skipped + "（对齐词汇表的 id 5 超出对齐模型的输出宽度 5）", nullptr},
      {"special tokens only", R"({"<pad>": 0})", skipped, "⚠️ 加载词汇表失败：词汇表不含可对齐的字符："},
      {"none of the text's characters", R"({"<pad>": 0, "甲": 1})", skipped + "（" + kTextNotInVocab + "）",
       nullptr},
  };
  const std::function<void()> installs[] = {[&] { install_onnx(); }, [&] { install_gguf(); }};
  for (const auto& install : installs) {
    fs::remove_all(models);
    fs::create_directories(models);
    install();
    // What the recogniser gave, as a run without any vocabulary keeps it.
    testing::write_file(tmp / "vocab.json", "not JSON");
    reset_ctc_vocab_for_tests();
    // This baseline is taken anew for each model, and the cases below must reproduce its segments
    // in full: text, times and words.
    auto own = run();
    ASSERT_TRUE(own.ok()) << own.error();
    ASSERT_EQ(own->segments.size(), 2u);
    for (const auto& c : cases) {
      testing::write_file(tmp / "vocab.json", c.vocab);
      // Without this the run could go on using the vocabulary loaded for the previous case.
      reset_ctc_vocab_for_tests();
      auto r = run();
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r->segments, own->segments) << c.what;
      // The added quote closes the JSON string, so the message must end right there. For special
      // tokens only, this proves that no bracketed reason follows.
      EXPECT_NE(run_log.find(c.log_line + "\""), std::string::npos) << c.what << ": " << run_log;
      if (c.err_line) {
        EXPECT_NE(run_err.find(c.err_line), std::string::npos) << c.what << ": " << run_err;
      }
      // An id outside the scores must be noticed beforehand, not show up as a failed backtrack for
      // every segment.
      EXPECT_EQ(run_err.find("CTC 回溯失败"), std::string::npos) << c.what << ": " << run_err;
    }
  }
}

// The fixture leaves the model folder empty. The zero count shows that the missing model is
// noticed before any time is spent on recognition.
TEST_F(StandInRecogniserRealAligner, WithoutAnAlignmentModelTheRunFailsBeforeRecognising) {
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "对齐模型未找到，请先在 quorle 下载对齐模型");
  EXPECT_EQ(testing::fake_engine_stats().transcribes, 0);
}

}  // namespace
}  // namespace quorle::alignment
