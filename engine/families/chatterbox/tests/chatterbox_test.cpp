// chatterbox loading on small synthetic models: the sampler's seeding and the RoPE factors
// against plain references, both T3 forms with tensors removed and keys changed, the
// tokenizer tables, the summaries, the placement switches on a machine without a GPU, and
// the description through qdev.

#include "engine/families/chatterbox/chatterbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/chatterbox/chatterbox_impl.h"
#include "platform/process.h"
#include "testing/chatterbox_model.h"

namespace {

using namespace model_fixture;

// The attribute makes the compiler emit this pointer although nothing reads it, so the test binary
// keeps a reference to chatterbox_model.
[[gnu::used]] auto* const keep_layout = &qt::chatterbox_model;

using Loaded = LoadedContext<chatterbox_context>;

// At verbosity 0 a plain load prints nothing, which lets the tests compare the captured text with
// == and treat an unexpected line as a failure.
chatterbox_context_params quiet() {
  chatterbox_context_params p = chatterbox_context_default_params();
  p.verbosity = 0;
  return p;
}

// Both arguments default to empty, which gives the small two-layer Llama model. The params steer
// the generator, for example form=gpt2, while the edit changes single keys or tensors.
fs::path model(const ModelEdit& edit = {}, const qt::GgufParams& params = {}) {
  return write_edited("chatterbox", "chatterbox", params, edit);
}

// Callers read two things from the result: c, which is null after a refused load, and err, the
// text captured during the load.
std::unique_ptr<Loaded> load(const fs::path& path, chatterbox_context_params p = quiet()) {
  return load_capturing(chatterbox_init_from_file, chatterbox_free, path, p);
}

// The lines without the device choice's own report, which names this machine's processor.
std::string without_device_line(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    // The end is moved one past the newline, so a copied line keeps its terminator. A last line
    // without a newline runs to the end of the text.
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    // 23 is the length of the prefix including its colon. compare clips the range at the end of
    // the string, so a shorter last line is simply unequal and is kept.
    if (err.compare(at, 23, "ggml_backend_init_best:") != 0) out.append(err, at, end - at);
    at = end;
  }
  return out;
}

// Two things are checked apart from each other: how the environment text becomes a 32-bit seed,
// and how that seed fills the generator's state.
TEST(Chatterbox, SeedingMatchesTheMersenneTwister) {
  struct Case {
    const char* env;
    uint32_t seed;
  };
  // Unset, empty and non-numeric text all give 0, and digits before other characters count, so
  // "12abc" is 12. Values wrap at 32 bits: 4294967297 is 2^32 + 1 and gives 1.
  const Case cases[] = {{nullptr, 0},      {"", 0},       {"1234", 1234}, {"4294967295", 4294967295u},
                        {"4294967297", 1}, {"12abc", 12}, {"abc", 0},     {" 7", 7}};
  for (const Case& k : cases) {
    auto env = scoped_env("SONUS_CHATTERBOX_T3_SEED", k.env);
    EXPECT_EQ(chatterbox_env_seed(), k.seed) << (k.env ? k.env : "unset");
  }
  // The list covers both ends of the 32-bit range as well as 5489, the seed std::mt19937 uses by
  // default.
  for (uint32_t seed : {0u, 1u, 1234u, 5489u, 0xffffffffu}) {
    chatterbox_mt_state state;
    chatterbox_seed_rng(state, seed);
    // the recurrence in 64-bit arithmetic, reduced by hand
    uint64_t prev = seed;
    // Word 0 is the seed itself, and each later word derives from the one before it plus its
    // index. Seed 0 therefore still gives a nonzero state: word 1 is 0 + 1 = 1 and word 2 is
    // 1812433253 + 2 = 1812433255.
    for (size_t i = 0; i < state.size(); ++i) {
      // The product of two values below 2^32 fits in 64 bits, so the modulo is the only reduction.
      // This checks the wrap-around that 32-bit code gets implicitly.
      if (i > 0) prev = (1812433253ull * (prev ^ (prev >> 30)) + i) % (1ull << 32);
      ASSERT_EQ(state[i], prev) << seed << " word " << i;
    }
    // the standard generator's state after the same seeding, from its textual form
    std::stringstream text;
    // The stream operator writes the state words in decimal, separated by spaces. Nothing has been
    // drawn yet, so they are still the seeding words. The loop reads just state.size() of them and
    // ignores whatever the library may append.
    text << std::mt19937(seed);
    for (size_t i = 0; i < state.size(); ++i) {
      uint32_t word = 0;
      text >> word;
      ASSERT_EQ(state[i], word) << seed << " word " << i;
    }
  }
}

// The Llama 3 scaling written from its three bands: wavelengths below the high-frequency
// bound keep their frequency, those above the low-frequency bound are divided by the factor,
// and between them the factor falls smoothly.
std::vector<double> reference_factors(double theta, double factor, double low, double high, double L, int dim) {
  std::vector<double> out;
  // Rotary embedding turns dimensions in pairs, so a head of dim gives dim / 2 factors, ordered
  // from the shortest wavelength to the longest.
  for (int i = 0; i < dim / 2; ++i) {
    const double inv = 1.0 / std::pow(theta, 2.0 * i / dim);
    const double wavelength = 2 * 3.14159265358979323846 / inv;
    if (wavelength < L / high) {
      out.push_back(1.0);
    } else if (wavelength > L / low) {
      out.push_back(factor);
    } else {
      // s runs from 0 at the low bound to 1 at the high bound, so the curve meets both
      // neighbouring bands without a jump. With low 2, high 6 and factor 4, a ratio L / wavelength
      // of 4 gives s = 0.5 and a result of 1 / (0.125 + 0.5) = 1.6.
      const double s = (L / wavelength - low) / (high - low);
      out.push_back(1.0 / ((1 - s) / factor + s));
    }
  }
  return out;
}

// Cases with 0 entries are those where scaling does not apply: a factor not above 1, no original
// length, or a head that is zero or odd. The function must then return an empty vector rather than
// a row of ones.
TEST(Chatterbox, RopeFactorsFollowTheLlama3Scaling) {
  struct Case {
    const char* what;
    std::function<void(chatterbox_hparams&)> set;
    size_t entries;
  };
  const Case cases[] = {
      {"the defaults", [](auto&) {}, 32},
      {"a head of 128", [](auto& h) { h.head_dim = 128; }, 64},
      {"other bands", [](auto& h) { h.rope_low_freq_factor = 2.0f, h.rope_high_freq_factor = 6.0f, h.rope_factor = 4; },
       32},
      {"factor 1", [](auto& h) { h.rope_factor = 1.0f; }, 0},
      {"factor below 1", [](auto& h) { h.rope_factor = 0.5f; }, 0},
      {"no original length", [](auto& h) { h.rope_original_max_pos = 0; }, 0},
      {"an odd head", [](auto& h) { h.head_dim = 63; }, 0},
      {"no head", [](auto& h) { h.head_dim = 0; }, 0},
  };
  for (const Case& k : cases) {
    chatterbox_hparams h;
    k.set(h);
    const std::vector<float> got = chatterbox_rope_factors(h);
    // This has to stop the test on a mismatch, because the lines below index want by the positions
    // of got.
    ASSERT_EQ(got.size(), k.entries) << k.what;
    // An empty result has no front or back to look at, so the size check is the whole test here.
    if (k.entries == 0) continue;
    const std::vector<double> want =
        reference_factors(h.rope_theta, h.rope_factor, h.rope_low_freq_factor, h.rope_high_freq_factor,
                          h.rope_original_max_pos, static_cast<int>(h.head_dim));
    // The tolerance is relative, since the result is float and the reference double, and the
    // factors grow from 1 up to rope_factor.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5 * want[i]) << k.what << " " << i;
    // The first pair has inverse frequency 1 and a wavelength of about 6.28, far inside the
    // unscaled band. The last pair has the longest wavelength and gets the whole factor.
    EXPECT_FLOAT_EQ(got.front(), 1.0f) << k.what;
    EXPECT_FLOAT_EQ(got.back(), h.rope_factor) << k.what;
  }
}

// Every case in the first table compares the complete captured text, so it fixes which tensors are
// reported, their order, and the closing message of the form that was tried.
TEST(Chatterbox, FormsTensorsAndKeys) {
  const std::string bind = "chatterbox: failed to bind T3 tensors\n";
  const std::string bind2 = "kartoffelbox: failed to bind GPT-2 T3 tensors\n";
  auto req = [](const char* tag, const std::string& name) {
    return std::string(tag) + ": required tensor '" + name + "' not found in GGUF\n";
  };
  // The generated file has layers 0 and 1, so asking for a third makes all nine tensors of layer 2
  // absent. They are expected in this order, one line apiece, before the layer message: a layer is
  // searched to its end before the load gives up.
  std::string layer2;
  for (const char* s :
       {"attn_norm", "attn_q", "attn_k", "attn_v", "attn_output", "ffn_norm", "ffn_gate", "ffn_up", "ffn_down"})
    layer2 += req("chatterbox", std::string("t3.blk.2.") + s + ".weight");
  layer2 += "chatterbox: missing tensor in T3 layer 2\n" + bind;
  struct Case {
    const char* what;
    qt::GgufParams params;
    ModelEdit edit;
    bool loads;
    std::string err;
  };
  // The arch string picks the form, and the tensors must then fit it. chatterbox_turbo and
  // kartoffelbox mean GPT-2; another string or a non-string value loads as Llama. Three layers and
  // 0xffffffff layers expect the same text, so binding must stop at the first absent layer
  // whatever the count says.
  const Case cases[] = {
      {"the Llama form", {}, {}, true, ""},
      {"the GPT-2 form", {{"form", "gpt2"}}, {}, true, ""},
      {"GPT-2 as kartoffelbox",
       {{"form", "gpt2"}},
       put_key("chatterbox.t3.arch", std::string("kartoffelbox")),
       true,
       ""},
      {"chatterbox_turbo over Llama tensors",
       {},
       put_key("chatterbox.t3.arch", std::string("chatterbox_turbo")),
       false,
       req("kartoffelbox", "t3.wpe.weight") + req("kartoffelbox", "t3.output_norm.bias") + bind2},
      {"chatterbox over GPT-2 tensors",
       {{"form", "gpt2"}},
       put_key("chatterbox.t3.arch", std::string("chatterbox")),
       false,
       req("chatterbox", "t3.text_pos_emb.weight") + req("chatterbox", "t3.speech_pos_emb.weight") +
           req("chatterbox", "t3.cond.spkr_enc.weight") + bind},
      {"another arch is the Llama form", {}, put_key("chatterbox.t3.arch", std::string("t3")), true, ""},
      {"the arch as a number selects the default", {}, put_key("chatterbox.t3.arch", uint32_t{2}), true, ""},
      {"no speaker encoder: reported, not needed",
       {},
       drop_tensor("t3.cond.spkr_enc.weight"),
       true,
       req("chatterbox", "t3.cond.spkr_enc.weight")},
      {"the optional heads and perceiver",
       {},
       edits({drop_tensor("t3.text_head.weight"), drop_tensor("t3.cond.perceiver.attn.to_k.bias")}),
       true,
       ""},
      {"the speech head",
       {},
       drop_tensor("t3.speech_head.weight"),
       false,
       req("chatterbox", "t3.speech_head.weight") + bind},
      {"a Llama layer tensor",
       {},
       drop_tensor("t3.blk.1.ffn_up.weight"),
       false,
       req("chatterbox", "t3.blk.1.ffn_up.weight") + "chatterbox: missing tensor in T3 layer 1\n" + bind},
      {"a GPT-2 layer tensor",
       {{"form", "gpt2"}},
       drop_tensor("t3.blk.0.attn_qkv.bias"),
       false,
       req("kartoffelbox", "t3.blk.0.attn_qkv.bias") + "kartoffelbox: missing tensor in GPT-2 layer 0\n" + bind2},
      {"the GPT-2 wpe",
       {{"form", "gpt2"}},
       drop_tensor("t3.wpe.weight"),
       false,
       req("kartoffelbox", "t3.wpe.weight") + bind2},
      {"a layer more than the file", {}, set_key("chatterbox.t3.n_layers", 3), false, layer2},
      {"four billion layers", {}, set_key("chatterbox.t3.n_layers", 0xffffffffu), false, layer2},
      {"no layers", {}, set_key("chatterbox.t3.n_layers", 0), true, ""},
      {"a head too wide",
       {},
       set_key("chatterbox.t3.head_dim", 4096),
       false,
       "chatterbox: head_dim=4096 is above 1024\n"},
  };
  for (const Case& k : cases) {
    auto l = load(model(k.edit, k.params));
    EXPECT_EQ(l->c != nullptr, k.loads) << k.what << "\n" << l->err;
    // The text is compared for successful loads too: a missing speaker encoder is reported
    // although the context comes back.
    EXPECT_EQ(l->err, k.err) << k.what;
  }

  // the GPT-2 form's settings and both forms' lists
  auto gpt2 = load(model({}, {{"form", "gpt2"}}));
  ASSERT_NE(gpt2->c, nullptr);
  const chatterbox_context_params& p = gpt2->c->params;
  EXPECT_TRUE(gpt2->c->gpt2);
  EXPECT_EQ(gpt2->c->gpt2_layers.size(), 2u);
  EXPECT_TRUE(gpt2->c->layers.empty());
  // The six values are compared as one vector, so a failure prints all of them. The GPT-2 form
  // replaces the caller's sampling defaults; the Llama checks below show gen_f32_2 at 0.5 and
  // gen_i32_1 at 0 instead.
  EXPECT_EQ(std::vector<float>({p.gen_f32_1, p.gen_f32_2, p.gen_f32_3, p.gen_f32_4, p.gen_f32_5, p.gen_f32_6}),
            std::vector<float>({0.8f, 0.0f, 0.5f, 1.2f, 0.0f, 0.95f}));
  EXPECT_EQ(p.gen_i32_1, 1000);
  auto llama = load(model());
  ASSERT_NE(llama->c, nullptr);
  EXPECT_EQ(llama->c->layers.size(), 2u);
  EXPECT_EQ(llama->c->params.gen_f32_2, 0.5f);
  EXPECT_EQ(llama->c->params.gen_i32_1, 0);
  EXPECT_EQ(llama->c->rope_freq_factors.size(), 4u);  // head_dim 8
  EXPECT_EQ(llama->c->hp.emotion_adv, 0.25f);
  EXPECT_NE(llama->c->rt.sched, nullptr);

  struct KeyCase {
    const char* what;
    ModelEdit edit;
    std::function<bool(const chatterbox_context*)> holds;
  };
  // Numeric keys are accepted in other widths and converted: f64 for a float, u8 and i16 for
  // counts. A string in place of a number is not parsed and leaves the default, here 8. Without
  // head_dim the default of 64 applies, hence 64 / 2 = 32 factors.
  const KeyCase keys[] = {
      {"the default head gives 32 factors", drop_key("chatterbox.t3.head_dim"),
       [](auto* c) { return c->hp.head_dim == 64 && c->rope_freq_factors.size() == 32; }},
      {"rope_factor 1 gives none", put_key("chatterbox.t3.rope_factor", 1.0f),
       [](auto* c) { return c->rope_freq_factors.empty(); }},
      {"a factor as f64", put_key("chatterbox.t3.rope_factor", 2.0),
       [](auto* c) { return c->hp.rope_factor == 2.0f && c->rope_freq_factors.back() == 2.0f; }},
      {"a factor as a string keeps the default", put_key("chatterbox.t3.rope_factor", std::string("2")),
       [](auto* c) { return c->hp.rope_factor == 8.0f; }},
      {"a count as u8", put_key("chatterbox.t3.n_heads", uint8_t{4}), [](auto* c) { return c->hp.n_heads == 4; }},
      {"the prompt length", put_key("chatterbox.conds.gen_prompt_token_len", int16_t{5}),
       [](auto* c) { return c->hp.gen_prompt_token_len == 5 && c->hp.stop_speech_token == 6562; }},
  };
  for (const KeyCase& k : keys) {
    auto l = load(model(k.edit));
    // The predicate dereferences the context, so a refused load has to end the test here.
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_TRUE(k.holds(l->c)) << k.what;
  }
}

TEST(Chatterbox, TokenizerTables) {
  struct Case {
    const char* what;
    qt::GgufParams params;
    ModelEdit edit;
    size_t tokens, merges;
    bool hf, gpt2;
    const char* line;  // the tokenizer summary, or none
  };
  // The flags do not simply follow the merges: the GPT-2 flag stays set with no merges, but no
  // summary line appears. When the vocabulary comes from text_tokens, both flags are off and no
  // merges are expected, though the edit leaves the merges alone. An integer array under the
  // tokens key counts as no vocabulary, and the model still loads.
  const Case cases[] = {
      {"GPT-2 BPE", {}, {}, 8, 2, false, true, "chatterbox: GPT-2 BPE tokenizer: 8 tokens, 2 merges\n"},
      {"HF BPE", {{"hf", "1"}}, {}, 8, 2, true, false, "chatterbox: HF BPE tokenizer: 8 tokens, 2 merges\n"},
      {"no merges", {{"merges", "0"}}, {}, 8, 0, false, true, nullptr},
      {"the text tokens when the tokens are empty",
       {{"hf", "1"}},
       edits({put_key("tokenizer.ggml.tokens", std::vector<std::string>{}),
              put_key("chatterbox.t3.text_tokens", std::vector<std::string>{"[SPACE]", "a", "b"})}),
       3,
       0,
       false,
       false,
       nullptr},
      {"the text tokens unread beside tokens",
       {},
       put_key("chatterbox.t3.text_tokens", std::vector<std::string>{"x"}),
       8,
       2,
       false,
       true,
       "chatterbox: GPT-2 BPE tokenizer: 8 tokens, 2 merges\n"},
      {"no vocabulary", {{"tokens", "0"}}, {}, 0, 0, false, false, nullptr},
      {"tokens of another type",
       {},
       put_key("tokenizer.ggml.tokens", std::vector<int32_t>{1, 2}),
       0,
       0,
       false,
       false,
       nullptr},
  };
  for (const Case& k : cases) {
    chatterbox_context_params p = quiet();
    // The tokenizer line is printed from verbosity 1 on; at 0 there would be nothing to search
    // for.
    p.verbosity = 1;
    auto l = load(model(k.edit, k.params), p);
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_EQ(l->c->vocab.size(), k.tokens) << k.what;
    EXPECT_EQ(l->c->token_to_id.size(), k.tokens) << k.what;
    EXPECT_EQ(l->c->merge_rank.size(), k.merges) << k.what;
    EXPECT_EQ(l->c->has_merges, k.merges > 0) << k.what;
    EXPECT_EQ(l->c->hf_bpe, k.hf) << k.what;
    EXPECT_EQ(l->c->gpt2_bpe, k.gpt2) << k.what;
    // The colon and space matter: the later summary contains "tokenizer=8 tokens", which must not
    // count as the tokenizer line.
    EXPECT_EQ(l->err.find("tokenizer: ") != std::string::npos, k.line != nullptr) << k.what << "\n" << l->err;
    if (k.line) {
      // rfind with position 0 can match at the start alone, so this tests that the tokenizer line
      // is the first output.
      EXPECT_EQ(l->err.rfind(k.line, 0), 0u) << k.what << "\n" << l->err;
    }
  }
  // With a repeated token the later position wins: "a" stands at 0 and 2 and maps to 2.
  auto twice = load(model(put_key("tokenizer.ggml.tokens", std::vector<std::string>{"a", "b", "a"})));
  ASSERT_NE(twice->c, nullptr);
  EXPECT_EQ(twice->c->token_to_id.at("a"), 2);
  // A merge is keyed by its two parts joined with a space and ranked by its place in the list,
  // counted from 0.
  EXPECT_EQ(twice->c->merge_rank.at("t 1"), 1);
}

TEST(Chatterbox, Summaries) {
  struct Case {
    const char* what;
    qt::GgufParams params;
    const char* seed;
    std::string middle, conds;
  };
  const Case cases[] = {
      {"Llama form with conditioning",
       {},
       nullptr,
       "chatterbox: arch=chatterbox T3 2L d=16 h=2 hd=8 ff=32 text_vocab=12 speech_vocab=20\n"
       "chatterbox: T3 sampler seed=0\n"
       "chatterbox: rope_theta=500000  tokenizer=8 tokens  conds_emotion=0.25\n",
       "loaded"},
      {"GPT-2 form without conditioning",
       {{"form", "gpt2"}, {"conds", "0"}, {"merges", "0"}},
       "1234",
       "chatterbox: arch=chatterbox_turbo T3 2L d=16 h=2 hd=8 ff=32 text_vocab=12 speech_vocab=20\n"
       "chatterbox: T3 sampler seed=1234\n"
       "chatterbox: GPT-2 wpe_max=24  tokenizer=8 tokens\n",
       "NOT loaded (voice cloning required)"},
  };
  for (const Case& k : cases) {
    auto env = scoped_env("SONUS_CHATTERBOX_T3_SEED", k.seed);
    const fs::path path = model({}, k.params);
    // The default parameters are used instead of quiet(), since their verbosity is what prints the
    // summaries.
    chatterbox_context_params p = chatterbox_context_default_params();
    auto l = load(path, p);
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    // The test is whether the case names the merges parameter at all. The one that does sets it to
    // 0, and a model without merges prints no tokenizer line.
    const std::string tokenizer =
        k.params.count("merges") ? "" : "chatterbox: GPT-2 BPE tokenizer: 8 tokens, 2 merges\n";
    // The tensor count is taken from the loaded context, so the expectation survives a change to
    // the generated model. The order of the lines is part of the check.
    EXPECT_EQ(l->err, tokenizer + k.middle + "chatterbox: loading T3 weights from " + path.string() +
                          "\nchatterbox: T3 loaded " + std::to_string(l->c->rt.weights.tensors.size()) +
                          " tensors\nchatterbox: precomputed conds " + k.conds + "\n")
        << k.what;
    EXPECT_EQ(l->c->has_conds, k.conds == "loaded") << k.what;
    // The first state word equals the seed, so this shows the generator was seeded from the value
    // reported above.
    EXPECT_EQ(l->c->rng[0], l->c->seed) << k.what;
  }
}

TEST(Chatterbox, PlacementSwitches) {
  const std::string dflt =
      "chatterbox: T3 → GPU, s3gen → CPU (default; non-Metal GPU). Overrides: SONUS_CHATTERBOX_FORCE_GPU=1 (both "
      "GPU, broken), SONUS_CHATTERBOX_FULL_CPU=1, SONUS_CHATTERBOX_T3_GPU=1.\n";
  const std::string forced = "chatterbox: T3+s3gen forced to GPU (SONUS_CHATTERBOX_FORCE_GPU=1).\n";
  struct Case {
    bool use_gpu;
    std::vector<const char*> set;
    bool s3gen_gpu;
    std::string err;
  };
  // With use_gpu false the switches are ignored and nothing is printed. Otherwise FULL_CPU wins
  // over FORCE_GPU, which wins over T3_CPU_S3GEN_GPU. S3GEN_CPU takes s3gen back to the CPU after
  // FORCE_GPU and adds a second line. T3_GPU alone gives the default placement and message.
  const Case cases[] = {
      {false, {}, false, ""},
      {false, {"SONUS_CHATTERBOX_FORCE_GPU", "SONUS_CHATTERBOX_T3_CPU_S3GEN_GPU"}, false, ""},
      {true, {}, false, dflt},
      {true, {"SONUS_CHATTERBOX_T3_GPU"}, false, dflt},
      {true,
       {"SONUS_CHATTERBOX_FULL_CPU", "SONUS_CHATTERBOX_FORCE_GPU"},
       false,
       "chatterbox: full CPU (SONUS_CHATTERBOX_FULL_CPU=1).\n"},
      {true, {"SONUS_CHATTERBOX_FORCE_GPU"}, true, forced},
      {true,
       {"SONUS_CHATTERBOX_FORCE_GPU", "SONUS_CHATTERBOX_S3GEN_CPU"},
       false,
       forced + "chatterbox: s3gen forced to CPU (SONUS_CHATTERBOX_S3GEN_CPU=1) — T3 stays on GPU.\n"},
      {true, {"SONUS_CHATTERBOX_FORCE_GPU", "SONUS_CHATTERBOX_T3_CPU_S3GEN_GPU"}, true, forced},
      {true,
       {"SONUS_CHATTERBOX_T3_CPU_S3GEN_GPU"},
       true,
       "chatterbox: T3 → CPU, s3gen → GPU (SONUS_CHATTERBOX_T3_CPU_S3GEN_GPU=1).\n"},
  };
  // One file serves all cases, because they differ just in the environment and in use_gpu.
  const fs::path path = model();
  for (const Case& k : cases) {
    std::vector<std::unique_ptr<qt::ScopedEnv>> env;
    // All five variables are set or cleared for each case, so a value from the machine's own
    // environment cannot alter the outcome. The vector holds the guards until the iteration ends,
    // after the load.
    for (const char* name : {"SONUS_CHATTERBOX_FULL_CPU", "SONUS_CHATTERBOX_FORCE_GPU", "SONUS_CHATTERBOX_S3GEN_CPU",
                             "SONUS_CHATTERBOX_T3_CPU_S3GEN_GPU", "SONUS_CHATTERBOX_T3_GPU"}) {
      bool on =
          std::find_if(k.set.begin(), k.set.end(), [&](const char* s) { return !std::strcmp(s, name); }) != k.set.end();
      env.push_back(scoped_env(name, on ? "1" : nullptr));
    }
    chatterbox_context_params p = quiet();
    p.use_gpu = k.use_gpu;
    auto l = load(path, p);
    ASSERT_NE(l->c, nullptr) << l->err;
    EXPECT_EQ(without_device_line(l->err), k.err) << k.use_gpu << " " << k.set.size();
    // After loading, params.use_gpu says where s3gen goes, not what the caller asked for: the
    // default placement turns a request of true into false.
    EXPECT_EQ(l->c->params.use_gpu, k.s3gen_gpu) << k.err;
    EXPECT_EQ(l->c->rt.main, l->c->rt.cpu);  // no GPU here
  }
  // "0" and "" are not set
  auto zero = scoped_env("SONUS_CHATTERBOX_FULL_CPU", "0");
  auto empty = scoped_env("SONUS_CHATTERBOX_FORCE_GPU", "");
  chatterbox_context_params p = quiet();
  p.use_gpu = true;
  auto l = load(path, p);
  // Getting the default message proves that neither variable took effect, since either one would
  // have printed its own line.
  EXPECT_EQ(without_device_line(l->err), dflt);
  // Freeing null has to be a harmless no-op.
  chatterbox_free(nullptr);
}

TEST(Chatterbox, InspectShowsTheSeededState) {
  auto env = scoped_env("SONUS_CHATTERBOX_T3_SEED", "1234");
  const fs::path path = model({}, {{"form", "gpt2"}});
  // The seed set above must reach the child process through its environment, so this covers the
  // path from the variable to the printed description.
  auto run = quorle::platform::run_process(QDEV_PROGRAM, {"engine", "inspect", path.string(), "chatterbox_turbo"});
  // If the process could not be run there is no result to read and run.error() is shown; if it ran
  // and failed, its own output is.
  ASSERT_TRUE(run && run->success()) << (run ? run->out + run->err : run.error());
  // The state array must open with the seed, because word 0 of the seeded state is the seed
  // itself.
  EXPECT_NE(run->out.find("\"rng\":{\"seed\":1234,\"state\":[1234,"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("\"form\":\"gpt2\""), std::string::npos) << run->out;
  // the session asks for the summaries whatever its verbosity
  EXPECT_NE(run->err.find("chatterbox: T3 sampler seed=1234\n"), std::string::npos) << run->err;

  // The same GPT-2 file is opened in this process under another family name, while the seed
  // variable is still set.
  sonus_session* s = sonus::open_session(path.c_str(), "kartoffelbox", 2, 0);
  ASSERT_NE(s, nullptr);
  auto* c = static_cast<chatterbox_context*>(s->ctx);
  EXPECT_EQ(c->n_threads, 2);
  EXPECT_EQ(c->params.verbosity, 1);
  EXPECT_EQ(c->params.use_gpu, false);  // s3gen stays on the CPU by default
  sonus_session_close(s);
}

}  // namespace
