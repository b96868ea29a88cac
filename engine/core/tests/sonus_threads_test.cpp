// Every recogniser gives the same result, to the last bit of every probability, on 1, 2, 3,
// 4 and 8 threads, on an input long enough for 512 encoder frames and more: there a
// decoder's step attends over as many keys, the length at which a row's sum could be split
// among the threads. The models are small in width; the length is what matters.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/core/tests/result_dump.h"
#include "engine/core/tests/small_recognisers.h"
#include "engine/sonus.h"
#include "testing/mimo_asr_model.h"
#include "testing/whisper_writer.h"

namespace {

using namespace model_fixture;

struct Family {
  const char* backend;
  small_recognisers::Writer write;
  // 45 s: 562 frames at 80 ms, the slowest encoder rate here; the families that take one
  // 30 s window at a time get that, 1,500 frames at 20 ms, and those at 40 ms get 24 s, 600
  // frames (each further second is more graphs and barriers, which a busy machine makes slow)
  int seconds = 45;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.backend; }

using small_recognisers::layout;
using small_recognisers::with_tokenizer;

const Family kFamilies[] = {
    {"whisper",
     [](const fs::path&, const fs::path& model) {
       qt::WhisperShape shape;
       shape.n_audio_ctx = 1500;  // a whole 30 s window
       shape.n_mels = 80;
       return qt::write_whisper_file(model.string(), qt::whisper_random_model(shape, 1)).ok();
     }},
    {"parakeet", layout("parakeet", {{"layers", "1"}})},
    {"canary", layout("canary", {{"layers", "1"}, {"dec_layers", "1"}, {"max_ctx", "24"}})},
    {"canary-ctc", layout("canary_ctc", {{"layers", "1"}})},
    {"qwen3", layout("qwen3_asr", {{"layers", "1"}})},
    {"cohere", layout("cohere", {{"enc_layers", "1"}, {"layers", "1"}, {"max_ctx", "16"}})},
    {"granite", layout("granite_speech", {{"layers", "1"}, {"proj_layers", "1"}})},
    {"granite-nle", layout("granite_nle", {{"layers", "1"}, {"enc_layers", "2"}})},
    {"funasr", layout("funasr", {{"base", "1"}, {"tp", "1"}, {"layers", "1"}})},
    {"paraformer", layout("paraformer", {{"enc", "1"}, {"dec", "1"}})},
    {"sensevoice", layout("sensevoice", {{"base", "1"}, {"tp", "1"}})},
    {"voxtral", layout("voxtral", {{"layers", "1"}}), 30},
    {"voxtral4b", layout("voxtral4b", {{"layers", "1"}}), 30},
    {"wav2vec2", layout("wav2vec2", small_recognisers::wav2vec2())},
    {"vibevoice",
     layout("vibevoice", {{"d", "8"},
                          {"heads", "1"},
                          {"kv_heads", "1"},
                          {"ff", "8"},
                          {"texts", "256"},
                          {"stages", "3"},
                          {"ratios", "16,40"},  // 25 frames a second
                          {"channels", "4,4,4"},
                          {"depths", "1,0,1"},
                          {"conn", "8"}}),
     24},
    {"glm", layout("glm_asr", {{"layers", "1"}, {"d", "16"}})},
    {"kyutai", layout("kyutai_stt", {{"layers", "1"}, {"d", "8"}, {"filters", "2"}, {"mimi_d", "8"}})},
    {"firered-asr",
     layout("firered_asr", {{"d", "8"},
                            {"ff", "8"},
                            {"dec_ff", "8"},
                            {"kernel", "3"},
                            {"odim", "260"},
                            {"pe_maxlen", "4096"},
                            {"dec_pe", "16"}}),
     24},
    {"moonshine", with_tokenizer("moonshine", small_recognisers::moonshine())},
    {"moonshine-streaming", with_tokenizer("moonshine_streaming", small_recognisers::moonshine_streaming("4096"))},
    {"gemma4-e2b", layout("gemma4_e2b", {{"ple", "0"}, {"channels", "2"}, {"audio_ff", "16"}, {"ff", "16"}})},
    {"omniasr", layout("omniasr", small_recognisers::omniasr())},
    {"omniasr-llm", layout("omniasr", small_recognisers::omniasr_llm())},
    {"mimo-asr",
     [](const fs::path& dir, const fs::path& model) {
       auto m = qt::mimo_asr_model({});
       auto t = qt::mimo_tokenizer_model({});
       const fs::path tokenizer = dir / "tokenizer.gguf";
       setenv("MIMO_ASR_TOKENIZER_PATH", tokenizer.c_str(), 1);
       return m.ok() && t.ok() && qt::write_gguf(model.string(), *m).ok() &&
              qt::write_gguf(tokenizer.string(), *t).ok();
     }},
};

class SonusThreads : public ::testing::TestWithParam<Family> {};

TEST_P(SonusThreads, SameResultOnOneToEightThreadsOverALongInput) {
  const fs::path dir = temp_dir() / (std::string("threads-") + GetParam().backend);
  fs::create_directories(dir);
  const fs::path model = dir / "model.gguf";
  ASSERT_TRUE(GetParam().write(dir, model));
  const int samples = GetParam().seconds * 16000;
  const std::vector<float> pcm = noisy_tone(samples);
  std::string first;
  for (int threads : {1, 2, 3, 4, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    sonus_session* s = sonus_session_open(model.c_str(), GetParam().backend, threads);
    ASSERT_NE(s, nullptr) << sonus_last_error();
    // random weights seldom end by themselves: a few steps over the long input are the point
    s->max_new_tokens = 6;
    const std::string got = result_dump::dump(sonus_session_transcribe(s, pcm.data(), samples));
    sonus_session_close(s);
    ASSERT_NE(got, "null") << sonus_last_error();
    if (first.empty())
      first = got;
    else
      EXPECT_EQ(got, first);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, SonusThreads, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           std::string name = info.param.backend;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
