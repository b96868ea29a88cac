// glm-asr on small synthetic models: the load's checks, the front end, the encoder with
// its partial rotation and the language model against the double-precision reference,
// sampling, the prompt tokenizer, text assembly and whole transcriptions of the hand-set
// chain model through the session interface.

#include "engine/families/glm_asr/glm_asr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

#include "engine/core/sonus_decode.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/glm_asr/glm_asr_impl.h"
#include "testing/glm_asr_model.h"
#include "testing/reference_ops.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

std::string capture_end() { return testing::internal::GetCapturedStderr(); }

// Generates a synthetic model, lets the caller alter it in memory and writes it out. An empty path
// means that generating or writing failed, and the load that follows then fails in the test.
fs::path write_with(const std::string& name, const qt::GgufParams& params,
                    const std::function<void(qt::GgufModel&)>& change) {
  auto model = qt::glm_asr_model(params);
  if (!model) return {};
  change(*model);
  const fs::path path = temp_dir() / (name + ".gguf");
  return qt::write_gguf(path.string(), *model) ? path : fs::path();
}

// Tensors are dropped by exact name, which is how the tests make a file with a required or an
// optional tensor missing.
fs::path write_model(const std::string& name, const qt::GgufParams& params, const std::vector<std::string>& drop = {}) {
  return write_with(name, params, [&](qt::GgufModel& m) {
    for (const auto& d : drop) std::erase_if(m.tensors, [&](const qt::GgufTensor& t) { return t.name == d; });
  });
}

// Silent by default, so a test that captures stderr and compares it whole sees just the error
// lines.
glm_asr_context* open(const fs::path& path, int verbosity = 0) {
  glm_asr_context_params p = glm_asr_context_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  return glm_asr_init_from_file(path.c_str(), &p);
}

// Covers what a load refuses or accepts, how end ids are read, how decoder layers are split
// between backends, and the small setters and getters with out-of-range and null arguments.
TEST(GlmAsr, LoadChecksAndSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> drop;
    bool loads;
    std::string line;
  };
  const Case cases[] = {
      {"a missing language-model tensor",
       {"llm.blk.1.ffn.up.weight"},
       false,
       "glm_asr: required tensor 'llm.blk.1.ffn.up.weight' not found in GGUF\n"},
      {"a missing encoder tensor",
       {"audio.conv2.bias"},
       false,
       "glm_asr: required tensor 'audio.conv2.bias' not found in GGUF\n"},
      {"a missing output matrix",
       {"lm_head.weight"},
       false,
       "glm_asr: required tensor 'lm_head.weight' not found in GGUF\n"},
      {"optional biases may be absent",
       {"audio.blk.0.attn_q.bias", "proj.linear_2.bias"},
       true,
       "glm_asr: loaded 1 audio + 2 LLM layers, vocab 59264\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    // Verbosity 1 is needed for the case that loads: its expected line is an informational one.
    glm_asr_context* ctx = open(write_model("load", {}, c.drop), 1);
    const std::string err = capture_end();
    EXPECT_EQ(ctx != nullptr, c.loads);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Failed loads arrive here with null, so the test also relies on the free function accepting
    // it.
    glm_asr_free(ctx);
  }

  // end ids: none, or at most four
  struct Ends {
    uint32_t count;
    std::vector<int32_t> want;
  };
  // The file holds six ids, 7 to 12, in each case and the count decides how many are used: 0 gives
  // none, 2 gives 7 and 8, and 6 is cut to the first four.
  for (const Ends& e : {Ends{0, {}}, Ends{2, {7, 8}}, Ends{6, {7, 8, 9, 10}}}) {
    const fs::path path = write_with("ends", {}, [&](qt::GgufModel& m) {
      m.keys.push_back({"glmasr.num_eos_tokens", e.count});
      for (uint32_t i = 0; i < 6; ++i) m.keys.push_back({"glmasr.eos_token_id_" + std::to_string(i), 7 + i});
    });
    glm_asr_context* c = open(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->end_ids(), e.want) << e.count;
    glm_asr_free(c);
  }

  // decoder layers from K on go to the CPU backend; the encoder and the rest stay
  for (const auto& [value, split] : {std::pair{"1", true}, std::pair{"2", false}, std::pair{"-1", false}}) {
    const auto env = scoped_env("SONUS_N_GPU_LAYERS", value);
    testing::internal::CaptureStderr();
    glm_asr_context* ctx = open(write_model("offload", {}));
    const std::string err = capture_end();
    ASSERT_NE(ctx, nullptr) << value;
    EXPECT_EQ(err.find("glm_asr: layer offload: gpu=[0,1), cpu=[1,2) (SONUS_N_GPU_LAYERS=1)\n") != std::string::npos,
              split)
        << err;
    EXPECT_EQ(ctx->rt.weights.buffer_cpu != nullptr, split) << value;
    glm_asr_free(ctx);
  }

  glm_asr_context* c = open(write_model("settings", {}));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->end_ids(), (std::vector<int32_t>{59246, 59253, 59255}));
  EXPECT_EQ(c->enc.n_rot, 4);  // half of each 8-wide head
  // The smallest width is 1, so 0 and -2 both end there.
  for (const auto& [set, want] : {std::pair{3, 3}, std::pair{0, 1}, std::pair{-2, 1}}) {
    glm_asr_set_beam_size(c, set);
    EXPECT_EQ(c->params.beam_size, want) << set;
  }
  // Must do nothing rather than crash.
  glm_asr_set_beam_size(nullptr, 3);
  // texts exist for the 256 byte tokens; the rest of the vocabulary is empty
  EXPECT_STREQ(glm_asr_token_text(c, ' '), "\xC4\xA0");
  EXPECT_STREQ(glm_asr_token_text(c, 59246), "");
  // Ids run from 0 to 59263, so this is the first one past the end.
  EXPECT_STREQ(glm_asr_token_text(c, 59264), "");
  EXPECT_STREQ(glm_asr_token_text(c, -1), "");
  EXPECT_STREQ(glm_asr_token_text(nullptr, 1), "");
  glm_asr_free(c);
}

// Checks the frame count for several lengths, that a fitted spectrogram always gives the same
// number of embeddings, and that unusable tables are reported when audio is processed and not at
// load.
TEST(GlmAsr, FrontEndTablesAndFrameCounts) {
  glm_asr_context* c = open(write_model("frames", {}));
  ASSERT_NE(c, nullptr);
  // Frames are samples / 160 + 1 in whole numbers: 100 + 1, 4000 + 1 and 0 + 1. The three lengths
  // stand for padding, cutting and the shortest input.
  for (const auto& [samples, frames] : {std::pair{16000, 101}, std::pair{640000, 4001}, std::pair{1, 1}}) {
    const auto pcm = tone(samples);
    int mels = 0, got = 0;
    float* m = glm_asr_compute_mel(c, pcm.data(), samples, &mels, &got);
    ASSERT_NE(m, nullptr) << samples;
    EXPECT_EQ(mels, 16);
    EXPECT_EQ(got, frames) << samples;
    // cut or padded to 30 s as the transcription does, it gives 375 embeddings either way
    std::vector<float> fitted(16 * 3000, 0.0f);
    // The source rows are got frames apart and the target rows 3000, so the two offsets differ
    // from row 1 on.
    for (int r = 0; r < 16; ++r)
      for (int t = 0; t < std::min(got, 3000); ++t) fitted[static_cast<size_t>(r) * 3000 + t] = m[r * got + t];
    std::free(m);
    int n = 0, dim = 0;
    // The embeddings are not needed, just their number. On a failure free gets null and n stays 0,
    // which the next check catches.
    std::free(glm_asr_run_encoder(c, fitted.data(), 16, 3000, &n, &dim));
    EXPECT_EQ(n, 375) << samples;
  }
  glm_asr_free(c);

  // tables missing or of the wrong size: the model opens, the front end refuses
  const fs::path no_tables = write_model("nomel", {{"mel", "0"}});
  const fs::path short_bank = write_with("shortbank", {}, [](qt::GgufModel& m) {
    for (auto& t : m.tensors)
      if (t.name == "audio.mel_filters") {
        // One frequency row short of 201. The values shrink with the shape so that the file itself
        // stays well formed and the front end's size check is what fails.
        t.shape = {16, 200};
        t.values.resize(16 * 200);
      }
  });
  struct Case {
    fs::path path;
    const char* line;
  };
  const auto pcm = tone(16000);
  for (const Case& k :
       {Case{no_tables, "glm_asr: mel_filters or mel_window not found in model\n"},
        Case{short_bank, "glm_asr: mel_filters must hold 201 x 16 floats and mel_window at most 400\n"}}) {
    c = open(k.path);
    ASSERT_NE(c, nullptr) << k.path;
    testing::internal::CaptureStderr();
    // Called through the transcription to show that the front end's refusal ends it with null.
    EXPECT_EQ(glm_asr_transcribe(c, pcm.data(), 16000), nullptr);
    // Compared whole, so a further message from a later stage would fail the test.
    EXPECT_EQ(capture_end(), k.line);
    glm_asr_free(c);
  }
}

// Runs the encoder and the reference on the same weights and input, with half, all and none of
// each head rotated.
TEST(GlmAsr, EncoderMatchesTheReference) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> mel(16 * 3000);
  // Noise serves as well as a real spectrogram here, as both sides get the same numbers; the fixed
  // seed keeps the run repeatable.
  for (float& v : mel) v = u(rng);
  struct Case {
    const char* rotary;
    int n_rot;
  };
  // Heads are 8 wide, so the factors 0.5, 1.0 and 0 rotate 4, 8 and 0 dimensions. The last also
  // runs the graph that takes no positions input.
  for (const Case& k : {Case{"0.5", 4}, Case{"1.0", 8}, Case{"0", 0}}) {
    SCOPED_TRACE(k.rotary);
    const fs::path path = write_model("encoder", {{"audio_layers", "2"}, {"rotary", k.rotary}, {"seed", "3"}});
    const auto weights = ref::read_weights(path.string());
    glm_asr_context* c = open(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->enc.n_rot, k.n_rot);
    int n = 0, dim = 0;
    float* got = glm_asr_run_encoder(c, mel.data(), 16, 3000, &n, &dim);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(n, 375);
    EXPECT_EQ(dim, 64);
    ref::WhisperRefNames names{"audio.conv1.", "audio.conv2.",   "audio.blk.",     "ffn.up.", "ffn.down.",
                               "audio.norm.",  "proj.linear_1.", "proj.linear_2.", ""};
    const Mat want = ref::whisper_encoder(weights, names, mel, 16, 3000, 2, 2, 8, k.n_rot, 10000.0);
    // Laid end to end, row after row, the reference has the encoder's own layout: 375 rows of 64
    // values.
    Vec flat;
    for (const Vec& row : want) flat.insert(flat.end(), row.begin(), row.end());
    // An absolute limit, since the engine computes in single precision and the reference in
    // double.
    EXPECT_LT(ref::max_abs_diff(got, flat), 1e-3);
    std::free(got);
    glm_asr_free(c);
  }
}

// Compares one decoder step over five random embeddings with the reference, then checks that a
// step too long for the cache is refused.
TEST(GlmAsr, LanguageModelMatchesTheReference) {
  // Four heads on a width of 64 are 16 wide. Two key-value heads mean that two query heads share
  // each, so the grouped attention is covered as well.
  const fs::path path = write_model("lm", {{"d", "64"}, {"heads", "4"}, {"kv_heads", "2"}, {"seed", "4"}});
  // the reference reads the shared decoder's names
  std::map<std::string, Vec> weights;
  for (auto& [name, v] : ref::read_weights(path.string())) {
    std::string n = name;
    // Whole names are replaced before the prefix is cut; otherwise "llm.norm.weight" would be left
    // as "norm.weight" and match nothing.
    if (n == "llm.token_embd.weight") n = "token_embd.weight";
    if (n == "llm.norm.weight") n = "output_norm.weight";
    if (n == "lm_head.weight") n = "output.weight";
    if (n.rfind("llm.", 0) == 0) n = n.substr(4);
    // Within the decoder layers the part names change too: "llm.blk.0.ffn.up.weight" is
    // "blk.0.ffn.up.weight" by now and becomes "blk.0.ffn_up.weight". Encoder names still start
    // with "audio." and are left alone by the "blk." test.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"attn_out.", "attn_output."},
                                   {"ffn.gate.", "ffn_gate."},
                                   {"ffn.up.", "ffn_up."},
                                   {"ffn.down.", "ffn_down."}})
      if (const size_t at = n.find(from); at != std::string::npos && n.rfind("blk.", 0) == 0)
        n.replace(at, from.size(), to);
    weights[n] = v;
  }
  const int d = 64, P = 5;
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> embeds(static_cast<size_t>(P) * d);
  for (float& v : embeds) v = u(rng);
  Mat rows;
  // Splits the flat floats into one row of 64 for each position, widened to the reference's
  // doubles.
  for (int i = 0; i < P; ++i) rows.emplace_back(embeds.begin() + i * d, embeds.begin() + (i + 1) * d);
  const Vec want = ref::decoder_logits(weights, rows,
                                       {.layers = 2,
                                        .heads = 4,
                                        .kv_heads = 2,
                                        .head_dim = 16,
                                        .eps = 1e-5,
                                        .theta = 10000.0,
                                        .attn_scale = 1.0 / std::sqrt(16.0)});
  // Full floats in the cache keep the rounding of stored keys and values out of the comparison.
  // The variable is set before the model is opened and the cache made.
  const auto kv = scoped_env("SONUS_KV_QUANT", "f32");
  glm_asr_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // Eight positions hold the five of the comparison and are few enough for the overflow below.
  ASSERT_TRUE(glm_asr_kv_init(c, 8));
  int n_rows = 0, vocab = 0;
  float* logits = glm_asr_run_llm_kv(c, embeds.data(), P, 0, &n_rows, &vocab);
  ASSERT_NE(logits, nullptr);
  // Five positions go in and one row comes out, that of the last.
  EXPECT_EQ(n_rows, 1);
  EXPECT_EQ(vocab, 59264);
  EXPECT_LT(ref::max_abs_diff(logits, want), 1e-3);
  std::free(logits);
  // the cache is checked: three more positions at 6 do not fit in 8
  testing::internal::CaptureStderr();
  // 6 + 3 = 9 is more than 8.
  EXPECT_EQ(glm_asr_run_llm_kv(c, embeds.data(), 3, 6, nullptr, nullptr), nullptr);
  EXPECT_EQ(capture_end(), "glm_asr: kv overflow (n_past=6 + n_tokens=3 > max_ctx=8)\n");
  glm_asr_free(c);
}

// Greedy picks are checked exactly; random draws are checked by their outcome on a one-sided row
// and by their frequency on an even one.
TEST(GlmAsr, Sample) {
  struct Case {
    std::vector<float> logits;
    int id;
    float p;
  };
  const Case greedy[] = {
      {{1.0f, 3.0f, 2.0f}, 1, static_cast<float>(1.0 / (std::exp(-2.0) + 1.0 + std::exp(-1.0)))},
      {{5.0f, 5.0f}, 0, 0.5f},  // the first of equal maxima
      {{-1.0f}, 0, 1.0f},
  };
  for (const Case& c : greedy) {
    // Starts at a value no probability can have, so a sampler that leaves it unset is noticed.
    float p = -1.0f;
    EXPECT_EQ(glm_asr_sample(c.logits.data(), static_cast<int>(c.logits.size()), 0.0f, &p), c.id);
    EXPECT_NEAR(p, c.p, 1e-6);
  }
  // drawn: a peaked row gives its peak with its share, an even one both tokens
  std::srand(1);
  // The other two tokens have a share of about e^-40, or 4e-18, each, so twenty draws in a row at
  // the peak are as good as certain.
  const std::vector<float> peaked = {0.0f, 40.0f, 0.0f};
  for (int i = 0; i < 20; ++i) {
    float p = 0.0f;
    ASSERT_EQ(glm_asr_sample(peaked.data(), 3, 1.0f, &p), 1);
    EXPECT_NEAR(p, 1.0f, 1e-6);
  }
  const std::vector<float> even = {0.0f, 0.0f};
  int first = 0;
  // Equal logits stay equal at whatever temperature, so about 1000 of 2000 draws are expected,
  // with a standard deviation near 22. The limits at 850 and 1150 are more than six deviations
  // away. The null pointer shows that the probability is optional.
  for (int i = 0; i < 2000; ++i) first += glm_asr_sample(even.data(), 2, 0.7f, nullptr) == 0;
  EXPECT_GT(first, 850);
  EXPECT_LT(first, 1150);
}

TEST(GlmAsr, TokenizeSpecial) {
  glm_asr_context* c = open(write_model("special", {}));
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* text;
    std::vector<int32_t> ids;
  };
  // The cases cover the order of the prompt's tokens, plain text and line feeds dropped around
  // them, text without a special token, and a marker that is never closed.
  const Case cases[] = {
      {"<|user|><|begin_of_audio|><|pad|><|end_of_audio|><|assistant|>", {59253, 59261, 59260, 59262, 59254}},
      {"\nPlease translate<|system|>x<|endoftext|>\n", {59252, 59246}},
      {"plain text only", {}},
      {"<|user", {}},
  };
  for (const auto& k : cases) EXPECT_EQ(token_ids(glm_asr_tokenize_special, c, k.text), k.ids) << k.text;
  // Without a place for the count the array would be useless, so the call is refused.
  EXPECT_EQ(glm_asr_tokenize_special(c, "x", nullptr), nullptr);
  glm_asr_free(c);
}

TEST(GlmAsr, TranscriptTextsIdsAndProbabilities) {
  struct Case {
    const char* chain;
    const char* text;
    std::vector<int32_t> ids;
  };
  // The chain is the text the model is set to produce. Byte tokens have their byte value as id, so
  // the expected ids can be written as characters.
  const Case cases[] = {
      {" a\n", " a\n", {' ', 'a', '\n'}},  // "Ġ" and "Ċ" become a space and a line feed
      {"", "", {}},                        // the first token ends it
  };
  const auto pcm = tone(16000);
  for (const auto& k : cases) {
    glm_asr_context* c = open(write_model("text", {{"chain", k.chain}}));
    ASSERT_NE(c, nullptr);
    sonus_token_result* r = glm_asr_transcribe(c, pcm.data(), 16000);
    // Holds for the empty chain as well: a transcript without text is a result, not a failure.
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, k.text);
    ASSERT_EQ(r->count, static_cast<int>(k.ids.size()));
    // An empty result has no id array at all, so readers must go by count.
    EXPECT_EQ(r->ids == nullptr, k.ids.empty());
    for (int i = 0; i < r->count; ++i) {
      EXPECT_EQ(r->ids[i], k.ids[static_cast<size_t>(i)]);
      // The chain model puts nearly all its weight on the next token; a low value would mean that
      // the probabilities are misaligned or not filled in.
      EXPECT_GT(r->probs[i], 0.9f);
    }
    sonus_token_result_free(r);
    glm_asr_free(c);
  }
  EXPECT_EQ(glm_asr_transcribe(nullptr, pcm.data(), 16000), nullptr);
}

// Runs the path an application takes, from opening the session to segment texts and pieces, once
// through the sampling loop and once through the beam search. Both must give the same text.
TEST(GlmAsr, ChainModelTranscribesThroughTheSession) {
  const fs::path path = write_model("chain", {{"chain", "hi"}});
  const auto pcm = tone(16000);
  for (int beam : {1, 3}) {
    SCOPED_TRACE(beam);
    sonus_session* s = sonus_session_open(path.c_str(), "glm", 2);
    ASSERT_NE(s, nullptr);
    // Set on the session, not on the context; the check after the transcription shows that it was
    // passed on.
    s->beam_size = beam;
    sonus_result* r = sonus_session_transcribe(s, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    // the family's own setter, on the family's own context
    EXPECT_EQ(static_cast<glm_asr_context*>(s->ctx)->params.beam_size, beam);
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
    // 16000 samples are one second, and segment times count in hundredths.
    EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
    const auto& pieces = r->segments[0].pieces;
    // One piece for each letter; the end token that stopped decoding is not among them.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].text, "h");
    EXPECT_EQ(pieces[1].text, "i");
    for (const auto& t : pieces) EXPECT_GT(t.p, 0.9f);
    sonus_result_free(r);
    // 40 s: only the first 30 reach the encoder, and the run still works
    const auto long_pcm = tone(640000);
    // A second run on the same session also shows that the cache was cleared: leftovers of the
    // first would disturb the chain.
    r = sonus_session_transcribe(s, long_pcm.data(), 640000);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
    sonus_result_free(r);
    sonus_session_close(s);
  }
  // without the front end's tables the session opens and the transcription fails
  sonus_session* s =
      sonus_session_open(write_model("chain_nomel", {{"chain", "hi"}, {"mel", "0"}}).c_str(), "glm-asr", 2);
  ASSERT_NE(s, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sonus_session_transcribe(s, pcm.data(), 16000), nullptr);
  // Searched for instead of compared whole, so other lines may stand beside it.
  EXPECT_NE(capture_end().find("glm_asr: mel_filters or mel_window not found in model\n"), std::string::npos);
  sonus_session_close(s);
}

}  // namespace
