// canary on small synthetic models: encoder, cross keys and values and the decoder's prompt
// pass against references, the greedy and beam runs on hand-set decoders, the KV cache
// types, the prompt, the alignment and the result's times and words.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/canary/canary_impl.h"
#include "testing/canary_model.h"
#include "testing/reference_fastconformer.h"
#include "testing/reference_ops.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

// Refers to the symbol so that the object defining it is linked in. The tests ask for the layout
// by the string "canary", which creates no link dependency.
[[gnu::used]] auto* const keep_layout = &qt::canary_model;

// Runs on the CPU with two threads, so comparisons do not depend on a GPU being present.
canary_context* open(const fs::path& path, int verbosity = 0) {
  parakeet_context_params p = parakeet_context_default_params();
  p.n_threads = 2;
  p.use_gpu = 0;
  p.verbosity = verbosity;
  return canary_init_from_file(path.c_str(), p);
}

// Largest absolute difference between a flat array and the reference rows read in order. The
// reference may not read past got, and a different number of elements fails the test.
double worst_diff(const float* got, size_t n, const Mat& want) {
  double worst = 0;
  size_t i = 0;
  for (const Vec& r : want)
    for (double v : r) {
      if (i < n) worst = std::max(worst, std::abs(got[i] - v));
      ++i;
    }
  EXPECT_EQ(i, n);
  return worst;
}

TEST(Canary, EncoderCrossKeysAndPromptPassMatchReferences) {
  const fs::path path = write_layout("canary", "ref", {});
  canary_context* c = open(path);
  ASSERT_NE(c, nullptr);
  const ref::Weights w = ref::read_weights(path.string());
  const std::vector<float> pcm = noisy_tone(16000);
  int T = 0, T_enc = 0;
  const std::vector<float> mel = canary_compute_mel(c, pcm.data(), 16000, &T);
  // 16000 samples give 100 feature frames, which the encoder reduces eightfold, rounding up: 100 /
  // 8 = 12.5, so 13 rows.
  ASSERT_EQ(T, 100);
  const std::vector<float> enc = canary_run_encoder(c, mel.data(), 16, T, &T_enc);
  ASSERT_EQ(T_enc, 13);
  Mat rows;
  // Cuts the flat features into rows of 16, the form the reference takes. The reference encoder
  // gets the engine's own features, so only the encoders are compared.
  for (int t = 0; t < T; ++t) rows.emplace_back(mel.begin() + t * 16, mel.begin() + (t + 1) * 16);
  const Mat want_enc = ref::fastconformer_encoder(w, rows, 4, 16, 2, 5, 2, false);
  EXPECT_LT(worst_diff(enc.data(), enc.size(), want_enc), 1e-3);

  // cross keys and values: head-major rows of each frame's projection (stored as f16)
  ASSERT_TRUE(canary_cross_kv_compute(c, enc.data(), T_enc));
  for (const char* which : {"ca_k", "ca_v"}) {
    const std::string name = std::string("decoder.layers.1.") + which;
    // The reference projects its own encoder output, not the engine's. Encoder differences and f16
    // rounding both add up here, and the bound is wider than the encoder's.
    const Mat want = ref::linear(want_enc, w.at(name + ".weight"), &w.at(name + ".bias"));
    // 2 heads of 8 values over 13 frames.
    std::vector<ggml_fp16_t> half(16 * 13);
    // The fourth character of the name tells keys from values; each f16 element takes two bytes.
    ggml_backend_tensor_get(which[3] == 'k' ? c->cross.k[1] : c->cross.v[1], half.data(), 0, half.size() * 2);
    // The cache is ordered by head, then frame, the reference by frame, then head. Head 1, frame
    // 2, element 3 is at (13 + 2) * 8 + 3 = 123 in the cache and at row 2, column 11 in the
    // reference.
    double worst = 0;
    for (int h = 0; h < 2; ++h)
      for (int t = 0; t < 13; ++t)
        for (int i = 0; i < 8; ++i)
          worst = std::max(worst, std::abs(ggml_fp16_to_fp32(half[(h * 13 + t) * 8 + i]) - want[t][h * 8 + i]));
    EXPECT_LT(worst, 2e-3) << which;
  }

  // the prompt in one pass against eight single steps; captured rows are distributions
  const std::vector<int32_t> prompt = canary_build_prompt(c, "en", "de", false);
  ASSERT_EQ(prompt, (std::vector<int32_t>{2, 3, 4, 5, 6, 8, 9, 10}));
  const std::vector<float> whole = canary_decoder_step(c, prompt.data(), 8, 0);
  // Capture goes on only now, so the rows counted below come from the eight single steps.
  c->capture = true;
  std::vector<float> single;
  // Starts again at position 0 and writes over the cache rows of the whole pass. Each step sees
  // only earlier tokens, so the last one agrees with the whole pass only if the mask and the cache
  // work.
  for (int i = 0; i < 8; ++i) single = canary_decoder_step(c, &prompt[static_cast<size_t>(i)], 1, i);
  c->capture = false;
  // One logit per entry of the 16-token vocabulary.
  ASSERT_EQ(whole.size(), 16u);
  ASSERT_EQ(single.size(), 16u);
  for (size_t k = 0; k < 16; ++k) EXPECT_NEAR(whole[k], single[k], 1e-3) << k;
  ASSERT_EQ(c->captured.size(), 8u);
  EXPECT_EQ(c->capture_T, 13);
  EXPECT_EQ(c->capture_heads, 2);
  for (const auto& row : c->captured)
    for (int h = 0; h < 2; ++h) {
      // Each head has its own 13 softmax weights, one head after the other, so the sum is taken
      // per head.
      double sum = 0;
      for (int t = 0; t < 13; ++t) sum += row[static_cast<size_t>(h * 13 + t)];
      EXPECT_NEAR(sum, 1.0, 1e-4);
    }
  canary_free(c);
}

// The decoder in double precision over the engine's own cross keys and values (kept as f16).
TEST(Canary, DecoderMatchesTheReference) {
  auto guard = scoped_env("SONUS_KV_QUANT", "f32");  // the self-attention cache exact, so only the graphs differ
  // Another seed gives this test weights different from the default ones.
  const fs::path path = write_layout("canary", "decoder_ref", {{"seed", "3"}});
  canary_context* c = open(path);
  ASSERT_NE(c, nullptr);
  int T_enc = 0;
  const std::vector<float> enc = [&] {
    int frames = 0;
    const std::vector<float> pcm = noisy_tone(16000), mel = canary_compute_mel(c, pcm.data(), 16000, &frames);
    return canary_run_encoder(c, mel.data(), 16, frames, &T_enc);
  }();
  ASSERT_TRUE(canary_cross_kv_compute(c, enc.data(), T_enc));
  // The cross keys and values are read back from the engine, so encoder error and f16 rounding are
  // the same on both sides and only the decoder is judged.
  std::vector<Mat> ck, cv;
  for (size_t l = 0; l < 2; ++l)
    for (auto [from, to] : {std::pair{c->cross.k[l], &ck}, std::pair{c->cross.v[l], &cv}}) {
      std::vector<ggml_fp16_t> half(static_cast<size_t>(ggml_nelements(from)));
      ggml_backend_tensor_get(from, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
      Mat rows(static_cast<size_t>(T_enc), Vec(16));  // [head_dim, T′, heads] as T′ rows of heads·head_dim
      for (int h = 0; h < 2; ++h)
        for (int t = 0; t < T_enc; ++t)
          for (int e = 0; e < 8; ++e) rows[t][h * 8 + e] = ggml_fp16_to_fp32(half[(h * T_enc + t) * 8 + e]);
      to->push_back(rows);
    }
  std::vector<int32_t> seq = canary_build_prompt(c, "en", "de", true);
  ASSERT_EQ(seq.size(), 8u);
  // Fixed ids follow the prompt in place of the decoder's own choices, so a small difference in
  // logits cannot send the two sequences apart.
  for (int32_t id : {11, 12, 15, 13}) seq.push_back(id);
  // Tensor names under which the reference finds the decoder's weights. Cross keys and values have
  // none here, as they are passed in ready-made.
  const ref::CrossDecoderNames names{"decoder.embed",
                                     "decoder.pos_enc",
                                     "decoder.embed_ln",
                                     "decoder.final_norm",
                                     "decoder.head",
                                     "decoder.layers.",
                                     "norm_sa",
                                     "sa_q",
                                     "sa_k",
                                     "sa_v",
                                     "sa_out",
                                     "norm_ca",
                                     "ca_q",
                                     "ca_out",
                                     "norm_ff",
                                     "ff_in",
                                     "ff_out"};
  // Gives a row of logits for each position of the sequence.
  const Mat want = ref::cross_decoder_logits(ref::read_weights(path.string()), names, seq, ck, cv, 2);
  // the prompt's pass gives its last row; each following step its own
  std::vector<float> got = canary_decoder_step(c, seq.data(), 8, 0);
  // Row 7 belongs to the last of the eight prompt ids.
  EXPECT_LT(worst_diff(got.data(), got.size(), {want[7]}), 1e-3);
  // The index is also the position: the cache already holds the i tokens before it.
  for (size_t i = 8; i < seq.size(); ++i) {
    got = canary_decoder_step(c, &seq[i], 1, static_cast<int>(i));
    EXPECT_LT(worst_diff(got.data(), got.size(), {want[i]}), 1e-3) << i;
  }
  canary_free(c);
}

// Runs whole transcriptions on decoders whose next token is fixed by the named chain, so token
// counts, text and log lines are known in advance.
TEST(Canary, HandSetDecoders) {
  struct Case {
    const char* name;
    const char* chain;
    int beam;
    std::vector<std::pair<const char*, const char*>> env;
    int tokens;
    // Only the beginning is compared, which also suits the runs that go on to a limit.
    std::string text_start;
    const char* line;  // on stderr, when not null
  };
  // The counts follow from the limits in the decoding loop: the alternating chain uses two ids and
  // stops when the guard first looks, at step 40, while the endless one has enough distinct ids to
  // go on to 256.
  const Case cases[] = {
      {"greedy", "hello", 1, {}, 2, "hello world", nullptr},
      {"beam 2", "hello", 2, {}, 2, "hello world", nullptr},
      {"q8_0 keys, f32 values",
       "hello",
       1,
       {{"SONUS_KV_QUANT", "q8_0"}, {"SONUS_KV_QUANT_V", "f32"}},
       2,
       "hello world",
       nullptr},
      {"an unknown cache type",
       "hello",
       1,
       {{"SONUS_KV_QUANT", "bf16"}},
       2,
       "hello world",
       "canary: SONUS_KV_QUANT='bf16' unrecognised, defaulting to f16\n"},
      {"the cache on the CPU", "hello", 1, {{"SONUS_KV_ON_CPU", "1"}}, 2, "hello world", nullptr},
      {"alternating",
       "alternate",
       1,
       {},
       40,
       "hello world hello",
       "canary: greedy decode degenerated (2 distinct ids in last 40 tokens). Aborting at step 40.\n"},
      {"never ending", "endless", 1, {}, 256, "hello world a Hello. hello", nullptr},
      {"never ending, beam 2", "endless", 2, {}, 256, "hello world a Hello. hello", nullptr},
  };
  const std::vector<float> pcm = tone(16000);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Holds the settings until the end of the case; they must still be set when the first decoder
    // step creates the cache.
    std::vector<std::unique_ptr<qt::ScopedEnv>> env;
    for (const auto& [k, v] : cs.env) env.push_back(scoped_env(k, v));
    // the cache takes its types at the first step, so each case opens its own context
    canary_context* c = open(write_layout("canary", cs.chain, {{"chain", cs.chain}}), 1);
    ASSERT_NE(c, nullptr);
    canary_set_beam_size(c, cs.beam);
    // Capture starts after the model is open, so err holds only what the transcription prints,
    // including the cache type line from the first step.
    testing::internal::CaptureStderr();
    parakeet_result* r = canary_transcribe(c, pcm.data(), 16000, "en", "en", true, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->n_tokens, cs.tokens);
    // rfind with start 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(std::string(r->text).rfind(cs.text_start, 0), 0u) << r->text;
    if (cs.line) {
      EXPECT_NE(err.find(cs.line), std::string::npos) << err;
    }
    const canary_token* t = canary_tokens(r);
    // Only a greedy run has times and words.
    if (cs.beam == 1) {
      for (int i = 1; i < r->n_tokens; ++i) EXPECT_GE(t[i].t0, t[i - 1].t0) << i;
      // 13 encoder frames of 8 centiseconds end at 104, slightly past the one second of sound.
      EXPECT_EQ(t[r->n_tokens - 1].t1, 104);
      EXPECT_GT(r->n_words, 0);
    } else {
      // A beam result leaves both times at 0.
      for (int i = 0; i < r->n_tokens; ++i) EXPECT_EQ(t[i].t0 + t[i].t1, 0) << i;
      EXPECT_EQ(r->words, nullptr);
    }
    parakeet_result_free(r);
    canary_free(c);
  }
}

TEST(Canary, RefusalsAndFailures) {
  const fs::path path = write_layout("canary", "hello", {{"chain", "hello"}});
  canary_context* c = open(path);
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(16000);
  testing::internal::CaptureStderr();
  // The language code becomes a prompt token, <|xx|>, that the vocabulary does not have; the
  // message lists everything the prompt was built from.
  EXPECT_EQ(canary_transcribe(c, pcm.data(), 16000, "xx", "en", true, 0), nullptr);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find(
          "canary: prompt contains an unknown token: '<|xx|>' (vocab_size=16, src='<|xx|>', tgt='<|en|>', punc=1)\n"),
      std::string::npos);
  // A missing language and an empty input are turned away before any model work.
  EXPECT_EQ(canary_transcribe(c, pcm.data(), 16000, nullptr, "en", true, 0), nullptr);
  EXPECT_EQ(canary_transcribe(c, pcm.data(), 0, "en", "en", true, 0), nullptr);
  // a cross-attention layer that fails leaves nothing to decode from
  c->fail_cross_layer = 1;
  // The captured text is thrown away; this only keeps the expected error out of the test log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(canary_transcribe(c, pcm.data(), 16000, "en", "en", true, 0), nullptr);
  testing::internal::GetCapturedStderr();
  c->fail_cross_layer = -1;
  // The same context works again after the refusals and the failed layer, so nothing from a failed
  // call stays behind.
  parakeet_result* r = canary_transcribe(c, pcm.data(), 16000, "en", "en", true, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "hello world");
  parakeet_result_free(r);
  EXPECT_EQ(canary_token_id(c, "<|en|>"), 5);
  EXPECT_EQ(canary_token_id(c, "<|fr|>"), -1);
  // Pairs of the size asked for and the size stored: anything below 1 becomes 1.
  for (auto [asked, set] : {std::pair{0, 1}, {-3, 1}, {4, 4}}) {
    canary_set_beam_size(c, asked);
    EXPECT_EQ(c->beam_size, set);
  }
  canary_free(c);

  // positions: a table shorter than the key's context limits the search instead of reading past it
  c = open(write_layout("canary", "short_pos", {{"chain", "endless"}, {"pos_rows", "20"}}));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->n_positions, 20);
  // One size for the greedy loop and one for the search, since each has its own limit on
  // positions.
  for (int beam : {1, 3}) {
    canary_set_beam_size(c, beam);
    r = canary_transcribe(c, pcm.data(), 16000, "en", "en", true, 0);
    ASSERT_NE(r, nullptr);
    // 20 positions less the 8 prompt ids leave 12 at most; the greedy loop stops one earlier.
    EXPECT_LE(r->n_tokens, 12) << beam;
    EXPECT_GT(r->n_tokens, 0) << beam;
    parakeet_result_free(r);
  }
  canary_free(c);
  auto model = qt::gguf_layout("canary", {});
  ASSERT_TRUE(model.ok());
  // Removes a single bias in the second layer, so the message has to name exactly the tensor that
  // is gone.
  std::erase_if(model->tensors, [](const qt::GgufTensor& t) { return t.name == "decoder.layers.1.ca_v.bias"; });
  const fs::path broken = temp_dir() / "broken.gguf";
  ASSERT_TRUE(qt::write_gguf(broken.string(), *model).ok());
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(broken), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "canary: required tensor 'decoder.layers.1.ca_v.bias' not found in GGUF\n"),
            std::string::npos);
}

// Checks the alignment and the result record directly, without loading a model.
TEST(Canary, AlignmentTimesAndWords) {
  // two heads over four frames; token m looks at frame m / 2 (token 0 shares step 0's row)
  auto row = [](int frame) {
    // Two heads of four frames, both with their full weight on the same frame, so the mean over
    // heads is 1 there.
    std::vector<float> r(8, 0.0f);
    r[static_cast<size_t>(frame)] = r[static_cast<size_t>(4 + frame)] = 1.0f;
    return r;
  };
  // Tokens 0 to 3 read rows 0, 0, 1 and 2. With the means of 0.5 taken out, frames 0, 0, 1, 1
  // score 0.5 each, 2 in total, the best possible. The fourth row has no effect.
  EXPECT_EQ(canary_align({row(0), row(1), row(1), row(3)}, 4, 2), (std::vector<int>{0, 0, 1, 1}));
  // a later token looking back pulls the earlier ones with it: frames never decrease
  EXPECT_EQ(canary_align({row(3), row(0), row(2)}, 4, 2), (std::vector<int>{0, 0, 0}));
  // No captured rows means no frames, not an error.
  EXPECT_TRUE(canary_align({}, 4, 2).empty());

  // A bare context is enough: the result code reads only the frame length and the vocabulary, and
  // with no owner that is the context's own.
  canary_context c;
  c.hp.frame_dur_cs = 8;
  // Covers the kinds of piece: word starts (0 and 3), pieces that join the word before them (1 and
  // 4) and a control token (2).
  c.vocab = {"\xE2\x96\x81Hello", ",", "<|en|>", "\xE2\x96\x81world", "x"};
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::vector<int> frames;  // empty: spread evenly
    std::vector<std::pair<int64_t, int64_t>> times;
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"spread evenly",
       {0, 1, 3, 4},
       {},
       {{100, 126}, {126, 152}, {152, 178}, {178, 204}},
       "Hello, worldx",
       {"Hello,", "worldx"}},
      {"aligned, two on one frame", {0, 3}, {2, 2}, {{116, 124}, {116, 204}}, "Hello world", {"Hello", "world"}},
      {"a special token takes no part", {2, 0, 2}, {0, 1, 5}, {{100, 108}, {108, 140}, {140, 204}}, "Hello", {"Hello"}},
      {"nothing", {}, {}, {}, "", {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::vector<float> probs(cs.ids.size(), 0.5f);
    // 13 frames of 8 from an offset of 100 put the end at 204. Null frames select the even spread,
    // 26 per token when there are four.
    parakeet_result* r = canary_greedy_result(&c, cs.ids, probs, 13, 100, cs.frames.empty() ? nullptr : &cs.frames);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text, cs.text);
    ASSERT_EQ(r->n_tokens, static_cast<int>(cs.ids.size()));
    for (int i = 0; i < r->n_tokens; ++i)
      EXPECT_EQ((std::pair{canary_tokens(r)[i].t0, canary_tokens(r)[i].t1}), cs.times[static_cast<size_t>(i)]) << i;
    ASSERT_EQ(r->n_words, static_cast<int>(cs.words.size()));
    for (int i = 0; i < r->n_words; ++i) EXPECT_EQ(canary_words(r)[i].text, cs.words[static_cast<size_t>(i)]);
    // Both arrays exist even for an empty result, since at least one element is allocated.
    ASSERT_NE(r->tokens, nullptr);
    ASSERT_NE(r->words, nullptr);
    parakeet_result_free(r);
  }
}

// Goes through the public session calls, so it also covers the family table and the conversion of
// the record into segments.
TEST(Canary, SessionUsesTheLanguagesAndBeam) {
  const fs::path path = write_layout("canary", "session", {{"chain", "hello"}});
  sonus_session* s = sonus::open_session(path.c_str(), "canary", 2, 0);
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = tone(16000);
  sonus_result* r = sonus_session_transcribe_ex(s, pcm.data(), 16000, "en");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_EQ(r->segments[0].text, "hello world");
  // The segment ends with the sound, 16000 samples or 100 centiseconds, while the last token ends
  // with the encoder's last frame at 104.
  EXPECT_EQ(r->segments[0].t1, 100);
  ASSERT_EQ(r->segments[0].tokens.size(), 2u);
  EXPECT_EQ(r->segments[0].tokens[1].t1, 104);
  sonus_result_free(r);
  // The missing prompt token reaches the session's caller as a null result.
  EXPECT_EQ(sonus_session_transcribe_ex(s, pcm.data(), 16000, "xx"), nullptr);
  sonus_session_close(s);
}

}  // namespace
