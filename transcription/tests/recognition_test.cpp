// Chunk recognition and voice-activity chunking against scripted engine answers.
#include <gtest/gtest.h>

#include <mutex>

#include "testing/fake_engine.h"
#include "testing/fixtures.h"
#include "transcription/chunk_recognition.h"
#include "transcription/engine_api.h"
#include "transcription/vad_chunking.h"

namespace quorle::transcription {
namespace {
namespace fs = std::filesystem;

// One scripted answer: segments of (text, t0, t1, tokens of (text, t0, t1, p)).
struct Tok {
  const char* text;
  int64_t t0, t1;
  float p;
};
struct Seg {
  const char* text;
  int64_t t0, t1;
  std::vector<Tok> tokens;
};
struct Script {
  std::vector<Seg> segments;
  int calls = 0;
  std::string language = "(none)";
};
// The scripted functions capture nothing, so they share their answer and their call record through
// this global. Assigning a new script from segments alone also puts calls back to 0 and language
// back to "(none)".
Script g_script;

// The result handle is ignored: it is only the address of g_script cast to the engine's type, so
// these lookups go straight to the global and never read through the pointer. Indexes are not
// checked.
const Seg& S(const sonus_result*, int i) { return g_script.segments[static_cast<std::size_t>(i)]; }
const Tok& T(const sonus_result* r, int i, int j) { return S(r, i).tokens[static_cast<std::size_t>(j)]; }

// Declare it after the table it points to, as the tests do: locals are destroyed in reverse order,
// so null is set while the table still exists.
struct UseApi {
  explicit UseApi(const EngineApi* a) { set_engine_api(a); }
  ~UseApi() { set_engine_api(nullptr); }
};

// Starts from the fake engine's table and replaces only the recognition calls and the result
// readers. The two transcribe entries leave different marks in g_script.language, which lets a
// test tell whether a language was passed on.
EngineApi scripted() {
  EngineApi api = testing::fake_engine_api();
  api.transcribe = [](sonus_session*, const float*, int) {
    ++g_script.calls;
    // Written on each call, so a language left by an earlier transcribe_ex call cannot pass for
    // this one's.
    g_script.language = "(none)";
    return reinterpret_cast<sonus_result*>(&g_script);
  };
  api.transcribe_ex = [](sonus_session*, const float*, int, const char* lang) {
    ++g_script.calls;
    g_script.language = lang;
    return reinterpret_cast<sonus_result*>(&g_script);
  };
  // The result is the global script itself, so there is nothing to release.
  api.result_free = [](sonus_result*) {};
  api.n_segments = [](const sonus_result*) { return static_cast<int>(g_script.segments.size()); };
  api.segment_text = [](const sonus_result* r, int i) { return S(r, i).text; };
  // Segment and token times are in hundredths of a second: WordsFromTokens scripts 100 and expects
  // a start of 1.0.
  api.segment_t0 = [](const sonus_result* r, int i) { return S(r, i).t0; };
  api.segment_t1 = [](const sonus_result* r, int i) { return S(r, i).t1; };
  api.n_tokens = [](const sonus_result* r, int i) { return static_cast<int>(S(r, i).tokens.size()); };
  api.token_text = [](const sonus_result* r, int i, int j) { return T(r, i, j).text; };
  api.token_t0 = [](const sonus_result* r, int i, int j) { return T(r, i, j).t0; };
  api.token_t1 = [](const sonus_result* r, int i, int j) { return T(r, i, j).t1; };
  api.token_p = [](const sonus_result* r, int i, int j) { return T(r, i, j).p; };
  return api;
}

TEST(ChunkRecognition, LanguageAndEmptyAudio) {
  EngineApi api = scripted();
  UseApi use(&api);
  // The scripted transcribe functions ignore their session argument, so a null handle is enough
  // here.
  EngineSession session(nullptr, "qwen3", nullptr);
  // The blank middle segment must vanish and the others must be trimmed before they are joined
  // with a newline, which gives "一\n二" and no empty line between.
  g_script = {{{" 一 ", 0, 10, {}}, {"  ", 0, 0, {}}, {"二", 10, 20, {}}}};
  struct Case {
    const char* lang;
    // "(none)" means the call went through transcribe without a language. "AUTO" and blank text
    // must take that way, while " ja " must reach transcribe_ex trimmed.
    const char* engine_saw;
  } cases[] = {{"zh", "zh"}, {" ja ", "ja"}, {"AUTO", "(none)"}, {"  ", "(none)"}, {"", "(none)"}};
  std::vector<float> samples(160, 0.1f);
  for (const auto& c : cases) {
    auto t = session_transcribe_text(session, samples, c.lang);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, "一\n二");
    EXPECT_EQ(g_script.language, c.engine_saw) << c.lang;
  }
  g_script.calls = 0;
  EXPECT_EQ(*session_transcribe_text(session, {}, "zh"), "");
  EXPECT_EQ(g_script.calls, 0);  // no samples: no engine call
  // The explicit length 3 keeps the zero byte inside the string; built from the bare literal it
  // would end after "z". The position in the expected message counts from 0.
  auto nul = session_transcribe_text(session, samples, std::string("z\0h", 3));
  EXPECT_EQ(nul.error(), "语言参数包含非法字符：nul byte found in provided data at position: 1");
}

TEST(ChunkRecognition, WordsFromTokens) {
  EngineApi api = scripted();
  UseApi use(&api);
  EngineSession session(nullptr, "parakeet", nullptr);
  // The first segment has no text of its own, so " hello" can come only from its tokens. The blank
  // third token adds neither a word nor a trailing space.
  g_script = {{
      {"", 100, 200, {{" he", 100, 150, -1.0f}, {"llo", 150, 140, 0.0f}, {" ", 150, 160, 0.5f}}},
      {"", 300, 400, {}},                     // no text, no words: dropped
      {"整句", 500, 450, {}},                  // no words: its own times, end raised to start
  }};
  auto segs = session_transcribe_words(session, std::vector<float>(160, 0.1f), "en");
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(segs->size(), 2u);
  const Segment& a = (*segs)[0];
  EXPECT_EQ(a.text, " hello");  // joined token texts, untrimmed
  ASSERT_EQ(a.words->size(), 2u);
  // A token probability of -1 becomes an absent confidence, while 0 is a real value and is kept.
  EXPECT_FALSE((*a.words)[0].confidence.has_value());
  EXPECT_EQ((*a.words)[1].confidence, 0.0f);
  EXPECT_EQ((*a.words)[1].end, 1.5);  // end before start becomes start
  EXPECT_EQ(a.start, 1.0);
  EXPECT_EQ((*segs)[1].start, 5.0);
  EXPECT_EQ((*segs)[1].end, 5.0);
  EXPECT_FALSE((*segs)[1].words.has_value());
}

// Member order matters: tmpdir reads tmp's path, so tmp has to be built first and destroyed last.
class Chunking : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  testing::ScopedFakeEngine fake;
};

TEST_F(Chunking, SilenceIsOneChunkOfTheInputItself) {
  testing::write_file(tmp / "firered-vad.gguf", "v");
  testing::ScopedEnv vad{"QUORLE_FIRERED_VAD_MODEL_PATH", (tmp / "firered-vad.gguf").string()};
  testing::write_tone_bursts(tmp / "quiet.wav", {}, 0, 3.0);
  auto r = detect_speech_chunks(tmp / "quiet.wav", 25.0);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->chunks.size(), 1u);
  // With no speech found, the whole 3 s recording becomes one span and the chunk points at the
  // input path, not at a cut copy.
  EXPECT_EQ(r->chunks[0].path, (tmp / "quiet.wav").string());
  EXPECT_EQ(r->spans, (std::vector<Span>{{0.0, 3.0}}));

  // Spans closer than 2 s share a chunk but stay separate spans.
  testing::write_tone_bursts(tmp / "close.wav", {400, 600, 800}, 0.5, 1.0);
  // The bursts lie 1 s apart and take about 3.5 s from first to last, far below the 25 s limit, so
  // neither rule splits the chunk.
  auto c = detect_speech_chunks(tmp / "close.wav", 25.0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->spans.size(), 3u);
  EXPECT_EQ(c->chunks.size(), 1u);
}

TEST_F(Chunking, DetectorModelErrors) {
  testing::write_tone_bursts(tmp / "a.wav", {400}, 0.5, 0.5);
  testing::ScopedEnv none{"QUORLE_FIRERED_VAD_MODEL_PATH", (tmp / "missing.gguf").string()};
  EXPECT_EQ(detect_speech_chunks(tmp / "a.wav", 25.0).error(), "没找到语音识别vad模型");
  // A model file the engine cannot load falls back to Silero, and there is none.
  fs::create_directory(tmp / "folder.gguf");
  testing::write_file(tmp / "bad.gguf", "v");
  EngineApi api = testing::fake_engine_api();
  api.firered_load = [](const char*) -> sonus_firered_vad* { return nullptr; };
  // Takes effect for the rest of this test. On leaving, it sets null rather than putting an
  // earlier table back.
  UseApi use(&api);
  // The variable set through none still names a missing file, as that guard lives to the end of
  // the test, so the search has to go on to the other variables.
  testing::ScopedEnv bad{"VAD_MODEL_PATH", (tmp / "bad.gguf").string()};
  testing::ScopedEnv folder{"QUORLE_VAD_MODEL_PATH", (tmp / "folder.gguf").string()};  // passed over
  auto r = detect_speech_chunks(tmp / "a.wav", 25.0);
  // VAD_MODEL_PATH names the FireRedVAD file, which will not load; Silero then finds
  // the same file through the same variable, and its context cannot be made from it.
  EXPECT_EQ(r.error(), "创建 VAD 上下文失败: Whisper returned a null pointer.. 模型路径: " + (tmp / "bad.gguf").string());
}

}  // namespace
}  // namespace quorle::transcription
