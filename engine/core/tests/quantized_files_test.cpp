// q8_0 model files for every recogniser: the writers quantize what the loader can take as
// q8_0 and keep the rest as a converter would, so each file opens and transcribes. A file a
// loader refuses says which tensor is wrong and how, through the flat interface and qdev.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/sonus.h"
#include "testing/mimo_asr_model.h"
#include "testing/moonshine_model.h"
#include "testing/run_program.h"
#include "testing/whisper_writer.h"

namespace {

using namespace model_fixture;

// Widths of 32 and 64, so the matrices fill whole q8_0 blocks.
struct Family {
  const char* backend;
  const char* layout;
  qt::GgufParams params;
};

// d=32, ff=64 and type=q8_0, with the family's other widths and types
qt::GgufParams q8(qt::GgufParams more) {
  more.insert({{"d", "32"}, {"ff", "64"}, {"type", "q8_0"}});
  return more;
}

// an audio encoder before a language model
const qt::GgufParams kAudioLm = q8({{"audio_d", "32"}, {"audio_ff", "64"}, {"audio_type", "q8_0"}});

const Family kFamilies[] = {
    {"parakeet", "parakeet", q8({{"dw_type", "q8_0"}})},
    {"canary", "canary", q8({{"max_ctx", "40"}, {"dw_type", "q8_0"}})},
    {"canary-ctc", "canary_ctc", q8({{"dw_type", "q8_0"}})},
    {"cohere", "cohere", q8({{"enc_d", "32"}, {"enc_ff", "64"}, {"enc_type", "q8_0"}})},
    {"qwen3", "qwen3_asr", kAudioLm},
    {"granite", "granite_speech",
     q8({{"enc_d", "32"},
         {"enc_ff", "64"},
         {"proj_d", "32"},
         {"proj_ff", "64"},
         {"head_dim", "16"},
         {"enc_type", "q8_0"}})},
    {"granite-nle", "granite_nle",
     q8({{"enc_d", "32"},
         {"enc_ff", "64"},
         {"hidden", "32"},
         {"proj_ff", "64"},
         {"head_dim", "16"},
         {"enc_type", "q8_0"}})},
    {"funasr", "funasr",
     q8({{"llm_d", "32"},
         {"llm_ff", "64"},
         {"ada_ff", "64"},
         {"ada_inner", "32"},
         {"enc_type", "q8_0"},
         {"fsmn_type", "q8_0"}})},
    {"sensevoice", "sensevoice", q8({{"fsmn_type", "q8_0"}, {"query_type", "q8_0"}})},
    {"paraformer", "paraformer", q8({{"cif_type", "q8_0"}})},
    {"voxtral", "voxtral", kAudioLm},
    {"voxtral4b", "voxtral4b", kAudioLm},
    // kernels of 10 and 3 and a positional convolution read only as floats
    {"wav2vec2", "wav2vec2", {{"type", "q8_0"}, {"conv_type", "q8_0"}}},
    // depthwise kernels of 7
    {"vibevoice", "vibevoice", {{"type", "q8_0"}}},
    {"glm", "glm_asr", q8({{"d", "64"}, {"audio_d", "32"}, {"audio_ff", "64"}, {"audio_type", "q8_0"}})},
    {"kyutai", "kyutai_stt", q8({{"mimi_d", "32"}, {"mimi_ff", "64"}, {"hidden", "64"}, {"book_type", "q8_0"}})},
    {"firered-asr", "firered_asr", q8({{"dec_ff", "64"}})},
    {"gemma4-e2b", "gemma4_e2b", kAudioLm},
    {"omniasr", "omniasr", {{"d", "32"}, {"type", "q8_0"}}},
    {"omniasr-llm", "omniasr", {{"kind", "llm"}, {"d", "32"}, {"d_dec", "32"}, {"type", "q8_0"}}},
    {"moonshine", "moonshine", q8({{"enc_ff", "64"}, {"ff", "32"}, {"c2", "64"}})},
    {"moonshine-streaming", "moonshine_streaming",
     q8({{"pos", "256"}, {"g", "32"}, {"enc_ff", "64"}, {"ff", "32"}, {"fe_type", "q8_0"}})},
    {"mimo-asr", "mimo_asr", {{"type", "q8_0"}}},
};

// The family's model in a folder of its own, with the companions its open looks for.
fs::path write_family(const Family& f) {
  const fs::path dir = temp_dir() / (std::string("q8-") + f.backend);
  fs::create_directories(dir);
  auto model = qt::gguf_layout(f.layout, f.params);
  if (!model) {
    ADD_FAILURE() << model.error();
    return {};
  }
  size_t quantized = 0;
  for (const auto& t : model->tensors) quantized += t.type == GGML_TYPE_Q8_0;
  EXPECT_GT(quantized, 0u) << "nothing in the file is q8_0";
  const fs::path path = dir / "model.gguf";
  if (auto written = qt::write_gguf(path.string(), *model); !written) {
    ADD_FAILURE() << written.error();
    return {};
  }
  if (f.layout == std::string("moonshine") || f.layout == std::string("moonshine_streaming")) {
    EXPECT_TRUE(qt::write_moonshine_tokenizer((dir / "tokenizer.bin").string(), qt::moonshine_layout_vocab()));
  }
  if (f.layout == std::string("mimo_asr")) {
    auto tokenizer = qt::mimo_tokenizer_model({{"d", "32"}, {"ff", "64"}, {"type", "q8_0"}});
    EXPECT_TRUE(tokenizer && qt::write_gguf((dir / "mimo-audio-tokenizer.gguf").string(), *tokenizer));
  }
  return path;
}

// Opens and transcribes a second of a noisy tone; "" when both answered, else the reason.
std::string open_and_transcribe(const fs::path& path, const char* backend) {
  sonus_session* s = sonus_session_open(path.c_str(), backend, 2);
  if (!s) return std::string("open: ") + sonus_last_error();
  s->max_new_tokens = 4;
  const std::vector<float> pcm = noisy_tone(16000);
  sonus_result* r = sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size()));
  const std::string reason = r ? "" : std::string("transcribe: ") + sonus_last_error();
  sonus_result_free(r);
  sonus_session_close(s);
  return reason;
}

TEST(QuantizedFiles, EveryRecogniserOpensAndTranscribesItsQ8File) {
  const auto no_env = scoped_env("MIMO_ASR_TOKENIZER_PATH", nullptr);
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.backend);
    const fs::path path = write_family(f);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(open_and_transcribe(path, f.backend), "");
  }
  // whisper's own container: matrices and the embedding q8_0, kernels f16
  qt::WhisperShape shape;
  shape.n_audio_state = shape.n_text_state = 32;
  shape.ftype = 7;
  const qt::WhisperFile file = qt::whisper_random_model(shape, 3);
  size_t quantized = 0;
  for (const auto& t : file.tensors) quantized += t.type == GGML_TYPE_Q8_0;
  EXPECT_EQ(quantized, 1 + 6u * 2 + 10u * 2);  // the embedding; 6 a layer each side, 4 more for cross-attention
  const fs::path path = temp_dir() / "q8-whisper.bin";
  ASSERT_TRUE(qt::write_whisper_file(path.string(), file));
  EXPECT_EQ(open_and_transcribe(path, "whisper"), "");
}

// The first vector the loader reads as floats (a norm or a bias), written as q8_0.
std::string retype_a_vector(qt::GgufModel& m) {
  for (auto& t : m.tensors)
    if (t.shape.size() == 1 && t.type == GGML_TYPE_F32 && t.shape[0] % 32 == 0) {
      t.type = GGML_TYPE_Q8_0;
      return t.name;
    }
  return {};
}

TEST(QuantizedFiles, ARefusedTensorIsNamedWithItsFault) {
  const auto no_env = scoped_env("MIMO_ASR_TOKENIZER_PATH", nullptr);
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.backend);
    const fs::path path = write_family(f);
    ASSERT_FALSE(path.empty());
    auto model = qt::gguf_layout(f.layout, f.params);
    ASSERT_TRUE(model);
    const std::string name = retype_a_vector(*model);
    ASSERT_NE(name, "");
    ASSERT_TRUE(qt::write_gguf(path.string(), *model));
    const std::string reason = open_and_transcribe(path, f.backend);
    EXPECT_NE(reason.find("'" + name + "' has type q8_0"), std::string::npos) << reason;
  }
}

// whisper's container, whose loader takes every matrix at the header's type: a q8_0 header
// over a matrix left at f16 (what the writer used to make), and widths no q8_0 row can hold.
TEST(QuantizedFiles, WhisperSaysWhichTensorOrWidthDoesNotFitItsType) {
  qt::WhisperShape wide;
  wide.n_audio_state = wide.n_text_state = 32;
  wide.ftype = 7;
  qt::WhisperFile f16_matrix = qt::whisper_random_model(wide, 3);
  for (auto& t : f16_matrix.tensors)
    if (t.name == "encoder.blocks.0.mlp.0.weight") t.type = GGML_TYPE_F16;
  qt::WhisperShape narrow = wide;
  narrow.n_audio_state = narrow.n_text_state = 16;
  struct Case {
    const char* name;
    qt::WhisperFile file;
    std::string reason;
  };
  const Case cases[] = {
      {"an f16 matrix", f16_matrix,
       "tensor 'encoder.blocks.0.mlp.0.weight' has wrong size in model file: got 8192, expected 4352"},
      {"rows of 16", qt::whisper_random_model(narrow, 3), "widths are not a multiple of the q8_0 block of 32"},
  };
  const fs::path wav = temp_dir() / "refused-whisper.wav";
  qt::write_wav_16k(wav, std::vector<std::int16_t>(16000, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = temp_dir() / (std::string("refused-whisper-") + c.name + ".bin");
    ASSERT_TRUE(qt::write_whisper_file(path.string(), c.file));
    const std::string reason = open_and_transcribe(path, "whisper");
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // the developer tool prints the same reason where it used to print only that it had none
    const qt::ProgramRun run =
        qt::run_program({QDEV_PROGRAM, "engine", "transcribe", path.string(), "whisper", wav.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.out.find("no session: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
  }
}

}  // namespace
