// kokoro loading on small synthetic models: the architecture check, the fifteen checked
// weights, keys and lists as a downloaded file may store them, the generator's placement
// switches and the thread setter.

#include "engine/families/kokoro/kokoro.h"

#include <gtest/gtest.h>

#include "engine/core/tests/model_fixture.h"
#include "engine/families/kokoro/kokoro_impl.h"
#include "testing/kokoro_model.h"

namespace {

using namespace model_fixture;

// Taking the address refers to the function by name, and the used attribute keeps this otherwise
// unread pointer from being dropped, so the object that defines qt::kokoro_model has to be linked
// in although no test here calls it.
[[gnu::used]] auto* const keep_layout = &qt::kokoro_model;

using Loaded = LoadedContext<kokoro_context>;

// Writes a test model with one edit applied and opens it while stderr is captured, so the result
// holds both the context (c, null when refused) and the printed text (err). The default for p is
// evaluated at each call, so a call without it reads the environment of that moment.
std::unique_ptr<Loaded> load(const ModelEdit& edit = {}, kokoro_context_params p = kokoro_context_default_params()) {
  return load_capturing(kokoro_init_from_file, kokoro_free, write_edited("kokoro", "kokoro", {}, edit), p);
}

TEST(Kokoro, ArchitectureAndCheckedTensors) {
  struct Case {
    const char* what;
    ModelEdit edit;
    bool loads;
    // Fragments that must each occur in the captured text; an empty list leaves just the outcome
    // to check.
    std::vector<const char*> lines;
  };
  // The case with two missing tensors looks for both lines in one string, so the loader must go on
  // after the first missing tensor and report them in order. The reshaped and retyped case loads
  // because the check asks for presence, not for shape or type.
  const Case cases[] = {
      {"another architecture",
       put_key("general.architecture", std::string("kokoro2")),
       false,
       {"kokoro: unexpected general.architecture='kokoro2' (want 'kokoro')"}},
      {"no architecture",
       drop_key("general.architecture"),
       false,
       {"kokoro: unexpected general.architecture='' (want 'kokoro')"}},
      {"the architecture as a number",
       put_key("general.architecture", uint32_t{1}),
       false,
       {"kokoro: unexpected general.architecture=''"}},
      {"two checked tensors missing",
       edits({drop_tensor("bert.attn_q.bias"), drop_tensor("dec.gen.conv_post.weight")}),
       false,
       {"kokoro: required tensor missing: bert.attn_q.bias\nkokoro: required tensor missing: dec.gen.conv_post.weight\n"
        "kokoro: weight sanity check failed for '"}},
      {"a checked tensor of another shape and type",
       edits({reshape_tensor("pred.N_proj.weight", {3}), retype_tensor("bert_proj.weight", GGML_TYPE_F16)}),
       true,
       {}},
      {"an unchecked tensor missing", drop_tensor("dec.gen.ups.0.weight"), true, {}},
  };
  for (const Case& k : cases) {
    auto l = load(k.edit);
    EXPECT_EQ(l->c != nullptr, k.loads) << k.what << "\n" << l->err;
    for (const char* line : k.lines) EXPECT_NE(l->err.find(line), std::string::npos) << k.what << "\n" << l->err;
    // A refused model must stop before the closing line is printed.
    if (!k.loads) {
      EXPECT_EQ(l->err.find("kokoro: loaded"), std::string::npos) << k.what;
    }
  }
}

TEST(Kokoro, KeysAndLists) {
  struct Case {
    const char* what;
    ModelEdit edit;
    // Reads the context directly, so it may run only after the load has been asserted to work.
    std::function<bool(const kokoro_context*)> holds;
  };
  const Case cases[] = {
      {"as written",
       {},
       [](auto* c) {
         // The 16 comes from the file, as the struct's own default is 512.
         return c->hp.hidden_dim == 16 && c->hp.max_dur == 50 && c->upsample_rates == std::vector<int32_t>{4, 2} &&
                c->resblock_dilation_sizes == std::vector<int32_t>{1, 3, 1, 3};
       }},
      {"a width as u8", put_key("kokoro.hidden_dim", uint8_t{9}), [](auto* c) { return c->hp.hidden_dim == 9; }},
      {"a width as a string", put_key("kokoro.style_dim", std::string("9")),
       [](auto* c) { return c->hp.style_dim == 128; }},
      {"no sample rate", drop_key("kokoro.sample_rate"), [](auto* c) { return c->hp.sample_rate == 24000; }},
      {"rates as int64", put_key("kokoro.istft.upsample_rates", std::vector<int64_t>{8, 4}),
       [](auto* c) {
         // 64-bit elements are narrowed to int32 and kept in order.
         return c->upsample_rates == std::vector<int32_t>{8, 4};
       }},
      {"rates as floats", put_key("kokoro.istft.upsample_rates", std::vector<float>{8, 4}),
       [](auto* c) {
         // Float elements are not converted, even whole ones such as 8 and 4: the built-in rates
         // 10 and 6 stay.
         return c->upsample_rates == std::vector<int32_t>{10, 6};
       }},
      {"rates as one integer", put_key("kokoro.istft.upsample_rates", uint32_t{8}),
       [](auto* c) {
         // A single integer does not count as a list of one, so the defaults stay here too.
         return c->upsample_rates == std::vector<int32_t>{10, 6};
       }},
      {"no kernel sizes", drop_key("kokoro.istft.resblock_kernel_sizes"),
       [](auto* c) {
         return c->resblock_kernel_sizes == std::vector<int32_t>{3, 7, 11};
       }},
      {"an empty list", put_key("kokoro.istft.upsample_kernel_sizes", std::vector<int32_t>{}),
       [](auto* c) {
         // An empty list is treated like an absent one and does not clear the defaults.
         return c->upsample_kernel_sizes == std::vector<int32_t>{20, 12};
       }},
      // the map leaves out empty texts and keeps the later id of a repeated one
      {"tokens", put_key("tokenizer.ggml.tokens", std::vector<std::string>{"", "a", "b", "a", ""}),
       [](auto* c) { return c->vocab.size() == 5 && c->token_to_id.size() == 2 && c->token_to_id.at("a") == 3; }},
  };
  for (const Case& k : cases) {
    auto l = load(k.edit);
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_TRUE(k.holds(l->c)) << k.what;
  }
}

TEST(Kokoro, GeneratorPlacementLinesAndThreads) {
  struct Case {
    const char* gpu;
    const char* metal;
    bool on;
  };
  // Either switch alone is enough. Unset, empty, "0" and "false" count as off: with "" and "1" the
  // first is off and the second on, so the result is true.
  const Case cases[] = {
      {nullptr, nullptr, false}, {"false", "0", false}, {"yes", nullptr, true}, {"", "1", true}, {"0", "", false}};
  for (const Case& k : cases) {
    // Both variables must be set before the defaults are read below, since that is where
    // gen_on_gpu is decided; the two guards live until the end of the loop body and so cover the
    // load as well.
    auto gpu = scoped_env("KOKORO_GEN_GPU", k.gpu);
    auto metal = scoped_env("KOKORO_GEN_FORCE_METAL", k.metal);
    const kokoro_context_params p = kokoro_context_default_params();
    EXPECT_EQ(p.gen_on_gpu, k.on) << (k.gpu ? k.gpu : "-") << " " << (k.metal ? k.metal : "-");
    auto l = load({}, p);
    ASSERT_NE(l->c, nullptr) << l->err;
    // no GPU here: the generator runs on the CPU whatever was asked
    EXPECT_NE(l->err.find("  gen=CPU (Metal-hang workaround)\n"), std::string::npos) << l->err;
    // The generator borrows the runtime's CPU backend instead of making its own, hence the
    // comparison of pointers.
    EXPECT_EQ(l->c->gen_backend, l->c->rt.cpu);
  }
  auto l = load();
  ASSERT_NE(l->c, nullptr);
  EXPECT_NE(l->err.find("kokoro: arch=kokoro  hidden=16 style=8 max_dur=50 n_token=8 vocab=8 plbert=1L/16H/ff=32  "
                        "iSTFT n_fft=20 hop=5 sr=24000\n"),
            std::string::npos)
      << l->err;
  // The fifteen checked tensors and two that are not checked.
  EXPECT_NE(l->err.find("kokoro: loaded 17 tensors from '"), std::string::npos);
  EXPECT_NE(l->c->gen_sched, nullptr);
  EXPECT_STREQ(l->c->params.language, "en-us");
  kokoro_set_n_threads(l->c, 3);
  EXPECT_EQ(l->c->rt.n_threads, 3);
  // A count below 1 is ignored, so the 3 from the call before stays.
  kokoro_set_n_threads(l->c, 0);
  EXPECT_EQ(l->c->rt.n_threads, 3);
  kokoro_set_n_threads(nullptr, 2);
  kokoro_free(nullptr);

  kokoro_context_params quiet = kokoro_context_default_params();
  quiet.verbosity = 0;
  quiet.n_threads = -1;
  // strncpy fills the rest of the array with zeros, so nothing of the default "en-us" is left
  // behind "fr".
  std::strncpy(quiet.language, "fr", sizeof quiet.language);
  auto q = load({}, quiet);
  ASSERT_NE(q->c, nullptr);
  EXPECT_EQ(q->err.find("kokoro:"), std::string::npos) << q->err;
  EXPECT_EQ(q->c->rt.n_threads, 4);
  EXPECT_EQ(q->c->language, "fr");

  // Captured by hand because these opens bypass load(). Both use the quiet settings, which shows
  // that errors are printed even at verbosity 0.
  testing::internal::CaptureStderr();
  EXPECT_EQ(kokoro_init_from_file(nullptr, quiet), nullptr);
  EXPECT_EQ(kokoro_init_from_file((temp_dir() / "none.gguf").c_str(), quiet), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kokoro: null model path\n"), std::string::npos);
  EXPECT_NE(err.find("kokoro: failed to read GGUF '"), std::string::npos);
}

}  // namespace
