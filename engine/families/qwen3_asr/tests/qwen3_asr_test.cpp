// qwen3-asr on small synthetic models: byte-level BPE and the prompt tokenizer, the load's
// checks, the encoder (own and shared tower) and the language model against the
// double-precision reference, the cache, and whole transcriptions of the hand-set chain
// model through the session interface.

#include "engine/families/qwen3_asr/qwen3_asr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

#include "engine/core/audio_tower.h"
#include "engine/core/bpe.h"
#include "engine/core/mel.h"
#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/families/qwen3_asr/qwen3_asr_impl.h"
#include "engine/families/qwen3_asr/tests/qwen3_asr_fixture.h"
#include "testing/reference_ops.h"

namespace {

using namespace qwen3_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

// Ends the capture that testing::internal::CaptureStderr began and returns its text. GoogleTest
// allows one stderr capture at a time, so each start needs this call before the next one.
std::string capture_end() { return testing::internal::GetCapturedStderr(); }

// Loads with two threads and, unless a test asks for reports, at verbosity 0. The result is null
// when the load is refused; otherwise the caller owns it and must hand it to qwen3_asr_free.
qwen3_asr_context* open(const fs::path& path, int verbosity = 0) {
  qwen3_asr_context_params p = qwen3_asr_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  return qwen3_asr_init_from_file(path.c_str(), &p);
}

// Printable bytes such as 'A' keep their own code point, and the remaining bytes are numbered from
// 256 upward in byte order. Bytes 0 to 32 take 256 to 288, so newline (10) becomes 266 and space
// (32) becomes 288. Bytes 127 to 160 take the next 34 values up to 322, which leaves 323 for byte
// 173.
TEST(Qwen3AsrBpe, ByteLevelFormsAndRoundTrips) {
  const uint16_t* table = core_bpe_byte_encoder();
  EXPECT_EQ(table[uint8_t(' ')], 288);
  EXPECT_EQ(table[uint8_t('\n')], 266);
  EXPECT_EQ(table[173], 323);
  EXPECT_EQ(table[uint8_t('A')], 'A');
  // In UTF-8 the code point 288 (U+0120) is the bytes C4 A0 and 266 (U+010A) is C4 8A, so two
  // input bytes give four output bytes.
  EXPECT_EQ(core_bpe_byte_encode(" \n", 2), "\xC4\xA0\xC4\x8A");  // "ĠĊ"
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    // Lengths run from 0 to 39 and the bytes may include zero, so the encoder is given a pointer
    // and a size instead of a C string. The fixed seed makes a failure repeatable.
    std::string raw(static_cast<size_t>(rng() % 40), '\0');
    for (char& c : raw) c = static_cast<char>(rng() & 0xFF);
    EXPECT_EQ(sonus::bpe_token_bytes(core_bpe_byte_encode(raw.data(), raw.size())), raw);
  }
}

// A merge is keyed by its two pieces with a space between them, and its value is the rank. Token
// ids come from a separate map, so a merge can produce a piece that has no id.
TEST(Qwen3AsrBpe, EncodeWords) {
  const core_bpe_token_map tokens = {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}, {"abc", 5}, {"é", 6}};
  struct Case {
    const char* name;
    core_bpe_merge_map merges;
    const char* word;
    std::vector<int32_t> ids;
  };
  // With "b c" at rank 0, "abc" first becomes a + bc; "a b" then finds no lone b, and the ids are
  // 0 and 4. With "a b" at rank 0 the word becomes ab + c, then "ab c" joins it into abc, id 5.
  // Merging "c a" gives "ca", which has no id, so its characters are looked up instead and give 2
  // and 0.
  const Case cases[] = {
      {"no merges: single characters", {}, "abc", {0, 1, 2}},
      {"lowest rank first", {{"b c", 0}, {"a b", 1}}, "abc", {0, 4}},
      {"leftmost of equal ranks", {{"a b", 0}, {"ab c", 1}}, "abc", {5}},
      {"a merged piece missing from the tokens falls back to characters", {{"c a", 0}}, "ca", {2, 0}},
      {"characters the vocabulary lacks give no id", {}, "axb", {0, 1}},
      {"two-byte characters stay whole", {}, "é", {6}},
      {"a cut-off character is split into bytes", {}, "\xC3", {}},
      {"empty word", {}, "", {}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> ids;
    core_bpe_encode(tokens, c.merges, c.word, ids);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(Qwen3AsrBpe, PromptTokenizer) {
  const fs::path path = write_model("tok", {{"chain", "hi"}});
  qwen3_asr_context* c = open(path);
  ASSERT_NE(c, nullptr);
  auto ids = [&](const char* text) { return token_ids(qwen3_asr_tokenize_prompt, c, text); };
  // Special and word ids are asked from the test layout, so the expectations follow it if its
  // numbering changes. Plain one-byte characters are written as character literals below, because
  // in this layout their id equals the byte value.
  auto id = [&](const char* token) { return qt::qwen3_asr_layout_tokens(token).at(0); };
  struct Case {
    const char* text;
    std::vector<int32_t> want;
  };
  // In the "a  b" case the last piece " b" has no token of its own, so it ends as the space id
  // followed by 'b'. " w" does have one and stays a single id.
  const Case cases[] = {
      {"<|im_start|>system\n", {id("<|im_start|>"), id("system"), '\n'}},
      {"<|audio_pad|><|audio_pad|>", {id("<|audio_pad|>"), id("<|audio_pad|>")}},
      // shaped like a special but unknown: plain text through BPE
      {"<|nope|>x", {'<', '|', 'n', 'o', 'p', 'e', '|', '>', 'x'}},
      // letter, two spaces, letter: "a", " ", " b"
      {"a  b", {'a', id(" "), id(" "), 'b'}},
      {" w", {id(" w")}},
      {"", {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(ids(cs.text), cs.want) << cs.text;
  // The count starts at a nonzero value so that the check for 0 proves the failing call wrote it.
  int n = 7;
  EXPECT_EQ(qwen3_asr_tokenize_prompt(nullptr, "x", &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(qwen3_asr_token_text(c, 'h'), "h");
  // Ids below zero and past the vocabulary give an empty string and not null, so callers can use
  // the text without a check.
  EXPECT_STREQ(qwen3_asr_token_text(c, -1), "");
  EXPECT_STREQ(qwen3_asr_token_text(c, 1 << 20), "");
  qwen3_asr_free(c);
}

// The output holds n complex bins as interleaved real and imaginary parts, so it needs 2n floats.
// One sample is its own transform, and for two samples the bins are 3 + 1 = 4 and 3 - 1 = 2, both
// with a zero imaginary part.
TEST(Qwen3AsrFft, SmallSizesAndOddLengths) {
  std::vector<float> out(2);
  qwen3_asr_fft(std::vector<float>{3.5f}.data(), 1, out.data());
  EXPECT_EQ(out, (std::vector<float>{3.5f, 0.0f}));
  out.assign(4, 0.0f);
  qwen3_asr_fft(std::vector<float>{3.0f, 1.0f}.data(), 2, out.data());
  EXPECT_EQ(out, (std::vector<float>{4.0f, 0.0f, 2.0f, 0.0f}));
  // 25 is odd from the start, while 400 can be halved four times (200, 100, 50, 25) before an odd
  // length remains. Both the halving and the odd remainder are therefore covered.
  for (int n : {25, 400}) {
    std::vector<float> x(static_cast<size_t>(n));
    std::mt19937 rng(static_cast<unsigned>(n));
    for (float& v : x) v = static_cast<float>(rng() % 1000) / 500.0f - 1.0f;
    std::vector<float> got(2 * static_cast<size_t>(n));
    qwen3_asr_fft(x.data(), n, got.data());
    for (int k = 0; k < n; ++k) {
      // Direct evaluation of the transform's definition in double precision, with the negative
      // sign in the exponent. It takes n steps for each of n bins, 160,000 for n = 400, which is
      // still quick enough for a test.
      double re = 0, im = 0;
      for (int j = 0; j < n; ++j) {
        re += x[j] * std::cos(-2 * M_PI * j * k / n);
        im += x[j] * std::sin(-2 * M_PI * j * k / n);
      }
      ASSERT_NEAR(got[2 * k], re, 1e-3) << n << " " << k;
      ASSERT_NEAR(got[2 * k + 1], im, 1e-3) << n << " " << k;
    }
  }
}

TEST(Qwen3Asr, LoadChecksAndReports) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    std::vector<std::string> drop;
    bool loads;
    std::string line;  // expected somewhere on stderr
  };
  // The `drop` list names tensors left out of the written file, and `params` overrides the
  // layout's settings. In the last case 64 query outputs, 32 key outputs and 32 value outputs add
  // up to the 128 of the fused tensor.
  const Case cases[] = {
      {"a missing language-model tensor refuses the load",
       {},
       {"blk.1.ffn_up.weight"},
       false,
       "qwen3_asr: required tensor 'blk.1.ffn_up.weight' not found in GGUF\n"},
      {"a missing encoder tensor refuses the load",
       {},
       {"audio.proj1.bias"},
       false,
       "qwen3_asr: required tensor 'audio.proj1.bias' not found in GGUF\n"},
      {"encoder output narrower than the language model",
       {{"audio_out", "8"}},
       {},
       false,
       "qwen3_asr: audio embeddings of width 8 do not fit the language model's 16\n"},

      {"the optional conv_out bias", {}, {"audio.conv_out.bias"}, true, ""},
      {"the report at verbosity 1", {}, {}, true, "qwen3_asr: fused QKV for 2 LLM layers (64+32+32→128, type=f32)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_model("load", c.params, c.drop);
    ASSERT_FALSE(path.empty());
    // Capturing starts after the model is written, so the text holds what the load printed.
    // Verbosity 1 is needed for the loaded line and the fusion report.
    testing::internal::CaptureStderr();
    qwen3_asr_context* ctx = open(path, 1);
    const std::string err = capture_end();
    EXPECT_EQ(ctx != nullptr, c.loads);
    // An empty expected line is found at position 0 in any text, so the case without a line is
    // really decided by `loads` and by the loaded line below.
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    if (c.loads) {
      EXPECT_NE(err.find("qwen3_asr: loaded " + path.string() + "  (audio 1 layers, llm 2 layers, vocab " +
                         std::to_string(qt::qwen3_asr_layout_vocab_size()) + ")\n"),
                std::string::npos)
          << err;
    }
    // For the refused cases this passes null, which the release has to accept.
    qwen3_asr_free(ctx);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  EXPECT_NE(capture_end().find("failed to open"), std::string::npos);
}

TEST(Qwen3Asr, LayerOffloadLine) {
  const fs::path path = write_model("offload", {});
  struct Case {
    const char* value;
    bool line;
  };
  // The model has two language-model layers, and the line is expected for values from 0 up to but
  // not including 2. A value of 0 prints gpu=[0,0), cpu=[0,2) and 1 prints gpu=[0,1), cpu=[1,2); 2
  // and -1 print no such line. It must appear even though the model is opened at verbosity 0.
  for (const Case& c : {Case{"1", true}, Case{"0", true}, Case{"2", false}, Case{"-1", false}}) {
    // The guard has to stay alive across the open below, since the setting is looked for while the
    // model loads.
    const auto env = scoped_env("SONUS_N_GPU_LAYERS", c.value);
    testing::internal::CaptureStderr();
    qwen3_asr_context* ctx = open(path);
    const std::string err = capture_end();
    ASSERT_NE(ctx, nullptr) << c.value;
    const std::string k = c.value;
    // The search result is compared with the expected flag, so the same statement checks that the
    // line is present for 0 and 1 and absent for 2 and -1.
    EXPECT_EQ(err.find("qwen3_asr: layer offload: gpu=[0," + k + "), cpu=[" + k + ",2) (SONUS_N_GPU_LAYERS=" + k +
                       ")\n") != std::string::npos,
              c.line)
        << err;
    qwen3_asr_free(ctx);
  }
}

// The encoder of a model file over a mel-major spectrogram, in double precision.
Mat reference_encoder(const std::map<std::string, Vec>& w, const std::vector<float>& mel, int n_mels, int frames,
                      int layers, int heads, int head_dim, bool conv_out_bias) {
  // Looks up an encoder weight by its name without the "audio." prefix. `at` throws on an unknown
  // name, so a misspelt tensor ends the test instead of reading as zeros.
  auto W = [&](const std::string& n) -> const Vec& { return w.at("audio." + n); };
  // Rounds up to whole chunks of 100 frames: 100 frames make one chunk and 130 make two. The
  // channel count and the width are read from the sizes of the weights, so they need no
  // parameters.
  const int chunks = (frames + 99) / 100, C = static_cast<int>(W("conv.1.bias").size());
  const int D = static_cast<int>(W("ln_post.weight").size());
  // There are 13 position rows, one for each time step left in a chunk. They are indexed by the
  // step within the chunk, so every chunk starts again at position 0.
  const std::vector<float> pe = audio_encoder_positions(static_cast<uint32_t>(D), 13);
  Mat x;
  for (int ch = 0; ch < chunks; ++ch) {
    // The plane starts as zeros and the copy stops at the last real frame. With 130 frames the
    // second chunk holds frames 100 to 129 followed by 70 columns of zeros, and all 13 of its
    // output steps are still kept.
    Vec plane(static_cast<size_t>(n_mels) * 100, 0.0);
    for (int m = 0; m < n_mels; ++m)
      for (int t = 0; t < 100 && ch * 100 + t < frames; ++t)
        plane[static_cast<size_t>(m) * 100 + t] = mel[static_cast<size_t>(m) * frames + ch * 100 + t];
    int H = n_mels, T = 100, cin = 1;
    // Each convolution has kernel 3, stride 2 and padding 1, which halves a side and rounds up.
    // Time goes 100, 50, 25, 13, and 16 mel bands go 8, 4, 2.
    for (const char* conv : {"conv.1", "conv.2", "conv.3"}) {
      int oh = 0, ow = 0;
      const Vec& b = W(std::string(conv) + ".bias");
      plane = ref::conv2d(plane, cin, H, T, W(std::string(conv) + ".weight"), &b, C, 3, 2, 1, &oh, &ow);
      for (double& v : plane) v = ref::gelu_erf(v);
      H = oh, T = ow, cin = C;
    }
    EXPECT_EQ(T, 13);
    for (int t = 0; t < T; ++t) {
      // One time step becomes one feature row, with all frequencies of channel 0 first, then those
      // of channel 1 and so on. This order has to match the input order of conv_out.weight, whose
      // input width is C * H.
      Vec feat(static_cast<size_t>(C) * H);
      for (int c = 0; c < C; ++c)
        for (int f = 0; f < H; ++f)
          feat[static_cast<size_t>(c) * H + f] = plane[(static_cast<size_t>(c) * H + f) * T + t];
      Vec row = ref::linear({feat}, W("conv_out.weight"), conv_out_bias ? &W("conv_out.bias") : nullptr)[0];
      for (int i = 0; i < D; ++i) row[static_cast<size_t>(i)] += pe[static_cast<size_t>(t) * D + i];
      x.push_back(row);
    }
  }
  // Each block normalises a copy of x and adds the result back to x itself, once for attention and
  // once for the feed-forward part. The attention condition is true for every pair, so steps of
  // different chunks see each other.
  for (int l = 0; l < layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    Mat h = x;
    ref::layer_norm(h, W(b + "attn_norm.weight"), &W(b + "attn_norm.bias"), 1e-5);
    const Mat q = ref::linear(h, W(b + "attn_q.weight"), &W(b + "attn_q.bias"));
    const Mat k = ref::linear(h, W(b + "attn_k.weight"), &W(b + "attn_k.bias"));
    const Mat v = ref::linear(h, W(b + "attn_v.weight"), &W(b + "attn_v.bias"));
    const Mat a =
        ref::attention(q, k, v, heads, heads, head_dim, 1.0 / std::sqrt(head_dim), [](size_t, size_t) { return true; });
    ref::add(x, ref::linear(a, W(b + "attn_out.weight"), &W(b + "attn_out.bias")));
    h = x;
    ref::layer_norm(h, W(b + "ffn_norm.weight"), &W(b + "ffn_norm.bias"), 1e-5);
    h = ref::linear(h, W(b + "ffn_up.weight"), &W(b + "ffn_up.bias"));
    ref::apply(h, ref::gelu_erf);
    ref::add(x, ref::linear(h, W(b + "ffn_down.weight"), &W(b + "ffn_down.bias")));
  }
  // The final norm comes before the two projections, and the second projection sets the width of
  // the returned rows.
  ref::layer_norm(x, W("ln_post.weight"), &W("ln_post.bias"), 1e-5);
  x = ref::linear(x, W("proj1.weight"), &W("proj1.bias"));
  ref::apply(x, ref::gelu_erf);
  return ref::linear(x, W("proj2.weight"), &W("proj2.bias"));
}

TEST(Qwen3Asr, EncoderAndTowerMatchTheReference) {
  const fs::path path = write_model("encoder", {{"audio_layers", "2"}, {"seed", "3"}});
  const auto weights = ref::read_weights(path.string());
  // 130 frames make one full and one partly filled chunk, so padding is exercised and the encoder
  // must return 2 * 13 = 26 rows.
  const int n_mels = 16, frames = 130;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> mel(static_cast<size_t>(n_mels) * frames);
  for (float& v : mel) v = u(rng);

  qwen3_asr_context* c = open(path);
  ASSERT_NE(c, nullptr);
  audio_tower_params tp = audio_tower_default_params();
  tp.verbosity = 0;
  // The tower reads its settings from keys under this prefix, because the model file holds those
  // of the whole family.
  tp.key_prefix = "qwen3asr.audio.";
  audio_tower_context* tower = audio_tower_load(path.c_str(), &tp);
  ASSERT_NE(tower, nullptr);
  // the family's own weights: a context without a file to load the tower from
  qwen3_asr_context* bare = open(path);
  ASSERT_NE(bare, nullptr);
  bare->path.clear();
  struct Form {
    const char* name;
    bool conv_out_bias;
    std::function<float*(int*, int*)> run;
  };
  // The flag picks the reference to compare with: the tower forms apply audio.conv_out.bias, while
  // the family's own encoder works without it.
  const Form forms[] = {
      {"tower", true, [&](int* n, int* d) { return audio_tower_encode(tower, mel.data(), n_mels, frames, n, d); }},
      {"family through the tower", true,
       [&](int* n, int* d) { return qwen3_asr_run_encoder(c, mel.data(), n_mels, frames, n, d); }},
      {"family's own encoder", false,
       [&](int* n, int* d) { return qwen3_asr_run_encoder(bare, mel.data(), n_mels, frames, n, d); }},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    int n = 0, dim = 0;
    float* got = f.run(&n, &dim);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(n, 26);
    EXPECT_EQ(dim, 16);
    // The last numbers are two layers and two heads of width 8, which together give the encoder
    // width of 16. They have to agree with the model written above.
    const Mat want = reference_encoder(weights, mel, n_mels, frames, 2, 2, 8, f.conv_out_bias);
    Vec flat;
    for (const Vec& row : want) flat.insert(flat.end(), row.begin(), row.end());
    EXPECT_LT(ref::max_abs_diff(got, flat), 1e-3);
    // The encoder hands out a buffer that the caller releases with std::free, not with the
    // context.
    std::free(got);
  }
  audio_tower_free(tower);
  qwen3_asr_free(bare);
  qwen3_asr_free(c);
}

TEST(Qwen3Asr, LanguageModelMatchesTheReference) {
  // four query heads on two shared key/value heads, so the grouping is exercised
  const qt::GgufParams params = {{"d", "32"}, {"heads", "4"}, {"kv_heads", "2"}, {"audio_d", "16"}, {"seed", "4"}};
  const fs::path path = write_model("lm", params);
  const auto weights = ref::read_weights(path.string());
  const int d = 32, P = 6;
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> embeds(static_cast<size_t>(P) * d);
  for (float& v : embeds) v = u(rng);
  Mat rows;
  // The reference takes the same embeddings as one double-precision row for each position, so both
  // sides start from identical input.
  for (int i = 0; i < P; ++i) rows.emplace_back(embeds.begin() + i * d, embeds.begin() + (i + 1) * d);

  struct Form {
    const char* name;
    const char* fused;
    const char* kv;
    double tolerance;
  };
  // an f32 cache keeps the engine's own arithmetic in f32; the f16 default rounds keys and values
  const Form forms[] = {{"fused, f32 cache", nullptr, "f32", 1e-3},
                        {"separate, f32 cache", "0", "f32", 1e-3},
                        {"fused, f16 cache", nullptr, nullptr, 2e-2},
                        {"fused, q8_0 cache", nullptr, "q8_0", 5e-2}};
  // Keeps the one-pass logits of each form in the order of `forms`; the closing comparison relies
  // on entries 0 and 1 being the fused and separate runs with an f32 cache.
  std::vector<std::vector<float>> by_form;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const auto fused = scoped_env("SONUS_QWEN3_ASR_FUSED_QKV", f.fused);
    const auto kv = scoped_env("SONUS_KV_QUANT", f.kv);
    qwen3_asr_context* c = open(path);
    ASSERT_NE(c, nullptr);
    // Fusing is the default: wqkv has to exist when the variable is given as null and be absent
    // when it is "0".
    EXPECT_EQ(c->lm.layers[0].attn.wqkv != nullptr, f.fused == nullptr);
    ASSERT_TRUE(qwen3_asr_kv_init(c, 64));
    int rows_out = 0, vocab = 0;
    // the whole prompt in one pass
    float* first = qwen3_asr_run_llm_kv(c, embeds.data(), P, 0, &rows_out, &vocab);
    ASSERT_NE(first, nullptr);
    const std::vector<float> one = logits_of(first, vocab);
    // A pass over six positions returns one row of logits, for the last position, while the cache
    // position moves on by all six.
    EXPECT_EQ(rows_out, 1);
    EXPECT_EQ(vocab, qt::qwen3_asr_layout_vocab_size());
    EXPECT_EQ(c->kv.n_past, P);
    EXPECT_LT(ref::max_abs_diff(one.data(), ref::decoder_logits(weights, rows,
                                                                {.layers = 2,
                                                                 .heads = 4,
                                                                 .kv_heads = 2,
                                                                 .head_dim = 32,
                                                                 .eps = 1e-6,
                                                                 .theta = 1000000.0,
                                                                 .attn_scale = 1.0 / std::sqrt(32.0),
                                                                 .qk_norms = true})),
              f.tolerance);
    // the same prompt as a shorter pass and single steps
    qwen3_asr_kv_reset(c);
    // The third and fourth arguments are the token count and the position to start from, so the
    // passes cover positions 0 to 3, then 4, then 5. Each has to start where the previous one
    // ended. The first two results are not needed and are freed at once.
    std::free(qwen3_asr_run_llm_kv(c, embeds.data(), P - 2, 0, nullptr, nullptr));
    std::free(qwen3_asr_run_llm_kv(c, embeds.data() + (P - 2) * d, 1, P - 2, nullptr, nullptr));
    float* last = qwen3_asr_run_llm_kv(c, embeds.data() + (P - 1) * d, 1, P - 1, nullptr, nullptr);
    ASSERT_NE(last, nullptr);
    const std::vector<float> steps = logits_of(last, vocab);
    // The steps are compared with this form's own one-pass logits and not with the reference, so
    // rounding in the cache type largely cancels and 1e-4 holds even for the f16 and q8_0 caches.
    for (int i = 0; i < vocab; ++i) ASSERT_NEAR(steps[i], one[i], 1e-4) << i;
    by_form.push_back(one);
    qwen3_asr_free(c);
  }
  for (int i = 0; i < static_cast<int>(by_form[0].size()); ++i)
    ASSERT_NEAR(by_form[0][i], by_form[1][i], 1e-4) << "fused and separate projections disagree at " << i;
}

TEST(Qwen3Asr, EmbeddingCountsCacheAndOverflow) {
  const fs::path path = write_model("cache", {{"chain", "hi"}});
  qwen3_asr_context* c = open(path);
  ASSERT_NE(c, nullptr);
  struct Case {
    int samples;
    int frames, embeddings;
  };
  // A frame takes 160 samples, and each chunk of up to 100 frames gives 13 embeddings. So 16000
  // samples make 100 frames and 13 rows, 160 more samples start a second chunk and give 26, and a
  // single frame still gives a full 13.
  for (const Case& k : {Case{16000, 100, 13}, Case{16160, 101, 26}, Case{160, 1, 13}}) {
    const auto pcm = tone(k.samples);
    int mels = 0, frames = 0, n = 0, dim = 0;
    float* mel = qwen3_asr_compute_mel(c, pcm.data(), k.samples, &mels, &frames);
    ASSERT_NE(mel, nullptr) << k.samples;
    EXPECT_EQ(mels, 16);
    EXPECT_EQ(frames, k.frames);
    float* emb = qwen3_asr_run_encoder(c, mel, mels, frames, &n, &dim);
    std::free(mel);
    ASSERT_NE(emb, nullptr);
    std::free(emb);
    EXPECT_EQ(n, k.embeddings) << k.samples;
    EXPECT_EQ(dim, 16);
  }
  // One sample less than a frame gives no spectrogram, and neither does an empty input. The size
  // outputs may be null.
  const auto short_pcm = tone(159);
  EXPECT_EQ(qwen3_asr_compute_mel(c, short_pcm.data(), 159, nullptr, nullptr), nullptr);
  EXPECT_EQ(qwen3_asr_compute_mel(c, short_pcm.data(), 0, nullptr, nullptr), nullptr);

  std::vector<float> one(16, 0.0f), two(32, 0.0f);
  testing::internal::CaptureStderr();
  // This has to run before the cache is created, because it checks the message for a missing
  // cache.
  EXPECT_EQ(qwen3_asr_run_llm_kv(c, one.data(), 1, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(capture_end(), "qwen3_asr: kv cache not initialized — call qwen3_asr_kv_init first\n");
  ASSERT_TRUE(qwen3_asr_kv_init(c, 4096));
  // A second call succeeds but keeps the cache that exists: the size stays 4096 although 8192 was
  // asked for.
  EXPECT_TRUE(qwen3_asr_kv_init(c, 8192));
  EXPECT_EQ(c->kv.max_ctx, 4096);
  // Position 4095 is the last one that fits, since 4095 + 1 equals the limit. The earlier
  // positions were not filled, so this checks the bound and not the logits.
  float* ok = qwen3_asr_run_llm_kv(c, one.data(), 1, 4095, nullptr, nullptr);
  EXPECT_NE(ok, nullptr);
  std::free(ok);
  EXPECT_EQ(c->kv.n_past, 4096);
  testing::internal::CaptureStderr();
  // Both calls would end at 4097, once by starting past the last position and once by having one
  // token too many.
  EXPECT_EQ(qwen3_asr_run_llm_kv(c, one.data(), 1, 4096, nullptr, nullptr), nullptr);
  EXPECT_EQ(qwen3_asr_run_llm_kv(c, two.data(), 2, 4095, nullptr, nullptr), nullptr);
  EXPECT_EQ(capture_end(),
            "qwen3_asr: kv overflow (n_past=4096 + n_tokens=1 > max_ctx=4096)\n"
            "qwen3_asr: kv overflow (n_past=4095 + n_tokens=2 > max_ctx=4096)\n");
  EXPECT_EQ(c->kv.n_past, 4096);  // failures leave it
  qwen3_asr_kv_reset(c);
  EXPECT_EQ(c->kv.n_past, 0);
  // nothing to do is no message
  testing::internal::CaptureStderr();
  EXPECT_EQ(qwen3_asr_run_llm_kv(c, one.data(), 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(qwen3_asr_embed_tokens(c, nullptr, 1), nullptr);
  const int32_t none = 0;
  EXPECT_EQ(qwen3_asr_embed_tokens(c, &none, 0), nullptr);
  EXPECT_EQ(capture_end(), "");
  // an id past the embedding table is refused, not looked up
  const int32_t far = 1 << 20;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qwen3_asr_embed_tokens(c, &far, 1), nullptr);
  EXPECT_NE(capture_end().find("qwen3_asr: token id 1048576 is outside the embedding table"), std::string::npos);
  qwen3_asr_free(c);

  // heads narrower than a quantised block keep an f16 cache
  const auto quant = scoped_env("SONUS_KV_QUANT", "q8_0");
  c = open(write_model("narrow", {{"head_dim", "8"}}));
  ASSERT_NE(c, nullptr);
  testing::internal::CaptureStderr();
  // A q8_0 block covers 32 values and a head here has only 8, so the request falls back to f16.
  // The variable is set before this call and the message is expected twice.
  ASSERT_TRUE(qwen3_asr_kv_init(c, 16));
  EXPECT_EQ(capture_end(),
            "qwen3_asr: kv cache type q8_0 needs head_dim (8) in multiples of 32, using f16\n"
            "qwen3_asr: kv cache type q8_0 needs head_dim (8) in multiples of 32, using f16\n");
  EXPECT_EQ(c->kv.k->type, GGML_TYPE_F16);
  float* logits = qwen3_asr_run_llm_kv(c, two.data(), 2, 0, nullptr, nullptr);
  EXPECT_NE(logits, nullptr);
  std::free(logits);
  qwen3_asr_free(c);
}

TEST(Qwen3Asr, ChainModelTranscribesThroughTheSession) {
  const fs::path path = write_model("chain", {{"chain", "hi"}});
  const double p = chain_p(2.0, 16, qt::qwen3_asr_layout_vocab_size(), 1e-6);
  struct Case {
    const char* name;
    const char* env;
    const char* value;
    int beam;
    const char* line;  // expected on stderr
  };
  const Case cases[] = {
      {"greedy", nullptr, nullptr, 1, nullptr},
      {"separate projections", "SONUS_QWEN3_ASR_FUSED_QKV", "0", 1, nullptr},
      {"q8_0 cache", "SONUS_KV_QUANT", "q8_0", 1, nullptr},
      {"beam of 3", nullptr, nullptr, 3, nullptr},
      {"layers split", "SONUS_N_GPU_LAYERS", "1", 1,
       "qwen3_asr: layer offload: gpu=[0,1), cpu=[1,2) (SONUS_N_GPU_LAYERS=1)\n"},
  };
  const auto pcm = tone(16000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard is made for every case, so cases without a setting use an otherwise unused name with
    // a null value.
    const auto env = scoped_env(c.env ? c.env : "QUORLE_UNUSED", c.value);
    testing::internal::CaptureStderr();
    sonus_session* s = sonus_session_open(path.c_str(), "qwen3", 2);
    const std::string err = capture_end();
    ASSERT_NE(s, nullptr) << err;
    if (c.line) {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    // The beam size is set on the open session before the transcription starts; 1 is the greedy
    // case.
    s->beam_size = c.beam;
    sonus_result* r = sonus_session_transcribe(s, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(sonus_result_n_segments(r), 1);
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
    // Times are in hundredths of a second: 16000 samples are one second and end at 100, and the
    // 8000 samples of the second run end at 50.
    EXPECT_EQ(sonus_result_segment_t0(r, 0), 0);
    EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
    // two decoder tokens, handed out as one word
    const auto& pieces = r->segments[0].pieces;
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].text, "h");
    EXPECT_EQ(pieces[1].text, "i");
    for (const auto& t : pieces) EXPECT_NEAR(t.p, p, 1e-4);
    ASSERT_EQ(sonus_result_n_tokens(r, 0), 1);
    EXPECT_STREQ(sonus_result_token_text(r, 0, 0), "hi");
    // The texts and `pieces` above point into this result, so it is freed only after the last
    // check on them.
    sonus_result_free(r);
    // a second run on the same session starts from a fresh cache position
    r = sonus_session_transcribe(s, pcm.data(), 8000);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
    EXPECT_EQ(sonus_result_segment_t1(r, 0), 50);
    sonus_result_free(r);
    sonus_session_close(s);
  }
  // every name of the family opens it
  for (const char* name : {"mega-asr", "mega_asr", "megaasr"}) {
    sonus_session* s = sonus_session_open(path.c_str(), name, 1);
    ASSERT_NE(s, nullptr) << name;
    // The session reports the name it was opened with, not one common name for the family.
    EXPECT_STREQ(sonus_session_backend_name(s), name);
    sonus_session_close(s);
  }
}

}  // namespace
