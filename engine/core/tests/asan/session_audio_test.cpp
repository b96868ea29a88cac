// Every recogniser's session on audio of the lengths a user brings (none, 1, 10 and 31
// seconds) and on samples that are not numbers: each call answers, or answers null with a
// reason; nothing stops the program, reads out of bounds or lets an exception out (this
// program is built with AddressSanitizer). Small synthetic models keep the run short.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/tests/small_recognisers.h"
#include "engine/sonus.h"
#include "testing/gguf_writer.h"
#include "testing/mimo_asr_model.h"
#include "testing/whisper_writer.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

// One recogniser: its backend name and how its files are written into a folder.
struct Family {
  const char* backend;
  small_recognisers::Writer write;
};

using small_recognisers::layout;
using small_recognisers::with_tokenizer;

const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"whisper",
       [](const fs::path&, const fs::path& model) {
         qt::WhisperShape shape;
         return qt::write_whisper_file(model.string(), qt::whisper_random_model(shape, 1)).ok();
       }},
      {"parakeet", layout("parakeet", {{"layers", "1"}, {"ctc", "1"}})},
      {"canary", layout("canary", {{"layers", "1"}, {"dec_layers", "1"}, {"max_ctx", "24"}})},
      {"canary-ctc", layout("canary_ctc", {{"layers", "1"}})},
      {"qwen3", layout("qwen3_asr", {{"chain", "hi"}, {"layers", "1"}})},
      {"cohere", layout("cohere", {{"chain", "hi"}, {"enc_layers", "1"}, {"layers", "1"}, {"max_ctx", "16"}})},
      {"granite", layout("granite_speech", {{"chain", "hi"}, {"layers", "1"}, {"proj_layers", "1"}})},
      {"granite-nle", layout("granite_nle", {{"draft", "hi"}, {"layers", "1"}, {"enc_layers", "2"}})},
      {"funasr", layout("funasr", {{"chain", "hi"}, {"base", "1"}, {"tp", "1"}, {"layers", "1"}})},
      {"paraformer", layout("paraformer", {{"enc", "1"}, {"dec", "1"}})},
      {"sensevoice", layout("sensevoice", {{"base", "1"}, {"tp", "1"}})},
      {"voxtral", layout("voxtral", {{"chain", "hi"}, {"layers", "1"}})},
      {"voxtral4b", layout("voxtral4b", {{"hi", "1"}, {"layers", "1"}})},
      {"wav2vec2", layout("wav2vec2", small_recognisers::wav2vec2())},
      // a downsampling of 3200 as the real encoders have: 7.5 frames a second
      {"vibevoice", layout("vibevoice", {{"reply", "72"},
                                         {"d", "8"},
                                         {"heads", "1"},
                                         {"kv_heads", "1"},
                                         {"ff", "8"},
                                         {"texts", "256"},
                                         {"stages", "3"},
                                         {"ratios", "40,80"},
                                         {"channels", "4,4,4"},
                                         {"depths", "1,0,1"},
                                         {"conn", "8"}})},
      {"glm", layout("glm_asr", {{"chain", "hi"}, {"layers", "1"}, {"d", "16"}})},
      {"kyutai", layout("kyutai_stt", {{"chain", "hi"}, {"layers", "1"}, {"d", "8"}, {"filters", "2"}, {"mimi_d", "8"}})},
      // position tables long enough for the longest input
      {"firered-asr", layout("firered_asr", {{"chain", "5.6"},
                                             {"d", "8"},
                                             {"ff", "8"},
                                             {"dec_ff", "8"},
                                             {"kernel", "3"},
                                             {"odim", "260"},
                                             {"pe_maxlen", "1024"},
                                             {"dec_pe", "4"}})},
      {"moonshine", with_tokenizer("moonshine", small_recognisers::moonshine())},
      {"moonshine-streaming", with_tokenizer("moonshine_streaming", small_recognisers::moonshine_streaming("1600"))},
      {"gemma4-e2b",
       layout("gemma4_e2b", {{"chain", "hi"}, {"ple", "0"}, {"channels", "2"}, {"audio_ff", "16"}, {"ff", "16"}})},
      {"omniasr", layout("omniasr", small_recognisers::omniasr())},
      {"omniasr-llm", layout("omniasr", small_recognisers::omniasr_llm())},
      {"mimo-asr",
       [](const fs::path& dir, const fs::path& model) {
         auto m = qt::mimo_asr_model({{"chain", "hi"}});
         auto t = qt::mimo_tokenizer_model({});
         const fs::path tokenizer = dir / "tokenizer.gguf";
         setenv("MIMO_ASR_TOKENIZER_PATH", tokenizer.c_str(), 1);
         return m.ok() && t.ok() && qt::write_gguf(model.string(), *m).ok() &&
                qt::write_gguf(tokenizer.string(), *t).ok();
       }},
  };
  return all;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<float> tone(double seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  return pcm;
}

// The calls of one family, in a child process so that the families run side by side and a
// stop is caught. Faults go to `faults`, one a line; the call in progress to `current`.
[[noreturn]] void run_family(const Family& f, const fs::path& dir) {
  std::ofstream faults(dir / "faults", std::ios::trunc);
  auto now = [&](const std::string& what) { std::ofstream(dir / "current", std::ios::trunc) << what; };
  const fs::path model = dir / "model.gguf";
  now("writing the model");
  if (!f.write(dir, model)) {
    faults << "cannot write the model\n";
    _exit(0);
  }
  now("open");
  sonus_session* s = sonus_session_open(model.c_str(), f.backend, 2);
  if (!s) {
    faults << "the model does not open: " << sonus_last_error() << "\n";
    _exit(0);
  }
  struct Input {
    std::string name;
    std::vector<float> samples;
    const char* refusal;  // null: an answer, or null with any reason
  };
  std::vector<Input> inputs;
  inputs.push_back({"no samples", {}, "nothing to transcribe"});
  for (double seconds : {1.0, 10.0, 31.0}) inputs.push_back({std::to_string(seconds) + " s", tone(seconds), nullptr});
  std::vector<float> nan = tone(1.0), inf = tone(1.0);
  nan[100] = std::numeric_limits<float>::quiet_NaN();
  inf[8000] = -std::numeric_limits<float>::infinity();
  inputs.push_back({"a NaN sample", nan, "sample 100 is NaN"});
  inputs.push_back({"an infinite sample", inf, "sample 8000 is infinite"});
  for (const Input& in : inputs) {
    now(in.name);
    sonus_result* r = sonus_session_transcribe(s, in.samples.data(), static_cast<int>(in.samples.size()));
    const std::string reason = sonus_last_error();
    if (in.refusal && (r || reason.find(in.refusal) == std::string::npos))
      faults << in.name << ": not refused with \"" << in.refusal << "\" (" << reason << ")\n";
    if (!r && reason.empty()) faults << in.name << ": null without a reason\n";
    sonus_result_free(r);
  }
  now("close");
  sonus_session_close(s);
  faults.close();
  _exit(0);
}

TEST(SessionAudio, EveryLengthAndNonNumbersAnswerOrSayWhy) {
  const fs::path root = fs::temp_directory_path() / ("quorle-session-audio-" + std::to_string(getpid()));
  const std::vector<Family>& all = families();
  const size_t at_once = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 6);
  std::vector<pid_t> pids(all.size(), -1);
  auto dir_of = [&](size_t i) { return root / std::to_string(i); };
  auto finish = [&](size_t i) {
    int status = 0;
    const std::string name = all[i].backend;
    if (waitpid(pids[i], &status, 0) != pids[i] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << name << ": the program stopped during " << read_all(dir_of(i) / "current") << "\n"
                    << read_all(dir_of(i) / "stderr");
      return;
    }
    std::ifstream in(dir_of(i) / "faults");
    for (std::string line; std::getline(in, line);) ADD_FAILURE() << name << ": " << line;
  };
  std::fflush(stdout);
  std::fflush(stderr);
  for (size_t i = 0; i < all.size(); ++i) {
    if (i >= at_once) finish(i - at_once);
    fs::create_directories(dir_of(i));
    const pid_t pid = fork();
    if (pid == 0) {
      // the engine's lines go to a file, so a stop can be shown with them
      if (!std::freopen((dir_of(i) / "stderr").c_str(), "w", stderr)) _exit(2);
      run_family(all[i], dir_of(i));
    }
    pids[i] = pid;
  }
  for (size_t i = all.size() > at_once ? all.size() - at_once : 0; i < all.size(); ++i) finish(i);
  fs::remove_all(root);
}

// The layout's own defaults: an encoder that halves the samples, so ten seconds ask for
// 120,000 prompt positions. The run refuses them before it allocates.
TEST(SessionAudio, APromptPastTheLanguageModelIsRefusedWithItsLength) {
  const fs::path dir = fs::temp_directory_path() / ("quorle-session-long-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path model = dir / "model.gguf";
  ASSERT_TRUE(layout("vibevoice", {})(dir, model));
  sonus_session* s = sonus_session_open(model.c_str(), "vibevoice", 2);
  ASSERT_NE(s, nullptr) << sonus_last_error();
  const std::vector<float> pcm = tone(10.0);
  EXPECT_EQ(sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size())), nullptr);
  EXPECT_NE(std::string(sonus_last_error()).find("prompt positions"), std::string::npos) << sonus_last_error();
  sonus_session_close(s);
  fs::remove_all(dir);
}

}  // namespace
