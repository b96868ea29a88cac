// funasr on small synthetic models: what the load refuses, the encoder and adaptor and the
// language model (prompt pass, single steps, the step cache, a quantised key cache) against
// the double-precision reference, the prompt's tokens and the text rules, and hand-set
// models through the session interface.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/funasr/funasr_impl.h"
#include "engine/sonus.h"
#include "testing/funasr_model.h"
#include "testing/reference_sanm.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;

// The attribute keeps this otherwise unused pointer in the object file, and with it a reference to
// qt::funasr_model.
[[gnu::used]] auto* const keep_layout = &qt::funasr_model;

// Opens on the CPU with two threads. A refused file gives null; a context that opens must be
// handed to funasr_free.
funasr_context* open(const fs::path& path, int verbosity = 0) {
  funasr_context_params p = funasr_context_default_params();
  p.n_threads = 2;
  p.use_gpu = false;
  p.verbosity = verbosity;
  return funasr_init_from_file(path.c_str(), &p);
}

fs::path write_model(const std::string& name, const qt::GgufParams& params, const ModelEdit& edit = {}) {
  const fs::path path = write_edited("funasr", name, params, edit);
  // EXPECT rather than ASSERT, because a fatal assertion can't return from a function that has a
  // result; a failed write goes on with an empty path.
  EXPECT_FALSE(path.empty());
  return path;
}

bool close_to(double got, double want, double tol) {
  // The tolerance is absolute up to a magnitude of 1 and relative above it: with tol 1e-3, a
  // wanted 50 allows 0.05 and a wanted 0.01 allows 0.001. A NaN compares false and so fails.
  return std::abs(got - want) <= tol * std::max(1.0, std::abs(want));
}

TEST(Funasr, LoadRefusesWhatTheGraphCannotRun) {
  struct Case {
    const char* name;
    ModelEdit edit;
    bool loads;
    std::vector<std::string> lines;
  };
  // Optional tensors may be absent, while missing required tensors, wrong shapes and impossible
  // counts must refuse the load. In the fused line, two query heads of 32 give 64 and one shared
  // key-value head gives 32 + 32, 128 in all.
  const Case cases[] = {
      {"the complete model",
       {},
       true,
       {"funasr: loaded ", "(enc 2 blocks + tp 1 blocks, adaptor 1, llm 2, vocab ", "fa=on, step_cache=off)",
        "funasr: fused QKV for 2 LLM layers (64+32+32\xE2\x86\x92"
        "128, type=f32)"}},
      {"without an optional bias", drop_tensor("funasr.adaptor.linear2.b"), true, {"funasr: loaded "}},
      {"without the q and k norms",
       [](qt::GgufModel& m) {
         // Matching on the name's end drops the norms of both layers at once.
         std::erase_if(m.tensors, [](const qt::GgufTensor& t) {
           return t.name.ends_with("attn_q_norm.weight") || t.name.ends_with("attn_k_norm.weight");
         });
       },
       true,
       {"funasr: loaded "}},
      {"without an adaptor projection",
       drop_tensor("funasr.adaptor.blk.0.attn.q.w"),
       false,
       {"funasr: required tensor 'funasr.adaptor.blk.0.attn.q.w' not found in GGUF"}},
      {"without a language-model weight", drop_tensor("blk.1.ffn_up.weight"), false, {"blk.1.ffn_up.weight"}},
      {"no query heads", set_key("funasr.llm.n_heads", 0), false, {"funasr: unusable language-model heads"}},
      {"no encoder heads", set_key("funasr.n_heads", 0), false, {"d_model must be a positive multiple of n_heads"}},
      {"an encoder of no width", set_key("funasr.d_model", 0), false, {"d_model must be a positive multiple"}},
      {"an adaptor narrower than the language model",
       set_key("funasr.ada_d_out", 8),
       false,
       {"ada_d_out must equal llm.d_model"}},
      {"a key projection of another width",
       reshape_tensor("blk.1.attn_k.weight", {16, 64}),
       false,
       {"blk.1.attn_k.weight"}},
      {"an adaptor block of another width",
       reshape_tensor("funasr.adaptor.blk.0.norm2.w", {24}),
       false,
       {"funasr.adaptor.blk.0.norm2.w"}},
      {"more blocks than the file could hold",
       set_key("funasr.n_blocks_tp", 100000),
       false,
       {"funasr: block counts do not fit the file"}},
      {"more language-model layers than the file could hold",
       set_key("funasr.llm.n_layers", 100000),
       false,
       {"funasr: layer counts do not fit the file"}},
      {"an even kernel", set_key("funasr.sanm_kernel", 4), false, {"sanm_kernel must be odd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_model("load", {}, c.edit);
    // Capture starts after the file is written, so only the load's own output is searched.
    // Verbosity 1 is needed for the success lines.
    testing::internal::CaptureStderr();
    funasr_context* ctx = open(path, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx != nullptr, c.loads) << err;
    for (const std::string& line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    if (!c.loads) {
      EXPECT_NE(err.find("funasr: failed to load '"), std::string::npos) << err;
    }
    // Runs for refused loads too, so it relies on funasr_free accepting null.
    funasr_free(ctx);
  }
  {
    // a model whose projections differ in type runs unfused
    const fs::path path = write_model("unfused", {}, [](qt::GgufModel& m) {
      // Only block 1 changes, yet block 0 is checked below: one mismatched layer must also keep
      // the other from being fused.
      for (auto& t : m.tensors)
        if (t.name == "blk.1.attn_v.weight") t.type = GGML_TYPE_F16;
    });
    testing::internal::CaptureStderr();
    funasr_context* ctx = open(path, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(ctx, nullptr) << err;
    EXPECT_EQ(err.find("fused QKV"), std::string::npos) << err;
    EXPECT_EQ(ctx->lm.layers[0].attn.wqkv, nullptr);
    funasr_free(ctx);
  }
  // verbosity 0: a load says nothing of its own
  testing::internal::CaptureStderr();
  funasr_context* quiet = open(write_model("quiet", {}), 0);
  // The capture is closed before the fatal assertion, which would otherwise leave stderr
  // redirected.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(quiet->rt.n_threads, 2);
  EXPECT_FALSE(quiet->lm_on_cpu);  // both backends are CPUs: nothing to split
  funasr_free(quiet);
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  funasr_free(nullptr);
}

// The features' reference path: scaled rows plus positions, the SANM stages, the adaptor.
ref::Mat reference_adaptor(const ref::Weights& w, const std::vector<float>& feats, int T, int d_in,
                           ref::Mat* encoder = nullptr) {
  ref::Mat x0;
  // Cuts the row-major feature buffer into T rows of d_in values, widened to double for the
  // reference.
  for (int t = 0; t < T; ++t) x0.emplace_back(feats.begin() + t * d_in, feats.begin() + (t + 1) * d_in);
  const ref::Mat enc = ref::sanm_scaled_stack(w, "funasr.enc.", x0, ref::sanm_positions(d_in, T), 16, 2, 3, 2, 1);
  // Hands out the state before the adaptor, so a mismatch can be placed in the encoder or after
  // it.
  if (encoder) *encoder = enc;
  return ref::funasr_adaptor(w, enc, 1);
}

TEST(Funasr, EncoderAndAdaptorMatchTheReference) {
  const fs::path path = write_model("ref_enc", {});
  funasr_context* c = open(path);
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = noisy_tone(8000);
  int T = 0, D = 0;
  const std::vector<float> feats = sanm_compute_features(c->hp.front, pcm.data(), 8000, &T, &D);
  ASSERT_EQ(T, 8);
  ASSERT_EQ(D, 56);
  ref::Mat enc_want;
  const ref::Mat want = reference_adaptor(ref::read_weights(path.string()), feats, T, D, &enc_want);
  std::vector<float> enc;
  const std::vector<float> flash = funasr_run_encoder(c, feats.data(), T, D, &enc);
  // The adaptor keeps one row per feature row; shortening the audio to its prompt positions
  // happens later, in funasr_prompt_embeds.
  ASSERT_EQ(flash.size(), want.size() * 16);
  ASSERT_EQ(enc.size(), enc_want.size() * 16);
  // The flag is changed on the open context, so the same weights run through both attention forms.
  c->flash_attn = false;
  const std::vector<float> soft = funasr_run_encoder(c, feats.data(), T, D);
  ASSERT_EQ(soft.size(), flash.size());
  // Row i / 16 and column i % 16 map the flat output to the reference. The two attention forms
  // must agree ten times closer than the reference comparison asks for.
  for (size_t i = 0; i < flash.size(); ++i) {
    const double v = want[i / 16][i % 16];
    EXPECT_TRUE(close_to(flash[i], v, 1e-3)) << i << ": " << flash[i] << " vs " << v;
    EXPECT_TRUE(close_to(flash[i], soft[i], 1e-4)) << i << ": " << flash[i] << " vs " << soft[i];
    EXPECT_TRUE(close_to(enc[i], enc_want[i / 16][i % 16], 1e-3)) << i;
  }
  // no rows, no result; rows of another width are refused
  EXPECT_TRUE(funasr_run_encoder(c, feats.data(), 0, D).empty());
  EXPECT_TRUE(funasr_run_encoder(c, feats.data(), T, D - 1).empty());
  funasr_free(c);
}

TEST(Funasr, PositionTableGrowsForLongInput) {
  funasr_context* c = open(write_model("long", {{"base", "1"}, {"tp", "0"}}));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pe_rows, 8192);
  // One row past the initial table of 8192. The new size of 8449 is the 8193 rows needed plus 256
  // to spare.
  const int T = 8193;
  const std::vector<float> feats(static_cast<size_t>(T) * 56, 0.1f);
  EXPECT_EQ(funasr_run_encoder(c, feats.data(), T, 56).size(), static_cast<size_t>(T) * 16);
  EXPECT_EQ(c->pe_rows, 8449);
  funasr_free(c);
}

// Seeded embedding rows of width d.
ref::Mat random_rows(int n, int d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  ref::Mat x(static_cast<size_t>(n), ref::Vec(static_cast<size_t>(d)));
  for (auto& r : x)
    for (double& v : r) v = g(rng);
  return x;
}

// Lays rows end to end and narrows them to float, the form funasr_run_llm takes; row i then starts
// at i * d.
std::vector<float> flat(const ref::Mat& x, size_t from = 0, size_t n = SIZE_MAX) {
  std::vector<float> out;
  for (size_t i = from; i < std::min(x.size(), from + n); ++i)
    for (double v : x[i]) out.push_back(static_cast<float>(v));
  return out;
}

void expect_logits(const std::vector<float>& got, const ref::Vec& want, double tol, const char* what) {
  // A fatal size mismatch leaves only this helper, so the calling test carries on with its next
  // check.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(close_to(got[i], want[i], tol)) << what << " " << i << ": " << got[i] << " vs " << want[i];
}

TEST(Funasr, LanguageModelMatchesTheReference) {
  const fs::path path = write_model("ref_lm", {});
  const ref::Weights w = ref::read_weights(path.string());
  ref::DecoderShape shape;
  shape.layers = 2;
  shape.heads = 2;
  shape.kv_heads = 1;
  // The head width is set on its own: two heads of 32 make 64 query values from rows of only 16.
  shape.head_dim = 32;
  shape.theta = 1000000.0;
  shape.attn_scale = 1.0 / std::sqrt(32.0);
  shape.qk_norms = true;
  const ref::Mat rows = random_rows(7, 16, 3);
  const ref::Vec want7 = ref::decoder_logits(w, rows, shape);
  // The logits belong to the last row given, so a prefix of five rows needs its own expected
  // result.
  const ref::Vec want5 = ref::decoder_logits(w, ref::Mat(rows.begin(), rows.begin() + 5), shape);

  funasr_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // Sixteen positions cover all the runs below, which reuse positions 0 to 6 and overwrite what
  // earlier runs stored there.
  ASSERT_TRUE(funasr_kv_init(c, 16));
  EXPECT_EQ(c->kv.k->type, GGML_TYPE_F16);
  const std::vector<float> all = flat(rows);
  expect_logits(funasr_run_llm(c, all.data(), 7, 0), want7, 1e-3, "prompt pass");
  // five, then two more behind the mask at n_past 5
  expect_logits(funasr_run_llm(c, all.data(), 5, 0), want5, 1e-3, "first five");
  // Starts at float 80, the sixth row. Matching the full pass needs both rows to see the five
  // cached ones and the first not to see the second.
  expect_logits(funasr_run_llm(c, all.data() + 5 * 16, 2, 5), want7, 1e-3, "two at n_past 5");

  // one position at a time, in the normal form and then in the step cache's
  std::vector<std::vector<float>> normal;
  // Each step reads the keys and values left by the steps before it, so i must rise from 0 without
  // gaps. Every result is kept for the comparison with the step cache.
  for (int i = 0; i < 7; ++i) normal.push_back(funasr_run_llm(c, all.data() + i * 16, 1, i));
  expect_logits(normal.back(), want7, 1e-3, "single steps");
  EXPECT_EQ(c->step.gf, nullptr);
  c->step_cache = true;
  for (int i = 0; i < 7; ++i) {
    // These steps rewrite the same positions, so the cached graph is checked against the normal
    // form at every position, not only the last.
    const std::vector<float> cached = funasr_run_llm(c, all.data() + i * 16, 1, i);
    ASSERT_EQ(cached.size(), normal[static_cast<size_t>(i)].size());
    for (size_t k = 0; k < cached.size(); ++k)
      EXPECT_TRUE(close_to(cached[k], normal[static_cast<size_t>(i)][k], 1e-4)) << i << " " << k;
  }
  // Had the engine given the switch up on the way, the comparisons above would prove nothing about
  // the cached graph.
  EXPECT_TRUE(c->step_cache);
  ASSERT_NE(c->step.gf, nullptr);
  // a smaller request keeps the cache and the step graph; a larger one drops the graph
  EXPECT_TRUE(funasr_kv_init(c, 8));
  // Asking for 8 leaves the 16 positions in place, so the rerun at position 6 can still use the
  // six entries before it.
  EXPECT_EQ(c->kv.max_ctx, 16);
  EXPECT_NE(c->step.gf, nullptr);
  expect_logits(funasr_run_llm(c, all.data() + 6 * 16, 1, 6), want7, 1e-3, "rerun of the last step");
  EXPECT_TRUE(funasr_kv_init(c, 32));
  EXPECT_EQ(c->kv.max_ctx, 32);
  EXPECT_EQ(c->step.gf, nullptr);
  EXPECT_FALSE(funasr_kv_init(c, 0));
  funasr_free(c);

  // q8_0 keys and f32 values: the keys' rounding (about 1/254 of a block's largest value)
  // is all that differs from the reference
  auto k = scoped_env("SONUS_KV_QUANT", "q8_0");
  auto v = scoped_env("SONUS_KV_QUANT_V", "f32");
  c = open(path);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(funasr_kv_init(c, 16));
  EXPECT_EQ(c->kv.k->type, GGML_TYPE_Q8_0);
  EXPECT_EQ(c->kv.v->type, GGML_TYPE_F32);
  // Twenty times the usual tolerance, to leave room for the keys' rounding.
  expect_logits(funasr_run_llm(c, all.data(), 7, 0), want7, 2e-2, "q8_0 keys");
  c->step_cache = true;
  for (int i = 0; i < 7; ++i) normal[static_cast<size_t>(i)] = funasr_run_llm(c, all.data() + i * 16, 1, i);
  expect_logits(normal.back(), want7, 2e-2, "q8_0 keys, step cache");
  funasr_free(c);
}

TEST(FunasrPrompt, FixedPiecesAndRoundTrips) {
  const core_bpe_vocab vocab = qt::funasr_layout_vocab();
  // Ordinary pieces are stored byte-encoded, so the lookup encodes first. An absent piece gives
  // -1, which makes the comparison fail without throwing.
  auto id = [&](const char* piece) {
    const auto it = vocab.token_to_id.find(core_bpe_byte_encode(piece, std::strlen(piece)));
    return it == vocab.token_to_id.end() ? -1 : it->second;
  };
  auto ids = [&](std::initializer_list<const char*> pieces) {
    std::vector<int32_t> out;
    // Specials are stored under their plain spelling and skip the encoding; at() throws if one is
    // absent.
    for (const char* p : pieces) out.push_back(std::strncmp(p, "<|", 2) == 0 ? vocab.token_to_id.at(p) : id(p));
    return out;
  };
  // A newline merges with the text that follows it but stays a token of its own before a special
  // token. The 12 tokens here are the prefix length the splicing test expects.
  EXPECT_EQ(funasr_tokenize(vocab, kFunasrPrefix),
            ids({"<|im_start|>", "system", "\nYou", " are", " a", " helpful", " assistant.", "<|im_end|>", "\n",
                 "<|im_start|>", "user", "\n\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x9A"}));
  EXPECT_EQ(funasr_tokenize(vocab, kFunasrSuffix), ids({"<|im_end|>", "\n", "<|im_start|>", "assistant", "\n"}));
  // every text comes back byte for byte: specials, unknown special shapes, runs of blanks,
  // characters of several bytes and arbitrary bytes
  std::vector<std::string> texts = {
      "hello world", "a  b\n\tc ", "<|im_end|>x<|nope|>", "<|", "|>", "\xE8\xAF\xAD\xE9\x9F\xB3", ""};
  std::mt19937 rng(9);
  for (int i = 0; i < 20; ++i) {
    std::string s(rng() % 24, '\0');
    for (char& ch : s) ch = static_cast<char>(rng() & 0xFF);
    texts.push_back(s);
  }
  for (const std::string& t : texts) {
    std::string back;
    // Uses funasr_token_bytes because funasr_tokens_text would drop the specials and break the
    // round trip.
    for (int32_t i : funasr_tokenize(vocab, t)) back += funasr_token_bytes(vocab, i);
    EXPECT_EQ(back, t);
  }
  EXPECT_EQ(funasr_token_bytes(vocab, -1), "");
  EXPECT_EQ(funasr_token_bytes(vocab, static_cast<int32_t>(vocab.tokens.size())), "");
}

TEST(FunasrPrompt, TextRulesPositionsAndTokenChoice) {
  const core_bpe_vocab vocab = qt::funasr_layout_vocab();
  const int32_t world = vocab.token_to_id.at(core_bpe_byte_encode(" world", 6));
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    std::string text;
  };
  // Character constants serve as ids here because this vocabulary gives single bytes the ids of
  // their values: 'h' is token 104 and 0xE8 token 232.
  const Case cases[] = {
      {"specials give nothing, the end token included",
       {vocab.token_to_id.at("<|im_start|>"), 'h', 'i', vocab.token_to_id.at("<|im_end|>")},
       "hi"},
      {"a lone '<' is text", {'<', 'a'}, "<a"},
      {"a leading space stays", {world, '\n'}, " world\n"},
      {"ids outside the vocabulary are skipped", {-1, 'x', 1 << 20}, "x"},
      {"bytes of a character split across tokens join", {0xE8, 0xAF, 0xAD}, "\xE8\xAF\xAD"},
  };
  for (const Case& c : cases) EXPECT_EQ(funasr_tokens_text(vocab, c.ids), c.text) << c.name;

  funasr_hparams h;
  struct Positions {
    bool lfr;
    int T, P;
  };
  // The values sit on both sides of a step of 8: 8 rows give 1 position and 9 give 2. With the
  // switch off the count passes through unchanged.
  for (const Positions& p : {Positions{true, 17, 3},
                             {true, 16, 2},
                             {true, 8, 1},
                             {true, 9, 2},
                             {true, 1, 1},
                             {true, 0, 0},
                             {false, 17, 17},
                             {false, 1, 1}}) {
    h.use_low_frame_rate = p.lfr;
    EXPECT_EQ(funasr_audio_positions(h, p.T), p.P) << p.lfr << " " << p.T;
  }

  struct Pick {
    std::vector<float> logits;
    float temperature;
    int32_t id;
  };
  // A negative temperature is as greedy as zero. An empty logit vector gives id 0.
  const Pick picks[] = {
      {{}, 0.0f, 0},
      {{-3.0f}, 0.0f, 0},
      {{1.0f, 4.0f, 4.0f, 2.0f}, 0.0f, 1},  // the lowest id of a tie
      {{1.0f, 4.0f, 4.0f, 2.0f}, -1.0f, 1},
      {{0.0f, 0.0f, 60.0f}, 0.5f, 2},  // any other draw has odds of e^-120
  };
  for (const Pick& p : picks) EXPECT_EQ(funasr_pick_token(p.temperature, p.logits), p.id);
}

std::string session_text(const fs::path& path, const std::vector<float>& pcm, std::string* err = nullptr) {
  testing::internal::CaptureStderr();
  sonus_session* s = sonus::open_session(path.c_str(), "funasr", 2, 0);
  // The two markers tell a failed open or a missing result from a transcript that is truly empty.
  std::string text = "<no session>";
  if (s != nullptr) {
    sonus_result* r = sonus_session_transcribe_ex(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    text = "<no result>";
    if (r != nullptr && r->segments.size() == 1) {
      text = r->segments[0].text;
      EXPECT_EQ(r->segments[0].t0, 0);
      // Times are in hundredths of a second: 16000 samples give 100, and 399 give 39900 / 16000 =
      // 2. Widening before the multiplication avoids int overflow on long input.
      EXPECT_EQ(r->segments[0].t1, static_cast<int64_t>(pcm.size()) * 100 / 16000);
      EXPECT_TRUE(r->segments[0].tokens.empty());
    }
    sonus_result_free(r);
    sonus_session_close(s);
  }
  // Reached on each path, since a capture left open would swallow later output.
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return text;
}

TEST(Funasr, HandSetModelsThroughTheSession) {
  // This model is set by hand to answer with the given text, so the transcripts below test the
  // decoding path and not recognition.
  const fs::path chain = write_model("chain", {{"chain", "hello world"}});
  const std::vector<float> pcm = tone(16000);
  struct Env {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
  };
  const Env envs[] = {
      {"defaults", {}},
      {"step cache", {{"FUNASR_STEP_CACHE", "1"}}},
      {"softmax attention", {{"FUNASR_NO_FA", "1"}}},
      {"q8_0 keys, f32 values", {{"SONUS_KV_QUANT", "q8_0"}, {"SONUS_KV_QUANT_V", "f32"}}},
      {"switches set to 0 stay off", {{"FUNASR_STEP_CACHE", "0"}, {"FUNASR_NO_FA", "0"}}},
  };
  for (const Env& e : envs) {
    // The holders live for one round of the loop, so one case's switches end before the next
    // begins.
    std::vector<std::unique_ptr<qt::ScopedEnv>> set;
    for (const auto& [k, v] : e.vars) set.push_back(scoped_env(k, v));
    EXPECT_EQ(session_text(chain, pcm), "hello world") << e.name;
  }

  // a token that follows itself: exactly 20 copies, then the abort
  std::string err;
  // The first copy leaves the repeat count at 0 and the next 19 bring it to 19; the 21st reaches
  // 20 and isn't stored. By then 20 steps have run, hence the step in the message, and 97 is 'a'.
  EXPECT_EQ(session_text(write_model("repeat", {{"chain", "a"}, {"repeat", "1"}}), pcm, &err), std::string(20, 'a'));
  EXPECT_NE(err.find("funasr: greedy decode degenerated (token 97 repeated >20 times). Aborting at step 20."),
            std::string::npos)
      << err;

  // a text that starts over after its last token: cut at 512 tokens
  std::string cycle;
  // The tokens a and b alternate, so the repeat count never rises and only the token limit stops
  // the run: 256 pairs are 512 tokens.
  for (int i = 0; i < 256; ++i) cycle += "ab";
  EXPECT_EQ(session_text(write_model("cycle", {{"chain", "ab"}, {"repeat", "2"}}), pcm), cycle);

  // too little audio for one filter-bank frame: the empty text, without the language model
  EXPECT_EQ(session_text(chain, tone(399)), "");
  funasr_context* c = open(chain);
  ASSERT_NE(c, nullptr);
  const std::vector<float> short_pcm = tone(399);
  // The caller owns the returned string. Too little audio gives an empty one, while the bad
  // arguments below give null.
  char* text = funasr_transcribe(c, short_pcm.data(), 399);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  std::free(text);
  // The early return comes before the cache is made, so no buffer may exist.
  EXPECT_EQ(c->kv.buffer, nullptr);
  EXPECT_EQ(funasr_transcribe(c, nullptr, 16000), nullptr);
  EXPECT_EQ(funasr_transcribe(c, pcm.data(), 0), nullptr);
  EXPECT_EQ(funasr_transcribe(nullptr, pcm.data(), 16000), nullptr);
  funasr_free(c);
  // without a vocabulary nothing has text
  EXPECT_EQ(session_text(write_model("no_tokens", {{"chain", "hello world"}},
                                     [](qt::GgufModel& m) {
                                       // Removing only the token list must still leave a model
                                       // that loads: the expected text is empty, not the
                                       // no-session marker.
                                       std::erase_if(m.keys, [](const qt::GgufKey& k) {
                                         return k.name == "tokenizer.ggml.tokens";
                                       });
                                     }),
                         pcm),
            "");
}

TEST(Funasr, PromptSplicesTheFirstAdaptorRows) {
  struct Case {
    int samples;
    const char* lfr;
    int T, P;
  };
  // 15600 samples: 96 filter-bank frames, 16 LFR rows
  for (const Case& k : {Case{15600, "1", 16, 2}, Case{16000, "1", 17, 3}, Case{16000, "0", 17, 17}}) {
    SCOPED_TRACE(k.samples);
    funasr_context* c = open(write_model("splice", {{"lfr", k.lfr}}));
    ASSERT_NE(c, nullptr);
    const std::vector<float> pcm = noisy_tone(k.samples);
    int T = 0, D = 0;
    const std::vector<float> feats = sanm_compute_features(c->hp.front, pcm.data(), k.samples, &T, &D);
    ASSERT_EQ(T, k.T);
    const std::vector<float> adaptor = funasr_run_encoder(c, feats.data(), T, D);
    int n_prefix = 0, P = 0, L = 0;
    const std::vector<float> embeds = funasr_prompt_embeds(c, adaptor, T, &n_prefix, &P, &L);
    EXPECT_EQ(P, k.P);
    EXPECT_EQ(n_prefix, 12);
    // The prompt is 12 prefix and 5 suffix tokens around the audio: 19, 20 and 34 positions for
    // the three cases.
    EXPECT_EQ(L, 12 + k.P + 5);
    ASSERT_EQ(embeds.size(), static_cast<size_t>(L) * 16);
    // The audio starts at float 12 * 16 = 192. With 17 rows and 3 positions, the last 14 adaptor
    // rows are left out.
    for (size_t i = 0; i < static_cast<size_t>(P) * 16; ++i)
      EXPECT_NEAR(embeds[static_cast<size_t>(n_prefix) * 16 + i], adaptor[i], 1e-6) << i;
    // the rows around them are the prompt tokens' own
    const std::vector<float> first = funasr_embed_tokens(c, {c->vocab.token_to_id.at("<|im_start|>")});
    // Exact equality: embedding a token within the prompt must give the same floats as embedding
    // it alone.
    EXPECT_EQ(std::vector<float>(embeds.begin(), embeds.begin() + 16), first);
    funasr_free(c);
  }
}

TEST(Funasr, VerboseLinesAndStageDumps) {
  const fs::path path = write_model("dump", {{"base", "2"}, {"tp", "1"}});
  auto verbose = scoped_env("SONUS_VERBOSE", "1");
  auto dump = scoped_env("FUNASR_DUMP_STAGES", "1");
  auto bench = scoped_env("FUNASR_BENCH", "1");
  funasr_context* c = open(path);
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(16000);
  // Starting here keeps the load's own lines out of the searched text.
  testing::internal::CaptureStderr();
  char* text = funasr_transcribe(c, pcm.data(), 16000);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(text, nullptr);
  std::free(text);
  // The n values are rows times the width of 16: 17 encoder rows give 272, 3 audio positions 48
  // and 20 prompt positions 320. Layers the model lacks must be reported, not skipped.
  for (const char* line :
       {"funasr: T_lfr=17 use_low_frame_rate=1 fake_token_len=3 (prefix=12 suffix=5 prompt=20)",
        "funasr_dump: ---- encoder/adaptor stage stats (T_lfr=17) ----",
        "funasr_dump: encoder_layer_0              n=272      min=",
        "funasr_dump: encoder_layer_19             [not found]",
        "funasr_dump: audio_adaptor_layer_1        [not found]", "funasr_dump: audio_adaptor_output         n=272 ",
        "funasr_dump: ---- end ----", "funasr_dump: spliced_audio_embeds         n=48 ",
        "funasr_dump: ---- LLM layer stats (n_tokens=20, n_past=0, n_layers=2) ----",
        "funasr_dump: llm_layer_1                  n=320 ", "funasr_dump: llm_pre_lmhead ",
        "funasr_dump: ---- end LLM ----", "funasr_dump: prefill_logits               n=", "  funasr_bench: fbank+lfr ",
        "  funasr_bench: enc+ada_compute ", "  funasr_bench: llm_prefill ", "  funasr_bench: llm_decode_total "})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  // the layer dump belongs to the prompt pass only
  EXPECT_EQ(err.find("n_tokens=1,"), std::string::npos) << err;
  funasr_free(c);
}

TEST(Funasr, DescribeNamesWhatTheContextHolds) {
  // Leaving out an optional bias gives the description something to list as missing.
  funasr_context* c = open(write_model("describe", {}, drop_tensor("funasr.adaptor.linear2.b")));
  ASSERT_NE(c, nullptr);
  char* d = funasr_describe(c);
  ASSERT_NE(d, nullptr);
  const std::string s = d;
  std::free(d);
  // No cache has been made yet, hence 0 positions.
  for (const char* part : {"\"family\":\"funasr\"", "\"llm_n_layers\":2", "\"missing\":[\"funasr.adaptor.linear2.b\"]",
                           "\"fused_qkv\":true", "\"kv_positions\":0"})
    EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
  funasr_free(c);
}

}  // namespace
