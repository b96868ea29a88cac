// Loading the legacy whisper container: what is logged, what a bad file is told, how the
// vocabulary is completed, and that a model without tensors computes on zeros.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>

#include "engine/families/whisper/tests/whisper_fixture.h"

namespace {

using namespace whisper_fixture;

// Writes small model files, good and deliberately damaged, opens them and checks the log, the
// returned context and the completed vocabulary. A refused file must give a null context together
// with a message naming the cause; an accepted one is inspected and then freed. Most tests start
// from the hand-set model, which has all its tensors, or from an empty one, which has a header but
// no tensors and is accepted with a warning. The last test runs such an empty model through mel,
// encoder and decoder.
TEST(WhisperModel, LoadLogsHyperparametersInOrder) {
  qt::TempDir dir;
  LogCapture log;
  whisper_context* ctx = open_model(dir, qt::whisper_hand_model(), false, false);
  ASSERT_NE(ctx, nullptr) << log.text();
  // The first and last entries stop short of the path and the size, which vary. The count of added
  // tokens is 51865 ids less the 75 entries the file lists, which gives 51790.
  const char* lines[] = {
      "whisper_init_from_file_with_params_no_state: loading model from '",
      "whisper_init_with_params_no_state: use gpu    = 0\n",
      "whisper_init_with_params_no_state: flash attn = 0\n",
      "whisper_init_with_params_no_state: gpu_device = 0\n",
      "whisper_init_with_params_no_state: dtw        = 0\n",
      "whisper_model_load: loading model\n",
      "whisper_model_load: n_vocab       = 51865\n",
      "whisper_model_load: n_audio_ctx   = 8\n",
      "whisper_model_load: n_audio_state = 16\n",
      "whisper_model_load: n_audio_head  = 1\n",
      "whisper_model_load: n_audio_layer = 1\n",
      "whisper_model_load: n_text_ctx    = 16\n",
      "whisper_model_load: n_text_state  = 16\n",
      "whisper_model_load: n_text_head   = 1\n",
      "whisper_model_load: n_text_layer  = 1\n",
      "whisper_model_load: n_mels        = 8\n",
      "whisper_model_load: ftype         = 0\n",
      "whisper_model_load: qntvr         = 0\n",
      "whisper_model_load: type          = 0 (unknown)\n",
      "whisper_model_load: adding 51790 extra tokens\n",
      "whisper_model_load: n_langs       = 99\n",
      "whisper_model_load: model size    = ",
  };
  size_t at = 0;
  for (const char* line : lines) {
    // Searching from the previous hit is what enforces the order: a line logged too early is not
    // found.
    const size_t found = log.text().find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log.text();
    at = found;
  }
  // 11 tensors outside the layers, 15 in the one encoder layer and 24 in the one decoder layer
  // make 50.
  EXPECT_EQ(ctx->model.n_loaded, 11 + 15 + 24);
  whisper_context_free(ctx);
}

// A change to a good file and the line it must produce.
struct BadFile {
  const char* name;
  std::function<void(qt::WhisperFile&)> change;
  // Matched as part of the log, so entries may leave out the function prefix.
  const char* message;
};

TEST(WhisperModel, FormatErrorsFailWithTheirMessage) {
  // Each case breaks one thing, and its message shows which check answers. With n_vocab = 100 the
  // special ids still start above 50000, so the highest of them, 50363, is reported. The f16 case
  // declares 128 elements of 2 bytes, 256 in all, where f32 needs 512.
  const BadFile cases[] = {
      {"GGUF magic", [](qt::WhisperFile& f) { f.magic = 0x46554747; },
       "whisper_model_load: invalid model data (bad magic)\n"},
      {"ggml in file order", [](qt::WhisperFile& f) { f.magic = 0x6C6D6767; }, "invalid model data (bad magic)\n"},
      {"unknown ftype", [](qt::WhisperFile& f) { f.shape.ftype = 5; }, "invalid model (bad ftype value 5)\n"},
      {"ftype past the list", [](qt::WhisperFile& f) { f.shape.ftype = 999; }, "invalid model (bad ftype value 999)\n"},
      {"five dimensions",
       [](qt::WhisperFile& f) {
         f.tensors[3].ne = {1, 1, 1, 1, 1};
       },
       "whisper_model_load: tensor has invalid n_dims = 5\n"},
      {"unknown name", [](qt::WhisperFile& f) { f.tensors[5].name = "decoder.bogus"; },
       "unknown tensor 'decoder.bogus' in model file\n"},
      {"a name with bytes that are not text", [](qt::WhisperFile& f) { f.tensors[5].name = "dec\x01\n\xFFx"; },
       "unknown tensor 'dec\\x01\\x0A\\xFFx' in model file\n"},
      {"missing tensor", [](qt::WhisperFile& f) { f.tensors.pop_back(); },
       "ERROR not all tensors loaded from model file - expected 50, got 49\n"},
      {"swapped extents",
       [](qt::WhisperFile& f) {
         // The element count stays at 128, so the size check passes and only the comparison of
         // extents can refuse the file.
         f.tensors[0].ne = {f.tensors[0].ne[1], f.tensors[0].ne[0]};
       },
       "tensor 'encoder.positional_embedding' has wrong shape in model file: got [8, 16, 1], expected [16, 8, 1]\n"},
      {"wrong element count",
       [](qt::WhisperFile& f) {
         f.tensors[0].ne = {16, 4};
         // The data shrinks with the extents, 16 x 4 = 64 values, so the record agrees with itself
         // and only disagrees with the model.
         f.tensors[0].values.resize(64);
       },
       "tensor 'encoder.positional_embedding' has wrong size in model file\nwhisper_model_load: shape: [16, 4, 1], "
       "expected: [16, 8, 1]\n"},
      {"f16 data for an f32 tensor", [](qt::WhisperFile& f) { f.tensors[0].type = GGML_TYPE_F16; },
       "tensor 'encoder.positional_embedding' has wrong size in model file: got 256, expected 512\n"},
      {"vocabulary longer than n_vocab", [](qt::WhisperFile& f) { f.shape.n_vocab = 10; },
       "invalid model (vocabulary of 75 entries for n_vocab = 10)\n"},
      {"special tokens outside the vocabulary", [](qt::WhisperFile& f) { f.shape.n_vocab = 100; },
       "invalid model (special token 50363 is outside n_vocab = 100)\n"},
      {"encoder and decoder widths differ", [](qt::WhisperFile& f) { f.shape.n_text_state = 32; },
       "invalid model (n_audio_state 16 differs from n_text_state 32)\n"},
      {"filters for other bands", [](qt::WhisperFile& f) { f.filter_n_mel = 7; },
       "invalid model (mel filters of 7 x 201 for 8 mel bands)\n"},
      {"head count not dividing the width", [](qt::WhisperFile& f) { f.shape.n_text_head = 3; },
       "invalid model (state width not a multiple of the head count)\n"},
      {"negative layer count", [](qt::WhisperFile& f) { f.shape.n_audio_layer = -1; },
       "invalid model (n_audio_layer = -1 is outside 0..1024)\n"},
      {"logits of every position past what a state can hold",
       [](qt::WhisperFile& f) {
         // 2^20 x 2^14 is 2^34, far over the limit of 2^28 logits. The product has to be formed in
         // more than 32 bits to be compared and printed correctly.
         f.shape.n_vocab = 1 << 20;
         f.shape.n_text_ctx = 1 << 14;
       },
       "invalid model (n_vocab 1048576 x n_text_ctx 16384 logits are more than 268435456)\n"},
      {"tensor type out of range", [](qt::WhisperFile& f) { f.tensors[0].type = static_cast<ggml_type>(4); },
       "tensor 'encoder.positional_embedding' has invalid type 4\n"},
  };
  qt::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one change cannot leak into the next.
    qt::WhisperFile f = qt::whisper_hand_model();
    c.change(f);
    LogCapture log;
    EXPECT_EQ(open_model(dir, f, false, false), nullptr);
    EXPECT_TRUE(log.has(c.message)) << log.text();
    // The general line must follow the specific one in every case, as the caller of the loader
    // adds it.
    EXPECT_TRUE(log.has("whisper_init_with_params_no_state: failed to load model\n")) << log.text();
  }
}

// Every bit of the header's values flipped, the largest among them: each refused open says
// why beyond "failed to load model".
TEST(WhisperModel, DamagedHeaderValuesAreRefusedWithAReason) {
  const std::vector<uint8_t> intact = qt::whisper_file_bytes(qt::whisper_hand_model());
  qt::TempDir dir;
  const std::string path = (dir / "m.bin").string();
  // magic, eleven values, the filter bank's two sizes
  for (size_t at = 4; at < 4 + 13 * 4; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("bit " + std::to_string(bit) + " of byte " + std::to_string(at));
      std::vector<uint8_t> bytes = intact;
      bytes[at] = static_cast<uint8_t>(bytes[at] ^ (1u << bit));
      qt::write_file(path, std::string(bytes.begin(), bytes.end()));
      LogCapture log;
      // The last error outlives an open, so without this a reason from an earlier round could pass
      // for this one's.
      sonus_log_clear_error();
      whisper_context* ctx = whisper_open_from_file(path.c_str(), cpu_options());
      // Some flips still give a model that loads; those are accepted and only need freeing.
      if (ctx) {
        whisper_context_free(ctx);
        continue;
      }
      std::string reason = sonus_log_last_error();
      const size_t closing = reason.find("whisper_init_with_params_no_state: failed to load model");
      // Cutting off the closing line leaves just the reason. A refusal that logged nothing else
      // ends up empty here and fails the check.
      if (closing != std::string::npos) reason.erase(closing);
      EXPECT_FALSE(reason.empty()) << log.text();
    }
  }
}

TEST(WhisperModel, NegativeDimensionCountIsInvalid) {
  qt::WhisperFile f = qt::whisper_hand_model();
  // The same file without tensors is exactly as long as everything ahead of the first tensor
  // record, so its size is the offset of that record.
  qt::WhisperFile header = f;
  header.tensors.clear();
  std::vector<uint8_t> bytes = qt::whisper_file_bytes(f);
  const int32_t minus_one = -1;
  // A record begins with its dimension count. The file writer takes that count from the extents,
  // which cannot be negative in number, so the bytes are patched instead.
  std::memcpy(bytes.data() + qt::whisper_file_bytes(header).size(), &minus_one, 4);
  qt::TempDir dir;
  qt::write_file(dir / "m.bin", std::string(bytes.begin(), bytes.end()));
  LogCapture log;
  EXPECT_EQ(whisper_init_from_file_with_params_no_state((dir / "m.bin").c_str(), cpu_options()), nullptr);
  EXPECT_TRUE(log.has("whisper_model_load: tensor has invalid n_dims = -1\n")) << log.text();
}

TEST(WhisperModel, MissingFileIsReported) {
  LogCapture log;
  // A path that cannot be opened gives a null context and a message that repeats the path.
  EXPECT_EQ(whisper_open_from_file("/nonexistent/model.bin", cpu_options()), nullptr);
  EXPECT_TRUE(log.has("whisper_init_from_file_with_params_no_state: failed to open '/nonexistent/model.bin'\n"));
}

// Headers of empty models and what they log and set.
TEST(WhisperModel, SizeClassesAndSpecialTokens) {
  struct Case {
    int n_vocab, n_audio_layer, ftype;
    const char* type_line;
    int eot, sot, translate, transcribe, solm, prev, nosp, not_, beg, n_langs;
  };
  // The rows show how the ids shift. From 51865 entries on, eot and sot move up by one; the
  // 51866th entry adds a language, which moves translate and everything after it by one more. In
  // each row translate is sot + 1 + n_langs, for example 50258 + 1 + 100 = 50359. The type follows
  // the encoder layer count, with 32 layers split by vocabulary size and 8 matching no class.
  const Case cases[] = {
      {51864, 4, 1, "type          = 1 (tiny)\n", 50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363, 99},
      {51865, 32, 1001, "type          = 5 (large)\n", 50257, 50258, 50358, 50359, 50360, 50361, 50362, 50363, 50364,
       99},
      {51866, 32, 1, "type          = 5 (large v3)\n", 50257, 50258, 50359, 50360, 50361, 50362, 50363, 50364, 50365,
       100},
      {51866, 8, 0, "type          = 0 (unknown)\n", 50257, 50258, 50359, 50360, 50361, 50362, 50363, 50364, 50365,
       100},
  };
  qt::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_line);
    qt::WhisperShape s;
    s.n_vocab = c.n_vocab;
    // Only the encoder depth varies. As the file holds no tensors, 32 layers need no data in it.
    s.n_audio_layer = c.n_audio_layer;
    s.n_text_layer = 1;
    s.ftype = c.ftype;
    LogCapture log;
    whisper_context* ctx = open_model(dir, qt::whisper_empty_model(s), false, false);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_TRUE(log.has(c.type_line)) << log.text();
    // The stored value combines two numbers: 1001 / 1000 gives quantization version 1, and the
    // remainder 1 is the ftype.
    if (c.ftype == 1001) {
      EXPECT_TRUE(log.has("ftype         = 1\n") && log.has("qntvr         = 1\n"));
    }
    // No tensors at all is accepted with this warning, whereas one missing out of 50 is an error.
    EXPECT_TRUE(log.has("WARN no tensors loaded from model file - assuming empty model for testing\n"));
    const auto& v = ctx->vocab;
    EXPECT_EQ((std::vector<int>{v.eot, v.sot, v.translate, v.transcribe, v.solm, v.prev, v.nosp, v.not_, v.beg}),
              (std::vector<int>{c.eot, c.sot, c.translate, c.transcribe, c.solm, c.prev, c.nosp, c.not_, c.beg}));
    EXPECT_EQ(v.num_languages(), c.n_langs);
    EXPECT_TRUE(log.has("n_langs       = " + std::to_string(c.n_langs) + "\n"));
    whisper_context_free(ctx);
  }
}

TEST(WhisperModel, AddedTokensAreNamedByTheirRole) {
  qt::WhisperShape s;
  s.n_vocab = 51866;
  s.n_audio_layer = s.n_text_layer = 1;
  qt::WhisperFile f = qt::whisper_empty_model(s);
  // It lands behind the 75 listed entries and so gets id 75; ids after it that have no role are
  // named as extra tokens, such as 100.
  f.vocab.push_back("");  // an empty entry is the empty text
  qt::TempDir dir;
  whisper_context* ctx = open_model(dir, f, false, false);
  ASSERT_NE(ctx, nullptr);
  // Timestamps count from [_BEG_], so 51865 - 50365 = 1500 is the last. Languages follow [_SOT_]
  // in id order, which puts yue, language 99, at 50259 + 99 = 50358.
  const std::pair<int, const char*> names[] = {
      {51864, "[_TT_1499]"}, {51865, "[_TT_1500]"},       {50257, "[_EOT_]"},       {50258, "[_SOT_]"},
      {50259, "[_LANG_en]"}, {50358, "[_LANG_yue]"},      {50359, "[_TRANSLATE_]"}, {50360, "[_TRANSCRIBE_]"},
      {50361, "[_SOLM_]"},   {50362, "[_PREV_]"},         {50363, "[_NOSP_]"},      {50364, "[_NOT_]"},
      {50365, "[_BEG_]"},    {100, "[_extra_token_100]"}, {qt::kHelloId, " hello"}, {75, ""},
  };
  for (const auto& [id, text] : names) EXPECT_STREQ(whisper_vocab_token_text(ctx, id), text) << id;
  // The empty text can be looked up like any other, so it has to be in the reverse map as well.
  EXPECT_EQ(ctx->vocab.token_to_id.at(""), 75);
  // Valid ids run from 0 to n_vocab - 1; the first one past the end yields null.
  EXPECT_EQ(whisper_vocab_token_text(ctx, 51866), nullptr);
  EXPECT_EQ(whisper_vocab_eot_id(ctx), 50257);
  whisper_context_free(ctx);
}

// A file of a few hundred bytes may declare close to a million ids past its list (a fuzz
// finding that spent seconds naming them in ordered maps): every id is still named.
TEST(WhisperModel, AShortListWithALargeVocabularyNamesEveryId) {
  qt::WhisperShape s;
  s.n_vocab = 786585;
  s.n_audio_layer = s.n_text_layer = 1;
  qt::TempDir dir;
  whisper_context* ctx = open_model(dir, qt::whisper_empty_model(s), false, false);
  ASSERT_NE(ctx, nullptr);
  // Read from the context, because the position of [_BEG_] moves with the vocabulary size and the
  // timestamp names are counted from it.
  const int beg = ctx->vocab.beg;
  EXPECT_STREQ(whisper_vocab_token_text(ctx, 786584), ("[_TT_" + std::to_string(786584 - beg) + "]").c_str());
  EXPECT_STREQ(whisper_vocab_token_text(ctx, beg), "[_BEG_]");
  // The name-to-id direction has to cover the added ids too, not just the id-to-name one.
  EXPECT_EQ(ctx->vocab.token_to_id.at("[_TT_1]"), beg + 1);
  EXPECT_EQ(whisper_vocab_token_text(ctx, -1), nullptr);
  EXPECT_EQ(whisper_vocab_token_text(ctx, 786585), nullptr);
  whisper_context_free(ctx);
}

TEST(WhisperModel, FlashAttentionTurnsDtwOff) {
  qt::TempDir dir;
  const std::string path = (dir / "m.bin").string();
  ASSERT_TRUE(qt::write_whisper_file(path, qt::whisper_hand_model()).ok());
  // Both features are requested at once. The open still succeeds: flash attention wins, and DTW is
  // switched off with a message.
  whisper_context_options o = cpu_options(true);
  o.dtw_token_timestamps = true;
  o.dtw_aheads_preset = DTW_AHEADS_N_TOP_MOST;
  o.dtw_n_top = 1;
  LogCapture log;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), o);
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(log.has(
      "whisper_init_with_params_no_state: dtw_token_timestamps is not supported with flash_attn - disabling\n"));
  EXPECT_TRUE(log.has("dtw        = 0\n"));
  // The context keeps the adjusted options, not the ones passed in, so later code sees DTW as off.
  EXPECT_FALSE(ctx->params.dtw_token_timestamps);
  whisper_context_free(ctx);
}

TEST(WhisperModel, EmptyModelComputesOnZeros) {
  qt::WhisperShape s;
  s.n_audio_layer = s.n_text_layer = 1;
  qt::TempDir dir;
  whisper_context* ctx = open_model(dir, qt::whisper_empty_model(s));
  ASSERT_NE(ctx, nullptr);
  std::vector<float> pcm(16000, 0.25f);
  ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), static_cast<int>(pcm.size()), 2), 0);
  // The order is fixed: the encoder reads the mel frames in the state, and the decoder reads the
  // encoder's output there.
  ASSERT_EQ(whisper_encode_with_state(ctx, ctx->state, 0, 2), 0);
  const whisper_token_id sot = ctx->vocab.sot;
  // A single token at position 0, so the logits hold one row of n_vocab values.
  ASSERT_EQ(whisper_decode_with_state(ctx, ctx->state, &sot, 1, 0, 2), 0);
  const float* logits = whisper_state_logits(ctx->state);
  // Exact comparison is right here, since zero weights give exact zeros. A NaN, or leftovers from
  // tensors that were never cleared, would fail it.
  for (int i = 0; i < ctx->vocab.n_vocab; ++i) ASSERT_EQ(logits[i], 0.0f) << i;
  whisper_context_free(ctx);
}

}  // namespace
