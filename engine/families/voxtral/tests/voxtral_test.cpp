// voxtral on small synthetic models: the tekken vocabulary and tokenizer, the load's
// checks, the encoder with its projector and the language model against the
// double-precision reference, the cache, and whole transcriptions of the hand-set chain
// model through the session interface.

#include "engine/families/voxtral/voxtral.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/voxtral/tekken.h"
#include "engine/families/voxtral/voxtral_impl.h"
#include "testing/reference_ops.h"
#include "testing/voxtral_model.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

std::string capture_end() { return testing::internal::GetCapturedStderr(); }

// The tensors named in drop are left out of the file, which is how a case tests a load without
// them.
fs::path write_model(const std::string& name, const qt::GgufParams& params, const std::vector<std::string>& drop = {}) {
  return write_layout("voxtral", name, params, drop);
}

voxtral_context* open(const fs::path& path, int verbosity = 0) {
  voxtral_context_params p = voxtral_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  return voxtral_init_from_file(path.c_str(), &p);
}

// A vocabulary of the given specials and entries, as a model file would give it.
tekken_vocab vocab_of(std::vector<std::string> specials, const std::vector<std::string>& entries, int n_specials) {
  tekken_vocab v;
  v.specials = std::move(specials);
  v.n_specials = n_specials;
  // The count has to be set before set_blob, which stops reading at n_vocab records. The index is
  // not built yet, so the returned vocabulary holds no views into this local blob.
  v.n_vocab = static_cast<int32_t>(entries.size());
  v.set_blob(qt::voxtral_blob(entries));
  return v;
}

// Expected ids are computed from the layout's own entry list, as S plus the entry's position, so
// the cases do not depend on where an entry stands.
TEST(Tekken, Tokenize) {
  const int S = 32;
  const auto entries = qt::voxtral_layout_entries();
  auto entry = [&](const std::string& bytes) {
    // A text that is no entry gives S + entries.size(), an id tokenize never returns, so a wrong
    // expectation fails instead of passing by chance.
    return S + static_cast<int32_t>(std::find(entries.begin(), entries.end(), bytes) - entries.begin());
  };
  tekken_vocab v = vocab_of(qt::voxtral_layout_specials(), entries, S);
  struct Case {
    const char* name;
    std::string text;
    std::vector<int32_t> ids;
  };
  // A piece only bounds what may merge: the tab and newline are one piece but still give two ids,
  // as no entry joins them, while the four bytes of "hell" end as one id.
  const Case cases[] = {
      {"specials only", "<s>[INST][BEGIN_AUDIO]", {1, 3, 5}},
      {"a space and a word are two pieces", " hello", {entry(" "), entry("hello")}},
      {"a special in the middle of letters", "hi[TRANSCRIBE]en", {entry("hi"), 6, entry("en")}},
      {"merges take the lowest entry first", "hell", {entry("hell")}},
      {"a whitespace run is one piece", "\t\n", {entry("\t"), entry("\n")}},
      {"digits and letters are one run, punctuation alone", "ab1.", {entry("a"), entry("b"), entry("1"), entry(".")}},
      {"a non-ASCII run stays together",
       "\xC3\xA9\xC3\xA9",
       {entry("\xC3"), entry("\xA9"), entry("\xC3"), entry("\xA9")}},
      {"text that only looks like a special", "[INST", {entry("["), entry("I"), entry("N"), entry("S"), entry("T")}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(v.tokenize(c.text), c.ids) << c.name;

  // a byte that is no entry: id 0
  tekken_vocab small = vocab_of({"<unk>"}, {"a", "b", "ab"}, 1);
  // The special is 0 and the entries are a 1, b 2, ab 3; the pair merges to 3 and the lone z falls
  // to 0.
  EXPECT_EQ(small.tokenize("abz"), (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(small.tokenize("z"), (std::vector<int32_t>{0}));
  // equal bytes in two entries: the later index wins
  tekken_vocab twice = vocab_of({"<unk>"}, {"a", "b", "ab", "ab"}, 1);
  // The two equal entries are records 2 and 3; the map keeps 3, and with one special the id is 1 +
  // 3 = 4.
  EXPECT_EQ(twice.tokenize("ab"), (std::vector<int32_t>{4}));
}

TEST(Tekken, BlobReadingAndTexts) {
  const std::vector<std::string> entries = {"a", "bc", std::string("\0\xFF", 2), "def"};
  const std::string blob = qt::voxtral_blob(entries);
  struct Case {
    const char* name;
    size_t blob_bytes;
    int n_vocab;
    size_t kept;
  };
  // The records take 3 + 4 + 4 + 5 = 16 bytes. One byte less leaves 2 of the last record's 3 text
  // bytes, so that record is dropped and 3 are kept.
  const Case cases[] = {
      {"whole", blob.size(), 4, 4},
      {"n_vocab stops early", blob.size(), 2, 2},
      {"cut inside the last record", blob.size() - 1, 4, 3},
      {"cut inside a length field", 1 + 2 + 2 + 3 + 1, 4, 2},
      {"empty blob", 0, 4, 0},
  };
  for (const auto& c : cases) {
    tekken_vocab v;
    v.n_specials = 2;
    v.specials = {"<unk>", "<s>"};
    v.n_vocab = c.n_vocab;
    v.set_blob(blob.substr(0, c.blob_bytes));
    EXPECT_EQ(v.n_entries(), c.kept) << c.name;
    for (size_t i = 0; i < v.n_entries(); ++i) {
      int len = -1;
      const char* t = v.text(static_cast<int>(2 + i), &len);
      ASSERT_NE(t, nullptr) << c.name;
      EXPECT_EQ(std::string(t, static_cast<size_t>(len)), entries[i]) << c.name;
    }
    int len = -1;
    EXPECT_EQ(v.text(static_cast<int>(2 + v.n_entries()), &len), nullptr) << c.name;
    EXPECT_EQ(len, 0);
  }
  // a length field bigger than the rest of the blob
  tekken_vocab v;
  v.n_vocab = 5;
  // The first record is the single byte x; the second claims 65535 bytes where 2 are left, so
  // reading stops after one entry.
  v.set_blob(std::string("\x01\x00x\xFF\xFFyz", 7));
  EXPECT_EQ(v.n_entries(), 1u);

  // stored one byte per float, values rounded toward zero and cut to 8 bits
  const float values[] = {65.0f, 66.9f, 256.0f + 67.0f, -1.0f, NAN};
  EXPECT_EQ(tekken_blob_from_floats(values, 5), std::string("AB"
                                                            "C"
                                                            "\xFF"
                                                            "\0",
                                                            5));

  // ids back to the same bytes, specials included
  tekken_vocab full = vocab_of(qt::voxtral_layout_specials(), qt::voxtral_layout_entries(), 32);
  // The fixed seed repeats the same texts in each run. The round trip needs an entry for every
  // single byte, since an unknown one would become id 0 and come back as a special's text.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::string text(static_cast<size_t>(rng() % 30), '\0');
    for (char& ch : text) ch = static_cast<char>(rng() % 256);
    if (round % 5 == 0) text += "[TRANSCRIBE]hello";
    std::string back;
    for (int32_t id : full.tokenize(text)) {
      int len = 0;
      const char* t = full.text(id, &len);
      ASSERT_NE(t, nullptr);
      back.append(t, static_cast<size_t>(len));
    }
    EXPECT_EQ(back, text);
  }
  int len = 7;
  EXPECT_EQ(full.text(-1, &len), nullptr);
  // an id below n_specials without a special text has none
  tekken_vocab few = vocab_of({"<unk>"}, {"a"}, 4);
  EXPECT_EQ(few.text(3, &len), nullptr);
  const char* a = few.text(4, &len);
  EXPECT_EQ(std::string(a, static_cast<size_t>(len)), "a");
}

TEST(Voxtral, TokenizeThroughTheContext) {
  const fs::path path = write_model("tok", {{"chain", "hi"}});
  voxtral_context* c = open(path);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(token_ids(voxtral_tokenize, c, "<s>[INST][BEGIN_AUDIO]"), (std::vector<int32_t>{1, 3, 5}));
  int n = 7;
  // No ids means no array: empty text gives null as a null context does, and the count, preset to
  // 7, shows that 0 was written.
  EXPECT_EQ(voxtral_tokenize(c, "", &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(voxtral_tokenize(nullptr, "x", &n), nullptr);
  int len = 0;
  const char* t = voxtral_token_text(c, qt::voxtral_layout_tokens("hello").at(0), &len);
  EXPECT_EQ(std::string(t, static_cast<size_t>(len)), "hello");
  t = voxtral_token_text(c, 6, &len);
  EXPECT_EQ(std::string(t, static_cast<size_t>(len)), "[TRANSCRIBE]");
  voxtral_free(c);
}

TEST(Voxtral, LoadChecksAndReports) {
  struct Case {
    const char* name;
    std::vector<std::string> drop;
    const char* fused;
    bool loads;
    std::string line;
  };
  // One required tensor is dropped from each of the language model, the encoder and the projector;
  // the vocabulary tensor is optional and its absence shows as 0 entries. In the report the
  // vocabulary is 32 + 270 = 302, and the fused width is 64 + 32 + 32 = 128.
  const Case cases[] = {
      {"a missing language-model tensor",
       {"blk.1.ffn_up.weight"},
       nullptr,
       false,
       "voxtral: required tensor 'blk.1.ffn_up.weight' not found in GGUF\n"},
      {"a missing encoder tensor",
       {"audio.blk.0.attn_v.bias"},
       nullptr,
       false,
       "voxtral: required tensor 'audio.blk.0.attn_v.bias' not found in GGUF\n"},
      {"a missing projector",
       {"proj2.weight"},
       nullptr,
       false,
       "voxtral: required tensor 'proj2.weight' not found in GGUF\n"},
      {"no vocabulary tensor loads with specials only",
       {"tokenizer.tekken.vocab_tensor"},
       nullptr,
       true,
       "tekken 32 specials + 0 BPE)\n"},
      {"fused projections on request", {}, "1", true, "voxtral: fused QKV for 2 LLM layers (64+32+32→128, type=f32)\n"},
      {"the report", {}, nullptr, true, "(audio 1 layers, llm 2 layers, vocab 302, tekken 32 specials + 270 BPE)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the model is opened, as the fused matrix is made during the load.
    const auto env = scoped_env("SONUS_VOXTRAL_FUSED_QKV", c.fused);
    const fs::path path = write_model("load", {}, c.drop);
    testing::internal::CaptureStderr();
    voxtral_context* ctx = open(path, 1);
    const std::string err = capture_end();
    EXPECT_EQ(ctx != nullptr, c.loads);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    if (ctx) {
      EXPECT_EQ(ctx->lm.layers[0].attn.wqkv != nullptr, c.fused != nullptr);
    }
    voxtral_free(ctx);
  }
  // the cache line names the device, once per allocation
  voxtral_context* c = open(write_model("load", {}, {}), 1);
  ASSERT_NE(c, nullptr);
  // The capture starts after the open, which prints its own report at this verbosity, so the whole
  // output can be compared.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(voxtral_kv_init(c, 911));
  // The second call succeeds without a new allocation, so the line appears once. Keys and values
  // take 2 × 32 × 911 × 2 = 116608 numbers, even at 4 bytes each less than half a MiB, which
  // prints as 0.
  EXPECT_TRUE(voxtral_kv_init(c, 911));
  EXPECT_EQ(capture_end(), "voxtral: kv cache 0 MiB (on cpu, hd=32 max=911 n_kv=1 nl=2)\n");
  voxtral_free(c);

  // without the front end's tables the model opens and the front end refuses
  c = open(write_model("nomel", {{"mel", "0"}}));
  ASSERT_NE(c, nullptr);
  const auto pcm = tone(16000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(voxtral_compute_mel(c, pcm.data(), 16000, nullptr, nullptr), nullptr);
  EXPECT_EQ(capture_end(), "voxtral: GGUF missing audio.mel_filters/mel_window — re-convert\n");
  voxtral_free(c);
}

TEST(Voxtral, EncoderMatchesTheReference) {
  const fs::path path = write_model("encoder", {{"audio_layers", "2"}, {"seed", "3"}});
  const auto weights = ref::read_weights(path.string());
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> mel(128 * 3000);
  for (float& v : mel) v = u(rng);
  voxtral_context* c = open(path);
  ASSERT_NE(c, nullptr);
  int n = 0, dim = 0;
  float* got = voxtral_run_encoder(c, mel.data(), 128, 3000, &n, &dim);
  ASSERT_NE(got, nullptr);
  // Eight mel frames make one output row: 3000 / 8 = 375.
  EXPECT_EQ(n, 375);
  EXPECT_EQ(dim, 16);
  ref::WhisperRefNames names;
  // The model file stores its position table under this name, unlike the reference's default.
  names.positions = "audio.embed_positions";
  const Mat want = ref::whisper_encoder(weights, names, mel, 128, 3000, 2, 2, 8, 0, 10000.0);
  Vec flat;
  for (const Vec& row : want) flat.insert(flat.end(), row.begin(), row.end());
  EXPECT_LT(ref::max_abs_diff(got, flat), 1e-3);
  std::free(got);

  struct Bad {
    int mels, frames;
  };
  // Each shape breaks one dimension. The array holds just 128 × 3000 values, so the check for 3010
  // frames must come before any value is read.
  for (const Bad& b : {Bad{80, 3000}, Bad{128, 2999}, Bad{128, 3010}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(voxtral_run_encoder(c, mel.data(), b.mels, b.frames, &n, &dim), nullptr);
    EXPECT_EQ(capture_end(), "voxtral: encoder expects (128, 3000) mel, got (" + std::to_string(b.mels) + ", " +
                                 std::to_string(b.frames) + ")\n");
  }
  // every input up to 30 s is padded to 3000 frames; more is longer and refused later
  for (const auto& [samples, frames] : {std::pair{16000, 3000}, std::pair{480000, 3000}, std::pair{481600, 3010}}) {
    const auto pcm = tone(samples);
    int mels = 0, got_frames = 0;
    float* m = voxtral_compute_mel(c, pcm.data(), samples, &mels, &got_frames);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mels, 128);
    EXPECT_EQ(got_frames, frames) << samples;
    std::free(m);
  }
  voxtral_free(c);
}

TEST(Voxtral, LanguageModelMatchesTheReference) {
  // Four heads share two key/value heads, and the head size of 32 is not d / heads = 8, so code
  // that derives one from the other would miss the reference.
  const fs::path path = write_model("lm", {{"d", "32"}, {"heads", "4"}, {"kv_heads", "2"}, {"seed", "4"}});
  const auto weights = ref::read_weights(path.string());
  const int d = 32, P = 6;
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> embeds(static_cast<size_t>(P) * d);
  for (float& v : embeds) v = u(rng);
  Mat rows;
  for (int i = 0; i < P; ++i) rows.emplace_back(embeds.begin() + i * d, embeds.begin() + (i + 1) * d);
  // The scale is 1 / √32, from the head size. One reference result serves both runs below, because
  // fusing the projections must not change the logits.
  const Vec want = ref::decoder_logits(weights, rows,
                                       {.layers = 2,
                                        .heads = 4,
                                        .kv_heads = 2,
                                        .head_dim = 32,
                                        .eps = 1e-5,
                                        .theta = 1000000.0,
                                        .attn_scale = 1.0 / std::sqrt(32.0)});
  for (const char* fused : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(fused ? "fused" : "separate");
    const auto f = scoped_env("SONUS_VOXTRAL_FUSED_QKV", fused);
    // A full-precision cache keeps rounding of stored keys and values out of the 1e-3 comparison.
    const auto kv = scoped_env("SONUS_KV_QUANT", "f32");
    voxtral_context* c = open(path);
    ASSERT_NE(c, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(voxtral_run_llm_kv(c, embeds.data(), 1, 0, nullptr, nullptr), nullptr);  // no cache yet
    capture_end();
    ASSERT_TRUE(voxtral_kv_init(c, 8));
    // Returns true but keeps 8 positions; with 64 the overflow check further down would not
    // trigger.
    ASSERT_TRUE(voxtral_kv_init(c, 64));  // the first cache stays
    EXPECT_EQ(c->kv.max_ctx, 8);
    int n_rows = 0, vocab = 0;
    const std::vector<float> one =
        logits_of(voxtral_run_llm_kv(c, embeds.data(), P, 0, &n_rows, &vocab), qt::voxtral_layout_vocab_size());
    EXPECT_EQ(n_rows, 1);
    EXPECT_EQ(vocab, qt::voxtral_layout_vocab_size());
    EXPECT_EQ(c->kv.n_past, P);
    EXPECT_LT(ref::max_abs_diff(one.data(), want), 1e-3);
    // the same prompt as a pass and single steps
    voxtral_kv_reset(c);
    // Split as 4 + 1 + 1 positions, starting at 0, 4 and 5. Each call must continue from what the
    // cache holds; the first two results are not needed and just freed.
    std::free(voxtral_run_llm_kv(c, embeds.data(), P - 2, 0, nullptr, nullptr));
    std::free(voxtral_run_llm_kv(c, embeds.data() + (P - 2) * d, 1, P - 2, nullptr, nullptr));
    const std::vector<float> steps =
        logits_of(voxtral_run_llm_kv(c, embeds.data() + (P - 1) * d, 1, P - 1, nullptr, nullptr), vocab);
    EXPECT_LT(ref::max_abs_diff(steps.data(), want), 1e-3);
    // past the cache: refused, the position kept
    testing::internal::CaptureStderr();
    // Position 6 plus 3 more is 9, above the 8 of the cache. The refusal must leave n_past at 6.
    EXPECT_EQ(voxtral_run_llm_kv(c, embeds.data(), 3, 6, nullptr, nullptr), nullptr);
    EXPECT_NE(capture_end().find("voxtral: kv overflow"), std::string::npos);
    EXPECT_EQ(c->kv.n_past, P);
    voxtral_free(c);
  }
}

// All four decoding setups must give the same text, time and token probability, as neither fusing,
// beam width nor quantised keys may change the outcome.
TEST(Voxtral, ChainModelTranscribesThroughTheSession) {
  const fs::path path = write_model("chain", {{"chain", "hi"}});
  struct Case {
    const char* name;
    const char* env;
    const char* value;
    int beam;
  };
  const Case cases[] = {
      {"greedy", nullptr, nullptr, 1},
      {"fused projections", "SONUS_VOXTRAL_FUSED_QKV", "1", 1},
      {"beam of 3", nullptr, nullptr, 3},
      {"q8_0 keys", "SONUS_KV_QUANT_K", "q8_0", 1},
  };
  const auto pcm = tone(16000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = scoped_env(c.env ? c.env : "QUORLE_UNUSED", c.value);
    sonus_session* s = sonus_session_open(path.c_str(), "voxtral", 2);
    ASSERT_NE(s, nullptr);
    s->beam_size = c.beam;
    sonus_result* r = sonus_session_transcribe(s, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
    // Times count in hundredths of a second: 16000 samples are one second, so the end is 100.
    EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
    ASSERT_EQ(sonus_result_n_tokens(r, 0), 1);
    EXPECT_NEAR(r->segments[0].tokens[0].p, chain_p(2.0, 16, qt::voxtral_layout_vocab_size(), 1e-5), 1e-3);
    sonus_result_free(r);
    sonus_session_close(s);
  }
  // more than 30 s is refused by the encoder
  sonus_session* s = sonus_session_open(path.c_str(), "voxtral", 2);
  ASSERT_NE(s, nullptr);
  const auto long_pcm = tone(481600);
  testing::internal::CaptureStderr();
  // 481600 samples make 3010 frames; the encoder's refusal ends the whole transcription with null,
  // without cutting the input to 30 s.
  EXPECT_EQ(sonus_session_transcribe(s, long_pcm.data(), 481600), nullptr);
  EXPECT_NE(capture_end().find("voxtral: encoder expects (128, 3000) mel, got (128, 3010)\n"), std::string::npos);
  sonus_session_close(s);
}

}  // namespace
