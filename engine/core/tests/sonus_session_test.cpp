// Backend list, opening sessions by name and alias, closing them, and the companion
// files some families load beside their model.

#include "engine/core/sonus_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/sonus.h"
#include "engine/core/tests/sonus_fakes.h"

namespace {

namespace fs = std::filesystem;
using sonus_fakes::FamilyOverride;

// The return value is the length of the whole list without its terminator, whatever the buffer
// holds, so a caller can detect a cut and needs 443 bytes for all 442 characters.
TEST(SonusBackends, ListIsCutToTheBufferButReportsItsFullLength) {
  char small[10];
  // Filling with a visible character proves that any terminator found later was written by the
  // call.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(sonus_list_backends(small, 10), 442);
  // Ten bytes leave room for nine characters and the terminator, so the cut can fall inside a
  // name.
  EXPECT_EQ(std::string(small), "whisper,p");

  std::vector<char> exact(443, 'x');
  EXPECT_EQ(sonus_list_backends(exact.data(), 443), 442);
  EXPECT_EQ(std::strlen(exact.data()), 442u);

  std::vector<char> roomy(500, 'x');
  EXPECT_EQ(sonus_list_backends(roomy.data(), 500), 442);
  // Index 442 is the terminator; everything after it must be cleared too, not left as the caller
  // had it.
  for (size_t i = 442; i < roomy.size(); ++i) ASSERT_EQ(roomy[i], '\0') << "padded with NUL at " << i;

  // One byte too few costs the last character, never the terminator.
  std::vector<char> short_by_one(442, 'x');
  EXPECT_EQ(sonus_list_backends(short_by_one.data(), 442), 442);
  EXPECT_EQ(std::strlen(short_by_one.data()), 441u);

  char one = 'x';
  EXPECT_EQ(sonus_list_backends(&one, 1), 442);
  EXPECT_EQ(one, '\0');
  // With no room even for a terminator, or no buffer, the call reports -1 instead of a length.
  EXPECT_EQ(sonus_list_backends(small, 0), -1);
  EXPECT_EQ(sonus_list_backends(nullptr, 10), -1);

  // 42 names, each one the open accepts.
  std::stringstream names(roomy.data());
  std::string name;
  int count = 0;
  // The roomy buffer is read here because it holds the complete list.
  while (std::getline(names, name, ',')) {
    ++count;
    EXPECT_NE(sonus::find_family(name), nullptr) << name;
  }
  EXPECT_EQ(count, 42);
}

// Every family row gets this fake: it records what the open passed and hands out a context.
struct Recorder {
  // The open callback receives nothing but the request, so whatever it records has to live in
  // statics. These outlast a test: SetUp resets the counters and the fail switch, but this request
  // stays until the next open.
  static inline sonus_open_request last;
  static inline int opened = 0;
  static inline int closed = 0;
  static inline bool fail = false;
  static void* open(const sonus_open_request& r) {
    // Recorded before the failure check, so a refused open leaves its request behind as well.
    last = r;
    if (fail) return nullptr;
    ++opened;
    // The value does not matter; a heap object gives every session its own non-null context, which
    // close must delete as the same type.
    return new int(7);
  }
  static void close(void* ctx) {
    ++closed;
    delete static_cast<int*>(ctx);
  }
};

// Puts the recorder behind every family row, so these tests follow name lookup and request
// building without a real model file.
class SonusOpen : public testing::Test {
 protected:
  void SetUp() override {
    Recorder::opened = Recorder::closed = 0;
    Recorder::fail = false;
    ops_.open = Recorder::open;
    ops_.close = Recorder::close;
    for (const auto& row : sonus::family_rows()) {
      overrides_.push_back(std::make_unique<FamilyOverride>(row.family, &ops_));
    }
  }
  sonus_family_ops ops_;
  // Declared after ops_ and therefore destroyed before it, so no override outlives the operations
  // it points to.
  std::vector<std::unique_ptr<FamilyOverride>> overrides_;
};

// The call returns the limit actually in force, not the one asked for: a request for 8 yields 1,
// and the session stores the same. Without a session it returns -1.
TEST_F(SonusOpen, FamiliesWithoutSeparateStatesRunOneCallAtATime) {
  sonus_session* s = sonus_session_open("/models/m.gguf", "parakeet", 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sonus_session_set_parallel(s, 8), 1);
  EXPECT_EQ(s->parallel, 1);
  EXPECT_EQ(sonus_session_set_parallel(nullptr, 8), -1);
  sonus_session_close(s);
}

// Names match by exact case and are not trimmed, so "Whisper" and "whisper " are refused. The
// stored name is not always the family's: "kokoro-tts" is stored as "kokoro", while "megaasr"
// keeps its own spelling under qwen3_asr. Names that merely begin with "omniasr" are accepted too,
// as "omniasrX" shows, but the shorter "omnias" is not.
TEST_F(SonusOpen, NamesSelectFamiliesAndStoreTheirCanonicalBackend) {
  struct Case {
    const char* name;
    const char* family;  // null: refused
    const char* stored;
  };
  const Case cases[] = {
      {"whisper", "whisper", "whisper"},
      {"Whisper", nullptr, nullptr},
      {"WHISPER", nullptr, nullptr},
      {"kokoro-tts", "kokoro", "kokoro"},
      {"mega-asr", "qwen3_asr", "mega-asr"},
      {"megaasr", "qwen3_asr", "megaasr"},
      {"qwen3-tts", "qwen3_tts", "qwen3-tts"},
      {"granite-4.1-plus", "granite_speech", "granite-4.1-plus"},
      {"granite-4.1-nar", "granite_nle", "granite-4.1-nar"},
      {"fastconformer-ctc", "canary_ctc", "fastconformer-ctc"},
      {"hubert", "wav2vec2", "hubert"},
      {"vibevoice-tts", "vibevoice", "vibevoice"},
      {"glm", "glm_asr", "glm"},
      {"moshi-stt", "kyutai_stt", "moshi-stt"},
      {"omniasr", "omniasr", "omniasr"},
      {"omniasr-llm-unlimited", "omniasr", "omniasr-llm-unlimited"},
      {"omniasrX", "omniasr", "omniasrX"},
      {"omnias", nullptr, nullptr},
      {"kartoffelbox", "chatterbox", "chatterbox"},
      {"voxcpm2", "voxcpm2", "voxcpm2-tts"},
      {"cosyvoice3-llm", "cosyvoice3", "cosyvoice3-tts"},
      {"indextts-1.5", "indextts", "indextts"},
      {"f5", "f5_tts", "f5-tts"},
      {"translate", "m2m100", "m2m100"},
      {"m2m100-wmt21", "m2m100", "m2m100"},
      {"t5", "t5", "madlad"},
      {"mimo", "mimo_asr", "mimo-asr"},
      {"voxtral4b", "voxtral4b", "voxtral4b"},
      {"", nullptr, nullptr},
      {"whisper ", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    sonus_session* s = sonus_session_open("/models/m.gguf", c.name, 2);
    // A refused name has no session, so the loop must move on before the checks below dereference
    // it.
    if (!c.family) {
      EXPECT_EQ(s, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_STREQ(s->family->family, c.family) << c.name;
    EXPECT_STREQ(sonus_session_backend_name(s), c.stored) << c.name;
    EXPECT_EQ(s->model_path, "/models/m.gguf");
    sonus_session_close(s);
  }
  // Every context handed out during the loop must have been given back by the matching session
  // close.
  EXPECT_EQ(Recorder::opened, Recorder::closed);
}

// The has_ flags say which settings a family takes. The values beside them are compared only where
// a flag makes them meaningful, except for the ones that are filled in regardless.
TEST_F(SonusOpen, DeviceSettingsFollowTheRow) {
  struct Case {
    const char* name;
    bool threads, verbosity, gpu, flash;
    int verbosity_value;
  };
  const Case cases[] = {
      {"whisper", false, false, true, true, 0},     {"parakeet", true, true, true, true, 0},
      {"funasr", true, true, true, false, 0},       {"canary-ctc", true, true, false, false, 0},
      {"wav2vec2", false, false, false, false, 0},  {"glm-asr", true, false, false, false, 0},
      {"moonshine", false, false, false, false, 0}, {"orpheus", false, true, true, true, 0},
      {"kokoro", false, false, true, true, 0},      {"chatterbox", true, true, true, true, 1},
      {"f5-tts", true, true, false, false, 0},      {"m2m100", true, true, false, false, 1},
  };
  for (const auto& c : cases) {
    sonus_session* s = sonus_session_open("m.gguf", c.name, 3);
    ASSERT_NE(s, nullptr) << c.name;
    const sonus_open_request& r = Recorder::last;
    EXPECT_STREQ(r.model_path, "m.gguf");
    // The session's thread count is passed on even to families whose own thread flag is off, such
    // as whisper.
    EXPECT_EQ(r.session_threads, 3) << c.name;
    EXPECT_EQ(r.has_threads, c.threads) << c.name;
    if (c.threads) {
      EXPECT_EQ(r.n_threads, 3) << c.name;
    }
    EXPECT_EQ(r.has_verbosity, c.verbosity) << c.name;
    if (c.verbosity) {
      EXPECT_EQ(r.verbosity, c.verbosity_value) << c.name;
    }
    EXPECT_EQ(r.has_use_gpu, c.gpu) << c.name;
    EXPECT_EQ(r.has_flash_attn, c.flash) << c.name;
    // Both switches read true for every row, including wav2vec2, where neither flag is set; the
    // flag alone decides whether a switch applies.
    EXPECT_TRUE(r.use_gpu);
    EXPECT_TRUE(r.flash_attn);
    sonus_session_close(s);
  }
}

TEST_F(SonusOpen, ThreadsDefaultFieldsAndFailures) {
  // Zero and negative counts both fall back to 4 threads, in the session and in the request alike.
  for (int threads : {0, -3}) {
    sonus_session* s = sonus_session_open("m.gguf", "parakeet", threads);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_threads, 4);
    EXPECT_EQ(Recorder::last.n_threads, 4);
    // fields every session starts with
    EXPECT_EQ(s->best_of, 1);
    EXPECT_EQ(s->beam_size, 1);
    EXPECT_TRUE(s->punctuation);
    EXPECT_FLOAT_EQ(s->entropy_threshold, 2.4f);
    EXPECT_FLOAT_EQ(s->grammar_penalty, 100.0f);
    EXPECT_TRUE(s->language.empty());
    sonus_session_close(s);
  }
  EXPECT_EQ(sonus_session_open(nullptr, "whisper", 1), nullptr);
  EXPECT_EQ(sonus_session_open("m.gguf", nullptr, 1), nullptr);
  // The loop above has already closed sessions, so the check compares against this count rather
  // than zero.
  const int closed = Recorder::closed;
  // From here the fake returns no context. Passing that null on to close would still raise the
  // counter, which is how the check below would notice it.
  Recorder::fail = true;
  EXPECT_EQ(sonus_session_open("m.gguf", "wav2vec2", 1), nullptr);
  EXPECT_EQ(Recorder::closed, closed) << "a failed open leaves no context to close";
  sonus_session_close(nullptr);
  EXPECT_STREQ(sonus_session_backend_name(nullptr), "");
}

// Uses no fixture, since SonusOpen would install working operations for every family, and this
// test needs one that has none.
TEST(SonusOpenUnbuilt, AFamilyWithoutOperationsFailsLikeAnUnloadableModel) {
  FamilyOverride none("parakeet", nullptr);
  // Capture has to begin before the open, because the message is written during that call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(sonus_session_open("/m/p.gguf", "parakeet", 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "parakeet: failed to load '/m/p.gguf': this engine is built without the family\n");
}

// Gives each test a scratch folder and fake loaders that note what they were asked to load, so the
// order and choice of companion files can be checked without real weights.
class Companions : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("quorle-companions-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // A path set in the developer's environment would replace the search in the folder and change
    // the results.
    for (const char* v :
         {"COSYVOICE3_FLOW_PATH", "COSYVOICE3_HIFT_PATH", "COSYVOICE3_VOICES_PATH", "COSYVOICE3_CAMPPLUS_PATH"}) {
      unsetenv(v);
    }
    // Both are static because the loaders cannot see the fixture object, so they must be emptied
    // before each test.
    loaded.clear();
    failing.clear();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // The flow path is the only one of these variables that a test here sets.
    unsetenv("COSYVOICE3_FLOW_PATH");
  }
  // One byte is enough, as the fake loaders never open the file.
  void touch(const char* name) { std::ofstream(dir_ / name) << "x"; }

  static inline std::vector<std::string> loaded;
  static inline std::string failing;
  // Each companion gets its own instance, because the loader receives no argument that tells its
  // kind. Kind indexes the names below, so the order of load<0> to load<4> in run() must match
  // both this list and the fields of the loaders struct.
  template <int Kind>
  static int load(void*, const char* path) {
    static const char* kinds[] = {"flow", "hift", "voices", "campplus", "s3tok"};
    // Only the file name is kept, so expectations do not depend on the scratch folder:
    // "/nowhere/flow.gguf" is noted as "flow=flow.gguf".
    loaded.push_back(std::string(kinds[Kind]) + "=" + fs::path(path).filename().string());
    // Non-zero reports failure; the call is noted first, so a failed load still shows in the list.
    return failing == kinds[Kind] ? 1 : 0;
  }
  bool run() {
    const sonus::cosyvoice3_loaders loaders{load<0>, load<1>, load<2>, load<3>, load<4>};
    // The model file itself is never created; its path serves to find the folder to search.
    return sonus::load_cosyvoice3_companions(nullptr, (dir_ / "cosyvoice3-llm.gguf").string(), loaders);
  }
  fs::path dir_;
};

// Uses the real operations, not the recorder, so that the first case carries the whisper loader's
// own messages through to the caller, joined by a semicolon.
TEST(SonusLastError, AFailedOpenTellsItsCallerWhy) {
  const fs::path dir = fs::temp_directory_path() / ("sonus-last-error-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path bad = dir / "bad.gguf";
  std::ofstream(bad) << "not a model";
  struct Case {
    const char* path;
    const char* backend;
    const char* reason;
  };
  const Case cases[] = {
      {bad.c_str(), "whisper",
       "whisper_model_load: invalid model data (bad magic); whisper_init_with_params_no_state: failed to load model"},
      {bad.c_str(), "no-such-family", "sonus: no model family is named 'no-such-family'"},
      {nullptr, "whisper", "sonus: a session needs a model path and a backend name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sonus_session_open(c.path, c.backend, 1), nullptr);
    // Ends the capture and drops the text, keeping the expected error output out of the test log.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string(sonus_last_error()).find(c.reason), std::string::npos) << sonus_last_error();
    // the reason belongs to the thread whose call failed
    std::string other = "unset";
    // A fresh thread must see an empty reason. Starting from "unset" shows that the lambda really
    // ran and replaced it.
    std::thread([&] { other = sonus_last_error(); }).join();
    EXPECT_EQ(other, "");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(sonus_session_transcribe(nullptr, nullptr, 0), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(sonus_last_error(), "sonus: nothing to transcribe: no session or no samples");
  fs::remove_all(dir);
}

// With both flow files present the q8_0 one is taken, and voices.gguf serves when
// cosyvoice3-voices.gguf is absent. The missing campplus file is passed over without failing the
// load.
TEST_F(Companions, CandidatesInOrderAndOptionalOnesOnlyWhenPresent) {
  for (const char* f : {"cosyvoice3-flow.gguf", "cosyvoice3-flow-q8_0.gguf", "cosyvoice3-hift.gguf", "voices.gguf",
                        "cosyvoice3-s3tok.gguf"}) {
    touch(f);
  }
  EXPECT_TRUE(run());
  EXPECT_EQ(loaded, (std::vector<std::string>{"flow=cosyvoice3-flow-q8_0.gguf", "hift=cosyvoice3-hift.gguf",
                                              "voices=voices.gguf", "s3tok=cosyvoice3-s3tok.gguf"}));
  loaded.clear();
  failing = "campplus";
  // The file must exist, or the optional loader would not be called and its failure would go
  // untested.
  touch("cosyvoice3-campplus.gguf");
  EXPECT_TRUE(run()) << "the optional loaders do not decide";
}

// The path from the variable reaches the loader although no such file exists. When that required
// load fails, the run stops there: hift and voices are present but never asked for.
TEST_F(Companions, EnvironmentPathIsTakenUntestedAndRequiredFailuresFail) {
  touch("cosyvoice3-flow.gguf");
  touch("cosyvoice3-hift.gguf");
  touch("cosyvoice3-voices.gguf");
  setenv("COSYVOICE3_FLOW_PATH", "/nowhere/flow.gguf", 1);
  failing = "flow";
  EXPECT_FALSE(run());
  EXPECT_EQ(loaded, (std::vector<std::string>{"flow=flow.gguf"}));

  loaded.clear();
  failing.clear();
  // The flow load now succeeds, still through the variable, and the absent hift file ends the run
  // before voices is tried.
  fs::remove(dir_ / "cosyvoice3-hift.gguf");
  EXPECT_FALSE(run()) << "no vocoder file";
  EXPECT_EQ(loaded, (std::vector<std::string>{"flow=flow.gguf"}));

  // A bare file name means the current folder, and a backslash counts as a separator on every
  // platform.
  EXPECT_EQ(sonus::model_folder("model.gguf"), ".");
  EXPECT_EQ(sonus::model_folder("C:\\m\\x.gguf"), "C:\\m");
  EXPECT_EQ(sonus::model_folder("/a/b/x.gguf"), "/a/b");
}

}  // namespace
