// The audio-LLM prompt pipelines driven through sessions on fake families: prompt text,
// audio splicing, cache use, decoding limits and the text the answers become.

#include "engine/core/sonus_prompt.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/sonus.h"
#include "engine/core/tests/sonus_fakes.h"

namespace {

using sonus_fakes::FakeLlm;
using sonus_fakes::FamilyOverride;

// Fills the open entry of the wav2vec2 row. That test reaches its model through ops.ctc and opens
// no session.
void* no_open(const sonus_open_request&) { return nullptr; }

// Opens `backend` on a family whose context is `ctx`.
struct FakeSession {
  // The open callback is a plain function whose request does not carry the test's model, so the
  // constructor leaves the pointer here just before it opens the session.
  static inline void* next_ctx = nullptr;
  static void* open(const sonus_open_request&) { return next_ctx; }
  // The context is a local variable of the test, so closing the session must not free it.
  static void close(void*) {}

  // The row receives the address of ops before open and close are filled in, so both must be set
  // ahead of sonus_session_open. A test declares its model and ops before the FakeSession, so that
  // they are destroyed after it.
  FakeSession(const char* family, const char* backend, sonus_family_ops& ops, void* ctx) : override_(family, &ops) {
    ops.open = open;
    ops.close = close;
    next_ctx = ctx;
    session = sonus_session_open("m.gguf", backend, 1);
  }
  // The body runs before override_ is destroyed, so the session closes while the fake family is
  // still in its row.
  ~FakeSession() { sonus_session_close(session); }
  sonus_result* run(const char* language = nullptr) {
    const std::vector<float> samples(32000, 0.1f);
    return sonus_session_transcribe_ex(session, samples.data(), static_cast<int>(samples.size()), language);
  }
  FamilyOverride override_;
  sonus_session* session = nullptr;
};

const sonus_qwen3_ops kQwen3Ops{FakeLlm::compute_mel, FakeLlm::run_encoder, FakeLlm::tokenize_op, FakeLlm::embed,
                                FakeLlm::kv_init,     FakeLlm::kv_reset,    FakeLlm::step,        FakeLlm::token_text};

FakeLlm qwen3_model(std::vector<int> script) {
  FakeLlm f;
  // Scripts name tokens by their position here: 8 is Hello, 9 is world, 10 a bracketed token and
  // 11 a line feed. The bytes C4 A0 are the byte-level BPE mark for a space, and C4 8A stands for
  // the line feed.
  f.vocab = {"<|im_end|>", "<|audio_pad|>", "<|im_start|>",  "<|audio_start|>", "<|audio_end|>", "language",
             "English",    "<asr_text>",    "\xC4\xA0Hello", "\xC4\xA0world",   "[PAD3]",        "\xC4\x8A"};
  f.script = std::move(script);
  f.eos = 0;
  return f;
}

std::vector<float> first_values(const FakeLlm& f) {
  std::vector<float> v;
  // The first float of each row tells what the row is: a token id for text, or -1 - k for audio
  // row k. Stepping by width skips the rest.
  for (size_t i = 0; i < f.prompt_embeds.size(); i += static_cast<size_t>(f.width)) v.push_back(f.prompt_embeds[i]);
  return v;
}

TEST(SonusQwen3Pipeline, PromptAudioAndAnswerText) {
  // Tokens 5 and 6 go as the language label and 7 as a bracketed marker, which leaves 8 and 9. The
  // last 8 comes after the end id and must not reach the text.
  FakeLlm f = qwen3_model({5, 6, 7, 8, 9, 0, 8});
  sonus_family_ops ops;
  ops.qwen3 = &kQwen3Ops;
  FakeSession s("qwen3_asr", "mega-asr", ops, &f);
  ASSERT_NE(s.session, nullptr);
  sonus_result* r = s.run();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(sonus_result_segment_text(r, 0), "Hello world");
  EXPECT_EQ(sonus_result_segment_t0(r, 0), 0);
  // One time unit covers 160 samples, so the 32000 samples of run() end at 200.
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 200);
  ASSERT_EQ(sonus_result_n_tokens(r, 0), 2);
  EXPECT_STREQ(sonus_result_token_text(r, 0, 1), "world");
  EXPECT_EQ(sonus_result_token_t0(r, 0, 1), -1);
  // One of the 12 vocabulary entries has logit 5 and the other eleven have 0, which gives about
  // 148.4 / 159.4 = 0.93.
  const float peak_p = static_cast<float>(std::exp(5.0) / (std::exp(5.0) + 11.0));
  EXPECT_NEAR(sonus_result_token_p(r, 0, 1), peak_p, 1e-6);
  sonus_result_free(r);

  // One pad for each of the three rows that the fake encoder returns.
  const std::string pads = "<|audio_pad|><|audio_pad|><|audio_pad|>";
  ASSERT_FALSE(f.tokenized.empty());
  EXPECT_EQ(f.tokenized[0], "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>" + pads +
                                "<|audio_end|><|im_end|>\n<|im_start|>assistant\n");
  // The audio rows take the places of the pads, in order.
  const auto firsts = first_values(f);
  std::vector<float> at_pads;
  for (size_t i = 0; i < firsts.size(); ++i) {
    // Token ids are never negative, so a negative first value can only come from an audio row.
    if (firsts[i] < 0) at_pads.push_back(firsts[i]);
  }
  EXPECT_EQ(at_pads, (std::vector<float>{-1, -2, -3}));
  EXPECT_EQ(f.kv_positions, 4096);
  EXPECT_EQ(f.resets, 1);
}

TEST(SonusQwen3Pipeline, AnswerFiltering) {
  struct Case {
    const char* what;
    std::vector<int> script;
    const char* want;
  };
  // Traced for the second case: 5 asks for the next token to be dropped, 7 and 10 are skipped as
  // bracketed, so 6 is the one dropped and 9 remains.
  const Case cases[] = {
      {"'language' and the next token are dropped, brackets skipped", {5, 6, 7, 8, 0}, "Hello"},
      {"a skipped token does not count as the next one", {5, 7, 10, 6, 9, 0}, "world"},
      {"leading line feeds and spaces go", {11, 8, 0}, "Hello"},
      {"the end id ends the text", {8, 0, 9}, "Hello"},
      {"an answer of only the end id is empty", {0}, ""},
  };
  for (const auto& c : cases) {
    FakeLlm f = qwen3_model(c.script);
    sonus_family_ops ops;
    ops.qwen3 = &kQwen3Ops;
    FakeSession s("qwen3_asr", "qwen3", ops, &f);
    sonus_result* r = s.run();
    // An empty answer is still a result with a segment. Null is kept for failures, which the next
    // test checks.
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_STREQ(sonus_result_segment_text(r, 0), c.want) << c.what;
    sonus_result_free(r);
  }
}

TEST(SonusQwen3Pipeline, PromptContextLimitBeamAndFailures) {
  {
    FakeLlm f = qwen3_model({8, 9, 8, 9, 8, 0});
    sonus_family_ops ops;
    ops.qwen3 = &kQwen3Ops;
    FakeSession s("qwen3_asr", "qwen3", ops, &f);
    s.session->prompt = "names: Zoe";
    // The script would go on for three more words, so only this limit can end the answer after
    // two.
    s.session->max_new_tokens = 2;
    sonus_result* r = s.run();
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "Hello world");
    sonus_result_free(r);
    EXPECT_NE(f.tokenized[0].find("<|audio_end|>\nnames: Zoe<|im_end|>\n<|im_start|>assistant\n"), std::string::npos);
  }
  {
    FakeLlm f = qwen3_model({8, 0});
    sonus_family_ops ops;
    ops.qwen3 = &kQwen3Ops;
    FakeSession s("qwen3_asr", "qwen3", ops, &f);
    s.session->beam_size = 2;
    // The fake model answers by the order of calls and not by the token it is fed, so competing
    // beams share one script. That is why the text is not compared here.
    sonus_result* r = s.run();
    ASSERT_NE(r, nullptr);
    sonus_result_free(r);
    EXPECT_EQ(f.resets, 2) << "beam search resets the cache when done";
  }
  struct Failure {
    const char* what;
    void (*spoil)(FakeLlm&);
  };
  // The fake tokenizer compares the whole text with untokenizable, so the full prompt still gets
  // its ids and only a request for the pad on its own comes back empty.
  const Failure failures[] = {
      {"no features", [](FakeLlm& f) { f.mel_ok = false; }},
      {"no cache", [](FakeLlm& f) { f.kv_ok = false; }},
      {"no audio pad token", [](FakeLlm& f) { f.untokenizable = "<|audio_pad|>"; }},
  };
  for (const auto& c : failures) {
    FakeLlm f = qwen3_model({8, 0});
    c.spoil(f);
    sonus_family_ops ops;
    ops.qwen3 = &kQwen3Ops;
    FakeSession s("qwen3_asr", "qwen3", ops, &f);
    EXPECT_EQ(s.run(), nullptr) << c.what;
  }
}

// granite: a FakeLlm with the audio token index and end id it reports.
struct FakeGranite : FakeLlm {
  // Reported through n_vocab and separate from vocab.size(), which sets the length of the logit
  // rows.
  int audio_index = 100352;
  int reported_eos = 3;
  static FakeGranite& g(void* ctx) { return *static_cast<FakeGranite*>(ctx); }
  // The audio rows are made at this stage, while the encoder before it returns a single dummy
  // value. The inherited run_encoder ignores its input, so null and zeros will do.
  static float* projector(void* ctx, const float* enc, int len, int width, int* n_audio, int* out_width) {
    (void)enc;
    (void)len;
    (void)width;
    return run_encoder(ctx, nullptr, 0, 0, n_audio, out_width);
  }
  static float* encoder(void*, const float*, int, int, int* len, int* width) {
    *len = 1;
    *width = 1;
    return sonus_fakes::malloc_copy(std::vector<float>{1.0f});
  }
  static int n_vocab(void* ctx) { return g(ctx).audio_index; }
  static int eos(void* ctx) { return g(ctx).reported_eos; }
  static char* detokenize(void* ctx, const int32_t* ids, int n) {
    std::string text;
    // token_text gives null for an id outside the vocabulary, which adds nothing to the text.
    for (int i = 0; i < n; ++i) text += sonus::bpe_token_bytes(token_text(ctx, ids[i]) ? token_text(ctx, ids[i]) : "");
    return sonus_fakes::malloc_text(text);
  }
};

// The entries go by position. FakeGranite::n_vocab and FakeGranite::eos have the same signature,
// so swapping them would still compile.
const sonus_granite_ops kGraniteOps{FakeLlm::compute_mel, FakeGranite::encoder,    FakeGranite::projector,
                                    FakeGranite::n_vocab, FakeGranite::eos,        FakeLlm::tokenize_op,
                                    FakeLlm::embed,       FakeLlm::kv_init,        FakeLlm::kv_reset,
                                    FakeLlm::step,        FakeGranite::detokenize, FakeLlm::token_text};

TEST(SonusGranitePipeline, FixedPromptIdsForLargeVocabulariesAndDefaultEndId) {
  FakeGranite f;
  // The logit rows are as long as the vocabulary, so it has to reach past 100257 for the script to
  // peak there.
  f.vocab.assign(100300, "");
  f.vocab[8] = "\xC4\xA0Hello";
  f.vocab[9] = "\xC4\xA0world";
  // With -1 reported, the pipeline must fall back to its own end id, and the 9 after 100257 stays
  // unread.
  f.reported_eos = -1;
  f.script = {8, 100257, 9};
  sonus_family_ops ops;
  ops.granite = &kGraniteOps;
  FakeSession s("granite_speech", "granite-4.1", ops, &f);
  sonus_result* r = s.run();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(sonus_result_segment_text(r, 0), "Hello") << "100257 ended the answer";
  ASSERT_EQ(sonus_result_n_tokens(r, 0), 1);
  sonus_result_free(r);
  EXPECT_TRUE(f.tokenized.empty()) << "the tokenizer is never called";
  const auto firsts = first_values(f);
  // Three fixed ids, the three audio rows, then sixteen fixed ids. Floats hold whole numbers of
  // this size exactly, so comparing for equality works.
  EXPECT_EQ(firsts, (std::vector<float>{6584, 25,   220, -1,   -2,   -3, 4919, 499,   1380, 3191, 279,
                                        8982, 1139, 264, 5439, 3645, 30, 198,  36660, 3931, 2891, 25}));
  EXPECT_EQ(f.kv_positions, 4096);
}

TEST(SonusGranitePipeline, SmallVocabulariesTokenizeThePrompt) {
  FakeGranite f;
  f.vocab = {"<|start_of_role|>", "<|end_of_role|>", "<|end_of_text|>", "<eos>", "<audio>", "\xC4\xA0Hi"};
  f.audio_index = 4;
  f.reported_eos = 3;
  f.script = {5, 5, 3};
  sonus_family_ops ops;
  ops.granite = &kGraniteOps;
  FakeSession s("granite_speech", "granite", ops, &f);
  sonus_result* r = s.run();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(sonus_result_segment_text(r, 0), "Hi Hi");
  sonus_result_free(r);
  // Just the texts before and after the audio are tokenized; the <audio> marker is not part of
  // either.
  ASSERT_EQ(f.tokenized.size(), 2u);
  EXPECT_EQ(f.tokenized[0], "<|start_of_role|>user<|end_of_role|>");
  EXPECT_EQ(
      f.tokenized[1],
      "can you transcribe the speech into a written format?<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>");
}

const sonus_llm_ops kVoxtralOps{FakeLlm::compute_mel, FakeLlm::run_encoder, FakeLlm::tokenize_op,
                                FakeLlm::embed,       FakeLlm::kv_init,     FakeLlm::kv_reset,
                                FakeLlm::step,        FakeLlm::token_bytes, 2};

FakeLlm voxtral_model(std::vector<int> script) {
  FakeLlm f;
  f.vocab = {"<unk>", "<s>", "</s>", "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]", "\xE2\x96\x81hi"};
  f.script = std::move(script);
  f.eos = 2;
  return f;
}

TEST(SonusVoxtralRun, SuffixTextFollowsPromptAndLanguage) {
  struct Case {
    const char* language;  // given to the call
    const char* prompt;    // the session's
    const char* suffix;
  };
  // A session prompt replaces both the language tag and [TRANSCRIBE], so the "de" of the last case
  // leaves no trace. Without a language, the tag says en.
  const Case cases[] = {
      {"de", "", "[/INST]lang:de[TRANSCRIBE]"},
      {nullptr, "", "[/INST]lang:en[TRANSCRIBE]"},
      {"de", "names: Zoe", "[/INST]names: Zoe"},
  };
  for (const auto& c : cases) {
    FakeLlm f = voxtral_model({7, 7, 2});
    sonus_family_ops ops;
    ops.llm = &kVoxtralOps;
    FakeSession s("voxtral", "voxtral", ops, &f);
    s.session->prompt = c.prompt;
    sonus_result* r = s.run(c.language);
    ASSERT_NE(r, nullptr);
    // The leading space stays here, whereas the qwen3 and granite answers lose theirs.
    EXPECT_STREQ(sonus_result_segment_text(r, 0), " hi hi");
    EXPECT_EQ(sonus_result_n_tokens(r, 0), 2);
    sonus_result_free(r);
    ASSERT_EQ(f.tokenized.size(), 2u);
    EXPECT_EQ(f.tokenized[0], "<s>[INST][BEGIN_AUDIO]");
    EXPECT_EQ(f.tokenized[1], c.suffix);
    // prefix, then the audio rows, then the suffix
    const auto firsts = first_values(f);
    ASSERT_GE(firsts.size(), 6u);
    EXPECT_EQ(std::vector<float>(firsts.begin(), firsts.begin() + 6), (std::vector<float>{1, 3, 4, -1, -2, -3}));
    // The cache is sized from the prompt, with room for the 512 tokens that greedy decoding may
    // add and 16 more.
    EXPECT_EQ(f.kv_positions, f.prompt_tokens + 528);
  }
}

TEST(SonusVoxtralRun, GreedyStopsAt512TokensAndBeamResetsTheCache) {
  // The script is longer than the limit, so the answer is cut at 512 tokens and not by an end id.
  // Each token gives the three bytes of " hi".
  FakeLlm f = voxtral_model(std::vector<int>(600, 7));
  const std::vector<float> samples(1600, 0.0f);
  sonus_result* r = sonus_build_voxtral_prompt(&f, kVoxtralOps, samples.data(), 1600, "", "", 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(sonus_result_segment_text(r, 0)).size(), 512u * 3u);
  EXPECT_EQ(sonus_result_n_tokens(r, 0), 512);
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 10);
  sonus_result_free(r);

  FakeLlm b = voxtral_model({7, 2, 2, 2, 2, 2});
  r = sonus_build_voxtral_prompt(&b, kVoxtralOps, samples.data(), 1600, "en", "", 2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(b.resets, 2);
  sonus_result_free(r);

  FakeLlm broken = voxtral_model({7});
  broken.kv_ok = false;
  EXPECT_EQ(sonus_build_voxtral_prompt(&broken, kVoxtralOps, samples.data(), 1600, "en", "", 1), nullptr);
}

// --- wav2vec2 logits ---

struct FakeCtc {
  // These are static because load receives nothing but a path. They outlive a test's calls, so a
  // changed value has to be put back before the next check relies on it.
  static inline int vocab = 3;
  static inline size_t n_logits = 6;
  static inline bool loads = true;
  static inline int loaded = 0, freed = 0;
  static void* load(const char*) {
    if (!loads) return nullptr;
    ++loaded;
    return new int(0);
  }
  static bool forward(void*, const float*, int, int, std::vector<float>& out) {
    out.resize(n_logits);
    // Each logit equals its index, so block[5] == 5 shows that the last of the six was copied to
    // its place.
    for (size_t i = 0; i < n_logits; ++i) out[i] = static_cast<float>(i);
    return true;
  }
  static int vocab_size(void*) { return vocab; }
  static int blank(void*) { return 38; }
  static float spf(void*, int rate) { return 320.0f / static_cast<float>(rate); }
  static void free(void* ctx) {
    ++freed;
    delete static_cast<int*>(ctx);
  }
};

TEST(SonusWav2vec2Logits, CopiesTheLogitsOrGivesNothing) {
  const sonus_ctc_model_ops ctc{FakeCtc::load,  FakeCtc::forward, FakeCtc::vocab_size,
                                FakeCtc::blank, FakeCtc::spf,     FakeCtc::free};
  sonus_family_ops ops;
  ops.open = no_open;
  ops.ctc = &ctc;
  FamilyOverride family("wav2vec2", &ops);
  const std::vector<float> samples(16000, 0.0f);
  // No successful call gives -5, so a value still at -5 shows that nothing was written.
  int t = -5, v = -5, blank = -5;
  float spf = -5.0f;

  float* block = sonus_wav2vec2_logits("w.gguf", samples.data(), 16000, 4, &t, &v, &blank, &spf);
  ASSERT_NE(block, nullptr);
  // Frames are the logit count divided by the vocabulary: 6 / 3 = 2.
  EXPECT_EQ(t, 2);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(blank, 38);
  EXPECT_FLOAT_EQ(spf, 0.02f);
  EXPECT_EQ(block[5], 5.0f);
  EXPECT_EQ(sonus_logits_free(block), 0);
  EXPECT_EQ(FakeCtc::loaded, FakeCtc::freed);

  struct Case {
    const char* what;
    int vocab;
    size_t n_logits;
    int count;
    bool null_out;
  };
  const Case cases[] = {
      {"a null out-pointer", 3, 6, 16000, true}, {"no samples", 3, 6, 0, false},
      {"a vocabulary of 0", 0, 6, 16000, false}, {"logits not a multiple of the vocabulary", 4, 6, 16000, false},
      {"no logits", 3, 0, 16000, false},
  };
  for (const auto& c : cases) {
    FakeCtc::vocab = c.vocab;
    FakeCtc::n_logits = c.n_logits;
    t = v = blank = -5;
    EXPECT_EQ(sonus_wav2vec2_logits("w.gguf", samples.data(), c.count, 4, c.null_out ? nullptr : &t, &v, &blank, &spf),
              nullptr)
        << c.what;
    EXPECT_EQ(v, -5) << c.what << ": out-values untouched";
  }
  // Holds after the refused calls too: a model loaded before the refusal was also freed.
  EXPECT_EQ(FakeCtc::loaded, FakeCtc::freed);
  FakeCtc::vocab = 3;
  FakeCtc::n_logits = 6;
  FakeCtc::loads = false;
  EXPECT_EQ(sonus_wav2vec2_logits("w.gguf", samples.data(), 16000, 4, &t, &v, &blank, &spf), nullptr);
  // Loading must work again here. Otherwise the load count would stay the same even if the samples
  // were checked too late.
  FakeCtc::loads = true;
  // a sample that is no number is refused before the model is loaded
  const int loaded = FakeCtc::loaded;
  std::vector<float> nan = samples;
  nan[5] = std::nanf("");
  EXPECT_EQ(sonus_wav2vec2_logits("w.gguf", nan.data(), 16000, 4, &t, &v, &blank, &spf), nullptr);
  EXPECT_STREQ(sonus_last_error(), "wav2vec2: the samples are not all finite: sample 5 is NaN");
  EXPECT_EQ(FakeCtc::loaded, loaded);
}

TEST(SonusWav2vec2Logits, WithoutTheFamilyGivesNothing) {
  FamilyOverride none("wav2vec2", nullptr);
  const float x[4] = {};
  int t, v, blank;
  float spf;
  EXPECT_EQ(sonus_wav2vec2_logits("w.gguf", x, 4, 4, &t, &v, &blank, &spf), nullptr);
  sonus_firered_vad_free(nullptr);
}

}  // namespace
