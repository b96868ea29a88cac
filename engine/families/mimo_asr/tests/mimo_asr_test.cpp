// The mimo audio tokenizer and mimo-asr on small synthetic models: the front end, the
// encoder and the quantiser against the double-precision reference, frame counts and
// codebook types, the load's refusals, the prompt tokenizer and grid, the input
// embeddings, prefill and steps against the reference, and whole transcriptions of the
// hand-set chain model through the session with its companion-file lookup.

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/mimo_asr/mimo_asr_impl.h"
#include "testing/mimo_asr_model.h"
#include "testing/reference_mimo.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

// Writes small generated models to temporary files, loads them through the engine and compares
// stages with a reference implementation or with values worked out by hand. Stages are mostly
// checked apart: the reference is given the engine's own output of the stage before, so an error
// shows where it arises. Where two ways of computing must agree to the bit, both run in the engine
// and their bytes are compared. Tests of refusals capture standard error around the call and look
// for the expected line. Contexts are opened and freed by hand within each test.
std::string capture_end() { return testing::internal::GetCapturedStderr(); }

using Change = std::function<void(qt::GgufModel&)>;

// Edits a copy of the built model before writing it. An empty path means that the builder refused
// the parameters or the write failed; MalformedFilesAreRefused uses the first case to choose
// another way of making its file.
fs::path write(const quorle::Result<qt::GgufModel>& built, const fs::path& path, const Change& change) {
  if (!built) return {};
  qt::GgufModel m = *built;
  if (change) change(m);
  return qt::write_gguf(path.string(), m) ? path : fs::path();
}

// The name alone decides the path, so a second call with the same name replaces the file. Loops
// that reuse a name open each model before they write the next.
fs::path tokenizer_file(const std::string& name, const qt::GgufParams& p = {}, const Change& change = {}) {
  return write(qt::mimo_tokenizer_model(p), temp_dir() / (name + ".gguf"), change);
}

fs::path model_file(const std::string& name, const qt::GgufParams& p = {}, const Change& change = {}) {
  return write(qt::mimo_asr_model(p), temp_dir() / (name + ".gguf"), change);
}

// The name is captured by value, because the returned function outlives the argument, often a
// temporary made from a literal.
Change drop(const std::string& tensor) {
  return [tensor](qt::GgufModel& m) {
    std::erase_if(m.tensors, [&](const qt::GgufTensor& t) { return t.name == tensor; });
  };
}

// Verbosity 0 leaves out the load line, so captured standard error holds what the test is about.
mimo_tokenizer_context* open_tokenizer(const fs::path& path) {
  mimo_tokenizer_params p = mimo_tokenizer_default_params();
  p.verbosity = 0;
  p.n_threads = 2;
  return mimo_tokenizer_load(path.c_str(), &p);
}

// Quiet by default; the load tests pass 1 because they look for the "loaded" line.
mimo_asr_context* open_model(const fs::path& path, int verbosity = 0) {
  mimo_asr_context_params p = mimo_asr_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  return mimo_asr_init_from_file(path.c_str(), &p);
}

double rel(const std::vector<float>& got, const Mat& want) { return ref::rel_diff(got, want); }

// The lengths cover one sample, an odd count that needs rounding up, and a longer signal: they
// give 2, 11 and 6000 samples at 24000 Hz, and 1, 1 and 26 frames.
TEST(MimoTokenizer, FrontEndMatchesTheReference) {
  mimo_tokenizer_context* c = open_tokenizer(tokenizer_file("front"));
  ASSERT_NE(c, nullptr);
  for (const int n : {1, 7, 4000}) {
    SCOPED_TRACE(n);
    const std::vector<float> pcm = noisy_tone(n);
    const std::vector<float> up = mimo_tokenizer_resample(pcm.data(), n, 24000);
    // Three output samples for two input samples, rounded up.
    EXPECT_EQ(up.size(), static_cast<size_t>((3 * n + 1) / 2));
    EXPECT_LT(rel(up, {ref::mimo_resample(pcm, 24000)}), 1e-5);
    int frames = 0;
    const std::vector<float> mel = mimo_tokenizer_mel(c, pcm.data(), n, &frames);
    ASSERT_EQ(frames, static_cast<int>(up.size()) / 240 + 1);
    // The reference starts from the engine's resampled signal, so this comparison measures the
    // spectrogram alone. Its frames are rows, hence the transposition to rows of bands.
    const Mat want = ref::transpose(ref::mimo_log_mel(up, 24000, 240));  // band-major, as the engine
    EXPECT_LT(rel(mel, want), 1e-3);
  }
  // equal rates copy; 16 kHz to 48 kHz triples
  const std::vector<float> pcm = noisy_tone(300);
  // Exact equality holds here because equal rates skip the filter and copy the samples.
  EXPECT_EQ(mimo_tokenizer_resample(pcm.data(), 300, 16000), pcm);
  const std::vector<float> up = mimo_tokenizer_resample(pcm.data(), 300, 48000);
  // Here L is 3 and M is 1: each raised position is an output, so no rounding takes place.
  EXPECT_EQ(up.size(), 900u);
  EXPECT_LT(rel(up, {ref::mimo_resample(pcm, 48000)}), 1e-5);
  mimo_tokenizer_free(c);
}

// The counts follow from the input length: 3200 samples become 4800, 21 mel frames, 11 after the
// second convolution and 6 pooled; 2880 become 4320, then 19, 10 and 5.
TEST(MimoTokenizer, EncoderMatchesTheReference) {
  struct Case {
    const char* layers;
    int samples, conv, pooled;
  };
  // three layers add the skip, two do not; an odd conv count is padded before the halving
  for (const Case& k : {Case{"3", 3200, 11, 6}, Case{"4", 2880, 10, 5}, Case{"2", 3200, 11, 6}}) {
    SCOPED_TRACE(k.layers);
    const fs::path path = tokenizer_file("encoder", {{"layers", k.layers}, {"seed", "4"}});
    const auto w = ref::read_weights(path.string());
    mimo_tokenizer_context* c = open_tokenizer(path);
    ASSERT_NE(c, nullptr);
    const std::vector<float> pcm = noisy_tone(k.samples);
    mimo_tokenizer_output out;
    ASSERT_TRUE(mimo_tokenizer_encode(c, pcm.data(), k.samples, &out, true, true, true, true));
    EXPECT_EQ(out.n_conv_frames, k.conv);
    EXPECT_EQ(out.n_pool_frames, k.pooled);
    int frames = 0;
    // Computed again because the encoder does not return its spectrogram. The reference encoder
    // runs on these frames, which leaves front-end differences out of the tolerances below.
    const std::vector<float> mel = mimo_tokenizer_mel(c, pcm.data(), k.samples, &frames);
    const ref::MimoStages want =
        ref::mimo_tokenizer_encoder(w, ref::transpose(ref::rows_of(mel.data(), 128, frames)), std::atoi(k.layers), 2);
    EXPECT_LT(rel(out.conv1, want.conv1), 1e-3);
    EXPECT_LT(rel(out.conv2, want.conv2), 1e-3);
    EXPECT_LT(rel(out.encoder, want.encoder), 1e-3);
    EXPECT_LT(rel(out.pooled, want.pooled), 1e-3);
    // only what is asked for is read
    mimo_tokenizer_output some;
    // Both calls take the single graph, as the input is far shorter than a block. What is tested
    // is which outputs are read, and that this choice does not touch the pooled values.
    ASSERT_TRUE(mimo_tokenizer_encode(c, pcm.data(), k.samples, &some, false, false, false, true));
    EXPECT_TRUE(some.conv1.empty() && some.encoder.empty());
    EXPECT_EQ(some.pooled, out.pooled);
    mimo_tokenizer_free(c);
  }
}

// Past a block of the transformer's frames the pooled frames come from blocks: the stem in
// pieces, each layer a block of queries at a time over every frame's keys, the pooling in
// pieces. They are the bytes of one graph over the whole input, at the real widths past 30 s
// on the weight types checkpoints and the benches have (q8_0 takes its tiles, f16 ggml's
// tiled products, the f32 convolutions ggml's f32 path), with odd frame counts and rests
// that join the block before them or stand alone. The f32 products run on ggml's paths:
// OpenBLAS, as it is called here, rounds a column by the shape of the whole product.
TEST(MimoTokenizer, BlocksGiveTheBytesOfOneGraph) {
  struct Case {
    const char *type, *d, *heads, *ff, *layers;
    int seconds;  // 54: 2,701 frames, the rest of 141 joins the fifth block; 60: 3,001, 441 alone
  };
  // With a hop of 240 at 24000 Hz a second gives 100 mel frames, and one is added at the end: 54 s
  // give 5401, then 2701 and 1351 pooled; 26 s give 2601, 1301 and 651.
  const Case cases[] = {
      {"f16", "1280", "20", "5120", "3", 54},
      {"q8_0", "1280", "20", "5120", "4", 60},
      {"f32", "64", "2", "128", "4", 26},  // 1,301 frames, a rest of 277 alone; 651 pooled, 139 joining
      {"f32", "64", "2", "128", "2", 31},  // no skip; 1,551 frames, a rest of 15 joining
  };
  // Must be off before either path runs, since both have to compute their f32 products the same
  // way for their bytes to be comparable.
  ggml_cpu_set_f32_blas(false);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.type << " d=" << k.d << ", " << k.seconds << " s");
    const fs::path path = tokenizer_file(
        "blocks", {{"type", k.type}, {"d", k.d}, {"heads", k.heads}, {"ff", k.ff}, {"layers", k.layers}, {"seed", "6"}});
    mimo_tokenizer_params params = mimo_tokenizer_default_params();
    params.verbosity = 0;
    params.n_threads = 4;
    mimo_tokenizer_context* c = mimo_tokenizer_load(path.c_str(), &params);
    ASSERT_NE(c, nullptr);
    const int n = k.seconds * 16000;
    std::vector<float> pcm(static_cast<size_t>(n));
    // A fixed seed per case makes a failure repeatable. Noise leaves no silent stretch where
    // differing paths could agree by chance.
    std::mt19937 rng(static_cast<unsigned>(k.seconds));
    std::normal_distribution<float> u(0.0f, 0.1f);
    for (float& v : pcm) v = u(rng);
    mimo_tokenizer_output one, blocks;
    // The encoder output is asked for just to force the single graph, as an inner stage rules out
    // the blocks. The call after it leaves that flag out and so takes the blocks.
    ASSERT_TRUE(mimo_tokenizer_encode(c, pcm.data(), n, &one, false, false, true, true));  // one graph
    ASSERT_TRUE(mimo_tokenizer_encode(c, pcm.data(), n, &blocks, false, false, false, true));
    // Makes sure that the input is long enough for several blocks; on a short one both calls would
    // run the same graph and the comparison would prove nothing.
    ASSERT_GT(one.n_conv_frames, 2 * kMimoTokBlockFrames);
    ASSERT_FALSE(one.pooled.empty());
    ASSERT_EQ(blocks.pooled.size(), one.pooled.size());
    // Bytes are compared instead of values: 0 and -0 would pass as equal floats, and a NaN would
    // differ from itself. The number of differing values tells a stray rounding from a wrong
    // frame.
    size_t differ = 0;
    for (size_t i = 0; i < one.pooled.size(); ++i)
      differ += std::memcmp(&one.pooled[i], &blocks.pooled[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u) << "of " << one.pooled.size() << " values";
    mimo_tokenizer_free(c);
  }
  // Sets the products back for tests that run later in the same process.
  ggml_cpu_set_f32_blas(true);
}

// Random vectors of 16 values stand in for pooled frames, so no encoder is involved. The f16 run
// goes through the widening branch of prepare_codebook. Codes are integers, so the two searches
// must agree exactly.
TEST(MimoTokenizer, QuantiserMatchesABruteForceSearch) {
  for (const char* type : {"f32", "f16"}) {
    SCOPED_TRACE(type);
    const fs::path path = tokenizer_file("rvq", {{"codebook_type", type}, {"codes", "64,32,16,16,8"}});
    const auto w = ref::read_weights(path.string());
    mimo_tokenizer_context* c = open_tokenizer(path);
    ASSERT_NE(c, nullptr);
    std::vector<Mat> books;
    for (int s = 0; s < 8; ++s) {
      const Vec& v = w.at("encoder.quant.vq.layers." + std::to_string(s) + "._codebook.embed");
      // Stages differ in size, so the number of codes is taken from the data: 1024 values of width
      // 16 are 64 codes. The temporary vector lives until the end of the full expression, which is
      // long enough for rows_of to read from its pointer.
      books.push_back(ref::rows_of(std::vector<float>(v.begin(), v.end()).data(), static_cast<int>(v.size() / 16), 16));
    }
    const std::vector<float> frames = ref::random_rows(40 * 16, 3);
    const std::vector<int32_t> got = mimo_tokenizer_quantize(c, frames.data(), 40);
    EXPECT_EQ(got, ref::mimo_rvq(ref::rows_of(frames.data(), 40, 16), books));
    mimo_tokenizer_free(c);
  }
}

// Follows the counts from samples to codes, then checks which codebooks the quantiser takes. One
// sample is the shortest input and still gives one frame at every stage; 160000 samples are ten
// seconds and give 1001, 501 and 251.
TEST(MimoTokenizer, FrameCountsAndCodebookTypes) {
  mimo_tokenizer_context* c = open_tokenizer(tokenizer_file("counts"));
  ASSERT_NE(c, nullptr);
  struct Count {
    int samples, mel, conv, codes;
  };
  for (const Count& k : {Count{1, 1, 1, 1}, Count{160000, 1001, 501, 251}}) {
    const std::vector<float> pcm = tone(k.samples);
    mimo_tokenizer_output out;
    ASSERT_TRUE(mimo_tokenizer_encode(c, pcm.data(), k.samples, &out, false, false, false, true)) << k.samples;
    EXPECT_EQ(out.n_mel_frames, k.mel);
    EXPECT_EQ(out.n_conv_frames, k.conv);
    int32_t frames = -1;
    int32_t* codes = mimo_tokenizer_encode_codes(c, pcm.data(), k.samples, &frames);
    ASSERT_NE(codes, nullptr);
    EXPECT_EQ(frames, k.codes);
    // Codes lie frame by frame, so i % 8 is the stage. In this generated model the first two
    // stages have 32 codes and the others 16.
    for (int32_t i = 0; i < frames * 8; ++i) EXPECT_TRUE(codes[i] >= 0 && codes[i] < (i % 8 < 2 ? 32 : 16));
    std::free(codes);
  }
  // A value other than zero beforehand shows that the call resets the count even when it refuses
  // its input.
  int32_t frames = 7;
  EXPECT_EQ(mimo_tokenizer_encode_codes(c, nullptr, 10, &frames), nullptr);
  EXPECT_EQ(frames, 0);
  mimo_tokenizer_free(c);

  // These files load without complaint: the codebook's type and the number of stages matter first
  // when codes are asked for. The q8_0 case sets d to 32 because that type stores values in blocks
  // of 32.
  struct Books {
    qt::GgufParams params;
    std::string line;  // empty: codes come out
  };
  const Books books[] = {
      {{{"codebook_type", "f16"}}, ""},
      {{{"codebook_type", "q8_0"}, {"d", "32"}}, "mimo_tokenizer: unsupported codebook dtype 8 for stage 0\n"},
      {{{"quantizers", "4"}}, "mimo_tokenizer: only 4 codebooks bound, need 8\n"},
  };
  const std::vector<float> pcm = tone(4000);
  for (const Books& b : books) {
    SCOPED_TRACE(b.line);
    c = open_tokenizer(tokenizer_file("books", b.params));
    ASSERT_NE(c, nullptr);
    testing::internal::CaptureStderr();
    int32_t* codes = mimo_tokenizer_encode_codes(c, pcm.data(), 4000, &frames);
    const std::string err = capture_end();
    EXPECT_EQ(codes != nullptr, b.line.empty());
    // For the case that gives codes the line is empty, and searching for an empty string succeeds
    // at once, so the check then asks nothing.
    EXPECT_NE(err.find(b.line), std::string::npos) << err;
    std::free(codes);
    mimo_tokenizer_free(c);
  }
}

// Each case breaks one thing, so the line found names the check that refused the file. They cover
// the settings, the down-sampling kernel, the codebooks, and tensors missing from the stem and
// from a layer.
TEST(MimoTokenizer, MalformedFilesAreRefused) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    Change change;
    const char* line;
  };
  const Case cases[] = {
      {"avg_pooler 3", {{"pooler", "3"}}, {}, "mimo_tokenizer: avg_pooler 3 is not supported (only 2)\n"},
      {"down kernel 3",
       {{"down_kernel", "3"}},
       {},
       "mimo_tokenizer: down-sampling kernel 3 is not supported (only 2)\n"},
      {"codebook vectors of 8",
       {},
       [](qt::GgufModel& m) {
         // Stage 2 has 16 codes of 16 values. The new shape of 8 by 32 holds the same 256 values,
         // so the tensor's data still fits and the vector length alone is wrong.
         for (auto& t : m.tensors)
           if (t.name == "encoder.quant.vq.layers.2._codebook.embed") t.shape = {8, 32};
       },
       "mimo_tokenizer: codebook 2 holds vectors of 8 values, d_model is 16\n"},
      {"missing stem",
       {},
       drop("enc.norm.bias"),
       "mimo_tokenizer: required tensor 'enc.norm.bias' not found in GGUF\n"},
      {"missing layer weight",
       {},
       drop("enc.blk.1.attn.k.weight"),
       "mimo_tokenizer: required tensor 'enc.blk.1.attn.k.weight' not found in GGUF\n"},
      {"heads that do not divide", {{"heads", "3"}, {"d", "16"}}, {}, "mimo_tokenizer: unusable settings"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // a layout that refuses its parameters writes no file: the settings case writes keys by hand
    fs::path path = tokenizer_file("bad", k.params, k.change);
    // Three heads do not divide a width of 16, so the builder gives no model. The second attempt
    // builds a valid one and changes just the key, which leaves the tensors intact and the
    // settings check as the one to refuse it.
    if (path.empty())
      path = tokenizer_file("bad", {}, [](qt::GgufModel& m) {
        for (auto& key : m.keys)
          if (key.name == "mimo_tok.encoder_heads") key.value = uint32_t{3};
      });
    testing::internal::CaptureStderr();
    mimo_tokenizer_context* c = open_tokenizer(path);
    const std::string err = capture_end();
    EXPECT_EQ(c, nullptr);
    // A search for a part of the output, as the settings line goes on with values that its case
    // does not spell out.
    EXPECT_NE(err.find(k.line), std::string::npos) << err;
    mimo_tokenizer_free(c);
  }
  // the feed-forward biases are optional
  mimo_tokenizer_context* c = open_tokenizer(tokenizer_file("nobias", {}, drop("enc.blk.0.fc1.bias")));
  EXPECT_NE(c, nullptr);
  mimo_tokenizer_free(c);
}

// First a table of models that load or are refused, then what a loaded one holds: settings, cache,
// special ids, token texts and the description.
TEST(MimoAsr, LoadChecksAndSettings) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    Change change;
    bool loads;
    const char* line;
  };
  auto no_bias = drop("model.layers.0.attn.qkv.bias");
  const Case cases[] = {
      {"nine channels", {{"channels", "9"}}, {}, false, "mimo_asr: 9 audio channels are not supported (1 to 8)\n"},
      {"fused input layers",
       {{"audio_fused", "1"}},
       {},
       false,
       "mimo_asr: fused audio.blk.0.attn.qkv.weight is not supported\n"},
      {"heads of 64",
       {{"head_dim", "64"}},
       {},
       false,
       "mimo_asr: attention weights imply a head width of 64, only 128 is supported\n"},
      {"a missing layer weight",
       {},
       drop("model.layers.0.ffn.up.weight"),
       false,
       "mimo_asr: missing tensors in model.layers.0.*\n"},
      {"a missing code table", {}, drop("audio.emb.3.weight"), false, "'audio.emb.3.weight' not found"},
      {"a missing projection", {}, drop("audio.group_proj.weight"), false, "'audio.group_proj.weight' not found"},
      {"fused language-model layers", {{"fused", "1"}}, {}, true, "mimo_asr: loaded"},
      {"a fused weight without its bias", {{"fused", "1"}}, no_bias, false, "'model.layers.0.attn.qkv.bias' not found"},
      {"integer keys as int32", {{"keys", "i32"}}, {}, true, "mimo_asr: loaded"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::internal::CaptureStderr();
    // Verbosity 1 is needed for the cases that load, whose expected text is the load line itself.
    mimo_asr_context* c = open_model(model_file("load", k.params, k.change), 1);
    const std::string err = capture_end();
    EXPECT_EQ(c != nullptr, k.loads);
    EXPECT_NE(err.find(k.line), std::string::npos) << err;
    if (c) {
      EXPECT_EQ(c->hp.num_heads, 1u);
    }
    mimo_asr_free(c);
  }

  testing::internal::CaptureStderr();
  mimo_asr_context* c = open_model(model_file("settings", {{"channels", "3"}}), 1);
  std::string err = capture_end();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(err.find("(×3 channels)\n"), std::string::npos) << err;
  EXPECT_EQ(c->hp.channels, 3u);
  // the cache line names its element types and its device, once per allocation
  testing::internal::CaptureStderr();
  // The second request is smaller and fits the cache of the first, so it allocates nothing. The
  // exact comparison below, with max_ctx=64 and a single line, shows that the cache was kept.
  EXPECT_TRUE(mimo_asr_kv_init(c, 64));
  EXPECT_TRUE(mimo_asr_kv_init(c, 32));
  err = capture_end();
  EXPECT_EQ(err, "mimo_asr: kv cache 0 MiB k=f16 v=f16 (on cpu, head_dim=" + std::to_string(c->hp.head_dim) +
                     " max_ctx=64 n_kv=" + std::to_string(c->hp.num_kv_heads) +
                     " n_layers=" + std::to_string(c->hp.num_layers) + ")\n");
  // The generated vocabulary has the 256 byte tokens first and the special ones after them, so
  // these ids come from the file and differ from the built-in defaults.
  EXPECT_EQ(c->sp.empty, 256 + 3);  // the file's ids
  EXPECT_EQ(c->sp.im_end, 256 + 2);
  EXPECT_EQ(c->sp.sosp, 256 + 4);
  // Byte-level vocabularies write a space as the character U+0120, which is C4 A0 in UTF-8. The
  // raw token text is returned without turning it back.
  EXPECT_STREQ(mimo_asr_token_text(c, ' '), "\xC4\xA0");
  EXPECT_STREQ(mimo_asr_token_text(c, -1), "");
  // The size of the vocabulary is the first id past its end; together with -1 this tests both
  // borders.
  EXPECT_STREQ(mimo_asr_token_text(c, static_cast<int32_t>(c->tokens.size())), "");
  EXPECT_STREQ(mimo_asr_token_text(nullptr, 1), "");
  char* described = mimo_asr_describe(c);
  ASSERT_NE(described, nullptr);
  EXPECT_NE(std::string(described).find("\"channels\":3,\"group_size\":4"), std::string::npos) << described;
  std::free(described);
  mimo_asr_free(c);
  // a vocabulary without "<|empty|>" keeps the default id
  c = open_model(model_file("noempty", {}, [](qt::GgufModel& m) {
    // Entry 259 is 256 + 3, the place of the empty mark in this vocabulary. Renaming it leaves the
    // size and the other ids unchanged.
    for (auto& key : m.keys)
      if (key.name == "tokenizer.ggml.tokens") std::get<std::vector<std::string>>(key.value)[259] = "<|other|>";
  }));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->sp.empty, 151667);
  mimo_asr_free(c);
}

TEST(MimoAsr, PromptTokensAndGrid) {
  mimo_asr_context* c = open_model(model_file("grid", {{"channels", "2"}}));
  ASSERT_NE(c, nullptr);
  // Ids of the special tokens in the generated vocabulary, and the filler of the text row. Byte
  // tokens have their byte value as id, so characters can be used directly as expected ids.
  const int32_t start = 256 + 1, empty = 256 + 3, sosp = 256 + 4, eosp = 256 + 5, X = kMimoTextPad;
  // Widens chars one by one, which gives the right ids because the strings passed here are plain
  // ASCII.
  auto bytes = [](const std::string& s) { return std::vector<int32_t>(s.begin(), s.end()); };
  EXPECT_EQ(mimo_asr_tokenize(c, "<|im_start|>user\n"), (std::vector<int32_t>{start, 'u', 's', 'e', 'r', '\n'}));
  // Tags without the bars are not special in this vocabulary, so they come out byte by byte.
  EXPECT_EQ(mimo_asr_tokenize(c, "<think>\n\n</think>\n<english>"), bytes("<think>\n\n</think>\n<english>"));
  // an unknown "<|...|>" is plain text; a known one right after it is still found
  EXPECT_EQ(mimo_asr_tokenize(c, "<|x|><|empty|>"), (std::vector<int32_t>{'<', '|', 'x', '|', '>', empty}));

  struct Case {
    const char* name;
    mimo_asr_grid segment;
    std::vector<std::vector<int32_t>> rows;
  };
  // The model has two channels, so the first two values of each frame are expected in the grid and
  // the other six must not appear. Every frame has its own values, which would show swapped frames
  // or channels.
  const int32_t codes[] = {5,    6,   0, 0, 0, 0, 0, 0, 7, 8,  0, 0, 0, 0, 0, 0,  // 4 frames of 8 stages
                           1024, 128, 0, 0, 0, 0, 0, 0, 9, 10, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"text of two ids",
       mimo_asr_text_segment(c, {11, 12}),
       {{11, X, X, X, 12, X, X, X}, std::vector<int32_t>(8, 1024), std::vector<int32_t>(8, 1024)}},
      {"no text", mimo_asr_text_segment(c, {}), {{}, {}, {}}},
      {"audio of no frames",
       mimo_asr_audio_segment(c, codes, 0),
       {{sosp, X, X, X, eosp, X, X, X}, std::vector<int32_t>(8, 1024), std::vector<int32_t>(8, 1024)}},
      {"audio of one group",
       mimo_asr_audio_segment(c, codes, 4),
       {{sosp, X, X, X, empty, X, X, X, eosp, X, X, X},
        {1024, 1024, 1024, 1024, 5, 7, 1024, 9, 1024, 1024, 1024, 1024},
        {1024, 1024, 1024, 1024, 6, 8, 128, 10, 1024, 1024, 1024, 1024}}},
  };
  // In the text row an id takes a group of four columns, followed by three fillers; the code rows
  // hold 1024 wherever there is no audio. Audio adds an opening and a closing group, so one group
  // of four frames makes 12 columns, with the frames in columns 4 to 7.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.segment.rows, k.rows);
  }
  const std::vector<int32_t> flat =
      mimo_asr_flatten_segments({mimo_asr_text_segment(c, {11}), mimo_asr_audio_segment(c, codes, 0)}, 3);
  // Segments are joined side by side and the rows written one after another: 4 columns of text and
  // 8 of audio make 12, and 3 rows make 36 values.
  EXPECT_EQ(flat, (std::vector<int32_t>{11,   X,    X,    X,    sosp, X,    X,    X,    eosp, X,    X,    X,
                                        1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
                                        1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024}));

  float p = 0.0f;
  const float one[] = {3.0f};
  EXPECT_EQ(mimo_asr_pick_token(1, one, &p), 0);
  EXPECT_FLOAT_EQ(p, 1.0f);
  // Two equal maxima: the lower index must win. The probability is the softmax value 1 / (2 + e^-1
  // + e^-2), about 0.40, and not 1.
  const float tie[] = {1.0f, 2.0f, 2.0f, 0.0f};
  EXPECT_EQ(mimo_asr_pick_token(4, tie, &p), 1);
  EXPECT_NEAR(p, 1.0 / (2.0 + std::exp(-1.0) + std::exp(-2.0)), 1e-6);
  mimo_asr_free(c);
}

// A prompt of text and audio, codes drawn at random with some empty marks.
std::vector<int32_t> random_prompt(const mimo_asr_context* c, int F, unsigned seed, int* T) {
  // The generator's raw output is used, without a distribution, since its sequence is fixed by the
  // standard and the same seed gives the same prompt with any library.
  std::mt19937 rng(seed);
  std::vector<int32_t> codes(static_cast<size_t>(F) * 8);
  for (size_t i = 0; i < codes.size(); ++i) {
    const int ch = static_cast<int>(i % 8);
    // The modulus is one above the empty mark, so the result runs from 0 to the mark itself.
    codes[i] = static_cast<int32_t>(rng() % static_cast<unsigned>(kMimoSpeechEmpty[ch] + 1));  // the mark included
  }
  std::vector<mimo_asr_grid> segments;
  // The texts take 6 and 3 groups and the audio F / 4 + 2, so 8 frames make 13 groups, or T = 52
  // columns, and 48 frames make 23.
  mimo_asr_append_text(c, segments, "<|im_start|>user\n");
  segments.push_back(mimo_asr_audio_segment(c, codes.data(), F));
  mimo_asr_append_text(c, segments, "ok<|im_end|>");
  const std::vector<int32_t> grid = mimo_asr_flatten_segments(segments, static_cast<int>(c->hp.channels) + 1);
  *T = static_cast<int>(grid.size() / (c->hp.channels + 1));
  return grid;
}

// The family's names as the reference decoder reads them.
std::map<std::string, Vec> decoder_names(const std::map<std::string, Vec>& w) {
  std::map<std::string, Vec> out;
  for (const auto& [name, v] : w) {
    std::string n = name;
    if (n == "llm.embed.weight") n = "token_embd.weight";
    if (n == "llm.final_norm.weight") n = "output_norm.weight";
    if (n == "llm.lm_head.weight") n = "output.weight";
    if (n.rfind("model.layers.", 0) == 0) {
      // The prefix "model.layers." is 13 characters long. The name "model.layers.1.attn.q.weight"
      // becomes "blk.1.attn.q.weight" here and "blk.1.attn_q.weight" in the loop below. The dots
      // around each part keep ".attn.q." from matching a fused ".attn.qkv.".
      n.replace(0, 13, "blk.");
      for (const auto& [from, to] : {std::pair<std::string, std::string>{".attn.q.", ".attn_q."},
                                     {".attn.k.", ".attn_k."},
                                     {".attn.v.", ".attn_v."},
                                     {".attn.o.", ".attn_output."},
                                     {".ffn.gate.", ".ffn_gate."},
                                     {".ffn.up.", ".ffn_up."},
                                     {".ffn.down.", ".ffn_down."}})
        if (const size_t at = n.find(from); at != std::string::npos) n.replace(at, from.size(), to);
    }
    // Names that match nothing above are passed on unchanged, so no weight is lost.
    out[n] = v;
  }
  return out;
}

// Checks the input embeddings and the last logits against the reference, then the cache against
// the model itself, and ends with the inputs that must be refused.
TEST(MimoAsr, PrefillAndStepsMatchTheReference) {
  // Set before the cache is made, which reads it. An f32 cache keeps keys and values without the
  // rounding to half floats, so that loss does not enter the comparison.
  const auto f32 = scoped_env("SONUS_KV_QUANT", "f32");
  const fs::path path =
      model_file("lm", {{"layers", "2"}, {"d", "64"}, {"heads", "2"}, {"input_layers", "2"}, {"seed", "7"}});
  const auto w = ref::read_weights(path.string());
  mimo_asr_context* c = open_model(path);
  ASSERT_NE(c, nullptr);
  int T = 0;
  const std::vector<int32_t> grid = random_prompt(c, 8, 11, &T);
  const int G = T / 4;
  // Thirteen groups of prompt and eight spare give 21 positions, enough for the two steps and for
  // the longer prompt further down.
  ASSERT_TRUE(mimo_asr_kv_init(c, G + 8));
  mimo_asr_diag diag;
  float* logits = mimo_asr_prefill(c, grid.data(), T, 0, &diag);
  ASSERT_NE(logits, nullptr);
  ref::MimoInputShape shape;
  shape.input_layers = 2;
  shape.empty_id = c->sp.empty;
  const Mat inputs = ref::mimo_input_embeds(w, grid, T, shape);
  // Compared before the logits, so that an error in the embedding of text and codes is told apart
  // from one in the layers.
  EXPECT_LT(rel(diag.inputs, inputs), 1e-3);
  ref::DecoderShape ds;
  ds.layers = 2;
  ds.heads = 2;
  // The head width is a fixed 128 and does not follow from the model width, which is 64 for two
  // heads. The attention scale is taken from the same 128.
  ds.head_dim = 128;
  ds.theta = 640000.0;
  ds.attn_scale = 1.0 / std::sqrt(128.0);
  const auto dw = decoder_names(w);
  const int V = static_cast<int>(c->hp.vocab_size);
  EXPECT_LT(rel(std::vector<float>(logits, logits + V), {ref::decoder_logits(dw, inputs, ds)}), 1e-3);
  std::free(logits);

  // prefill then two steps gives what one prefill of the longer prompt gives
  const int32_t next[] = {'a', 'b'};
  float* step = nullptr;
  // Each step writes one position further, 13 and then 14, after the prompt's 0 to 12. The logits
  // belong to the caller, so those of the step before are freed first; on the first round the
  // pointer is null, which free accepts.
  for (int i = 0; i < 2; ++i) {
    std::free(step);
    step = mimo_asr_run_lm_step(c, next[i], G + i);
    ASSERT_NE(step, nullptr);
  }
  // An empty text segment serves as a shell: its rows are replaced by those of the grid, so that
  // the flattening can append two more tokens to a prompt that is already flat.
  std::vector<mimo_asr_grid> longer = {mimo_asr_text_segment(c, {})};
  longer[0].rows.assign(c->hp.channels + 1, {});
  for (size_t r = 0; r <= c->hp.channels; ++r)
    longer[0].rows[r].assign(grid.begin() + static_cast<ptrdiff_t>(r * T),
                             grid.begin() + static_cast<ptrdiff_t>((r + 1) * T));
  longer.push_back(mimo_asr_text_segment(c, {next[0], next[1]}));
  const std::vector<int32_t> whole = mimo_asr_flatten_segments(longer, static_cast<int>(c->hp.channels) + 1);
  // Starts again at position 0 of the same cache and so writes over what the prefill and the steps
  // left there. Two tokens add 8 columns, or two groups.
  float* once = mimo_asr_prefill(c, whole.data(), T + 8, 0);
  ASSERT_NE(once, nullptr);
  EXPECT_LT(rel(std::vector<float>(step, step + V), {Vec(once, once + V)}), 1e-3);
  std::free(step);
  std::free(once);

  // a cache too small, a position past it, a grid of a partial group or a code off its table
  EXPECT_EQ(mimo_asr_run_lm_step(c, 'a', G + 8), nullptr);
  // This length is 52 + 8 + 32 = 92 columns, or 23 groups, against a cache of 21.
  EXPECT_EQ(mimo_asr_prefill(c, whole.data(), T + 8 + 4 * 8, 0), nullptr);
  EXPECT_EQ(mimo_asr_prefill(c, grid.data(), T - 1, 0), nullptr);
  std::vector<int32_t> bad = grid;
  // Row 0 is the text, so T + 4 is column 4 of channel 0. The largest value used there is the
  // empty mark 1024, and 1025 is one beyond it.
  bad[static_cast<size_t>(T) + 4] = 1025;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mimo_asr_prefill(c, bad.data(), T, 0), nullptr);
  EXPECT_NE(capture_end().find("mimo_asr: code 1025 of channel 0 is outside its table\n"), std::string::npos);
  mimo_asr_free(c);

  // no cache yet: refused with a line instead of an assertion
  c = open_model(path);
  testing::internal::CaptureStderr();
  EXPECT_EQ(mimo_asr_prefill(c, grid.data(), T, 0), nullptr);
  EXPECT_EQ(mimo_asr_run_lm_step(c, 'a', 0), nullptr);
  const std::string err = capture_end();
  EXPECT_NE(err.find("mimo_asr: kv cache not initialized"), std::string::npos) << err;
  EXPECT_NE(err.find("mimo_asr_run_lm_step: kv cache not initialized\n"), std::string::npos) << err;
  mimo_asr_free(c);
}

struct SessionText {
  bool opened = false;
  std::string text, error;
  std::vector<std::string> tokens;
  std::vector<float> probs;
};

// Runs the public session from open to close. A refused open and a failed transcription both leave
// their message in error; opened tells them apart.
SessionText transcribe(const fs::path& model, int samples) {
  SessionText out;
  sonus_session* s = sonus_session_open(model.c_str(), "mimo-asr", 2);
  if (s == nullptr) {
    out.error = sonus_last_error();
    return out;
  }
  out.opened = true;
  const std::vector<float> pcm = tone(samples);
  sonus_result* r = sonus_session_transcribe(s, pcm.data(), samples);
  if (r == nullptr) out.error = sonus_last_error();
  // Text and tokens are copied into owned strings before the result is freed. Another number of
  // segments leaves the text empty, which the callers' comparisons then show.
  if (r && sonus_result_n_segments(r) == 1) {
    out.text = sonus_result_segment_text(r, 0);
    for (int i = 0; i < sonus_result_n_tokens(r, 0); ++i) {
      out.tokens.emplace_back(sonus_result_token_text(r, 0, i));
      out.probs.push_back(sonus_result_token_p(r, 0, i));
    }
  }
  sonus_result_free(r);
  sonus_session_close(s);
  return out;
}

// A folder with the model and, when named, the tokenizer beside it under that name.
fs::path folder_with(const std::string& name, const qt::GgufParams& model, const char* tokenizer_name) {
  const fs::path dir = temp_dir() / name;
  fs::create_directories(dir);
  // Folders are reused between cases and runs, so a tokenizer copied earlier must go first;
  // otherwise the cases without a companion file would find it.
  fs::remove(dir / "mimo-audio-tokenizer.gguf");
  if (tokenizer_name) fs::copy_file(tokenizer_file("tok"), dir / tokenizer_name, fs::copy_options::overwrite_existing);
  return write(qt::mimo_asr_model(model), dir / "model.gguf", {});
}

// A long prompt prefilled in blocks over the cache: the logits of its last position and of a
// step after it are those of one graph over the whole prompt, bit for bit, on the cache types
// a run uses, for blocks that divide the prompt and a last one that takes the rest.
TEST(MimoAsr, PrefillInBlocksGivesTheBitsOfOneGraph) {
  const fs::path path =
      model_file("lm", {{"layers", "2"}, {"d", "64"}, {"heads", "2"}, {"input_layers", "2"}, {"seed", "7"}});
  struct Case {
    const char* cache;
    int groups;  // a block's
    int frames;  // of the prompt's audio
  };
  // from 64 rows the attention takes its rows a tile at a time: blocks of 64 over a prompt
  // of 211 groups, the last of 83
  const Case cases[] = {{"f16", 3, 48}, {"f16", 5, 48}, {"f32", 4, 48}, {"q8_0", 7, 48}, {"f16", 64, 800}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.cache << " cache, blocks of " << k.groups << " groups");
    const auto cache = scoped_env("SONUS_KV_QUANT", k.cache);
    int T = 0;
    // Both runs of a case use this, so they differ in the block size alone. Each opens its own
    // context, which keeps the cache of one run from reaching the other.
    auto run = [&](int groups, std::vector<float>& last, std::vector<float>& next) {
      mimo_asr_context* c = open_model(path);
      ASSERT_NE(c, nullptr);
      const std::vector<int32_t> grid = random_prompt(c, k.frames, 5, &T);
      const int G = T / 4;
      // Uses the case's block size in both runs. With 48 frames there are 23 groups, more than
      // twice the largest block of 7; with 800 frames there are 211 against 64.
      ASSERT_GT(G, 2 * k.groups);  // three blocks at least
      // Has to be set before the prefill, which cuts the prompt by it.
      c->prefill_groups = groups;
      ASSERT_TRUE(mimo_asr_kv_init(c, G + 4));
      float* a = mimo_asr_prefill(c, grid.data(), T, 0);
      float* b = a ? mimo_asr_run_lm_step(c, 'a', G) : nullptr;
      const auto V = static_cast<size_t>(c->hp.vocab_size);
      if (a) last.assign(a, a + V);
      if (b) next.assign(b, b + V);
      std::free(a);
      std::free(b);
      mimo_asr_free(c);
    };
    std::vector<float> whole_last, whole_next, last, next;
    // About a million groups in a block is far more than the prompt has, so this run uses a single
    // graph and serves as the standard.
    run(1 << 20, whole_last, whole_next);
    run(k.groups, last, next);
    // A failed assertion within the lambda leaves the lambda and not the test, so the results are
    // checked for being there before their bytes are read.
    ASSERT_FALSE(whole_last.empty());
    ASSERT_EQ(last.size(), whole_last.size());
    ASSERT_EQ(next.size(), whole_next.size());
    EXPECT_EQ(std::memcmp(last.data(), whole_last.data(), last.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(next.data(), whole_next.data(), next.size() * sizeof(float)), 0);
  }
}

// Covers the way from a model file to text, how the companion tokenizer is found, and the family's
// own calls without a session.
TEST(MimoAsr, ChainModelWritesItsTextThroughTheSession) {
  // Clears the variable for the whole test, as it would win over the files beside the model that
  // the cases are about.
  const auto no_env = scoped_env("MIMO_ASR_TOKENIZER_PATH", nullptr);
  struct Case {
    const char* name;
    qt::GgufParams model;
    int samples;
    std::string text;
    std::vector<std::string> tokens;
  };
  // Text and tokens are expected separately because the text is tidied: a language tag and leading
  // blanks are gone from it, while the token keeps "<english>" or the newline. The case of 1000
  // samples gives 7 mel frames, 4 after the second convolution and 2 pooled, less than a group of
  // four.
  const Case cases[] = {
      // the session groups the tokens into words
      {"two letters", {{"chain", "hi"}}, 16000, "hi", {"hi"}},
      {"an English tag after them", {{"chain", "hi<english>"}}, 16000, "hi", {"hi<english>"}},
      {"integer keys as int32", {{"chain", "hi"}, {"keys", "i32"}}, 16000, "hi", {"hi"}},
      {"audio shorter than a group", {{"chain", "hi"}}, 1000, "hi", {"hi"}},
      {"a leading space and newline", {{"chain", " \nok"}}, 4000, "ok", {"\nok"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const SessionText got = transcribe(folder_with("chain", k.model, "mimo-audio-tokenizer.gguf"), k.samples);
    ASSERT_TRUE(got.opened) << got.error;
    EXPECT_EQ(got.text, k.text) << got.error;
    EXPECT_EQ(got.tokens, k.tokens);
    // A probability of zero is refused too, as the token was the one picked.
    for (float p : got.probs) EXPECT_TRUE(p > 0.0f && p <= 1.0f) << p;
  }

  // the f16 name is found too; without either the open is refused
  SessionText got = transcribe(folder_with("f16name", {{"chain", "hi"}}, "mimo-audio-tokenizer-f16.gguf"), 8000);
  EXPECT_EQ(got.text, "hi") << got.error;
  const fs::path lone = folder_with("lone", {{"chain", "hi"}}, nullptr);
  got = transcribe(lone, 8000);
  EXPECT_FALSE(got.opened);
  // Compared in full, since the message must name the model beside which the search took place.
  EXPECT_EQ(got.error, "mimo_asr: audio tokenizer not found beside '" + lone.string() + "'");

  // the variable wins over a damaged file beside the model
  const fs::path broken = folder_with("broken", {{"chain", "hi"}}, nullptr);
  // Found by name, the file satisfies the lookup when the session opens; its content is first read
  // by the transcription, which is why opened is true and the error comes from there.
  std::ofstream(broken.parent_path() / "mimo-audio-tokenizer.gguf") << "not a model";
  got = transcribe(broken, 8000);
  EXPECT_TRUE(got.opened);
  EXPECT_NE(got.error.find("mimo_asr_transcribe: failed to load tokenizer at '"), std::string::npos) << got.error;
  {
    const fs::path elsewhere = tokenizer_file("elsewhere");
    // Limited to this block, so the variable is cleared again for the calls after it. The folder
    // still holds the damaged file, so a correct text proves that the variable was preferred.
    const auto env = scoped_env("MIMO_ASR_TOKENIZER_PATH", elsewhere.c_str());
    got = transcribe(broken, 8000);
    EXPECT_EQ(got.text, "hi") << got.error;
  }

  // the family's own entry: no path, a first token that stops, and the token result
  mimo_asr_context* c = open_model(model_file("direct", {{"chain", ""}}));
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(4000);
  testing::internal::CaptureStderr();
  // The context has no tokenizer path yet, and the refusal must say which call is needed first.
  EXPECT_EQ(mimo_asr_transcribe(c, pcm.data(), 4000, nullptr, nullptr), nullptr);
  EXPECT_EQ(capture_end(), "mimo_asr_transcribe: tokenizer path not set; call mimo_asr_set_tokenizer_path() first\n");
  mimo_asr_set_tokenizer_path(c, tokenizer_file("direct_tok").c_str());
  // With an empty chain the first token already ends the text. The result is still an object with
  // no tokens and an empty string, which tells "nothing said" from a failure's null.
  sonus_token_result* r = mimo_asr_transcribe_tokens(c, pcm.data(), 4000);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "");
  EXPECT_EQ(r->count, 0);
  sonus_token_result_free(r);
  mimo_asr_free(c);
}

}  // namespace
