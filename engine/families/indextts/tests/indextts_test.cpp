// indextts loading on small synthetic models: the GPT blocks and heads removed or changed,
// keys and the tokenizer as a downloaded file may store them, and the seed.

#include "engine/families/indextts/indextts.h"

#include <gtest/gtest.h>

#include "engine/core/tests/model_fixture.h"
#include "engine/families/indextts/indextts_impl.h"
#include "testing/indextts_model.h"

namespace {

using namespace model_fixture;

// Nothing here calls indextts_model. The attribute keeps this unused pointer in the object file,
// and with it the reference that makes the linker bring in the function's definition.
[[gnu::used]] auto* const keep_layout = &qt::indextts_model;

using Loaded = LoadedContext<indextts_context>;

// Writes the test model with the edit applied, loads it and keeps the context together with what
// was logged. Without arguments it loads the plain model.
std::unique_ptr<Loaded> load(const ModelEdit& edit = {},
                             indextts_context_params p = indextts_context_default_params()) {
  return load_capturing(indextts_init_from_file, indextts_free, write_edited("indextts", "indextts", {}, edit), p);
}

// Each case makes one edit and states whether the model still loads, which texts the log must hold
// and which it must not.
TEST(IndexTts, TensorsRemovedOrChanged) {
  struct Case {
    const char* what;
    ModelEdit edit;
    bool loads;
    std::vector<const char*> lines, absent;
  };
  const char* bind_failed = "indextts: failed to bind model tensors\n";
  // Lines joined into one string must follow each other directly in the log, while separate
  // strings may stand anywhere. The plain model has four blocks, 0 to 3, so a count of 5 passes
  // the limit set by the number of tensors and fails at the first lookup for block 4. The reshaped
  // projection still loads, and its new shape shows up in the log.
  const Case cases[] = {
      {"block 3's output projection",
       drop_tensor("gpt.h.3.attn.c_proj.weight"),
       false,
       {"indextts: required tensor 'gpt.h.3.attn.c_proj.weight' not found in GGUF\n"
        "indextts: missing tensors in GPT block 3\nindextts: failed to bind model tensors\n"},
       {}},
      {"block 3's output bias",
       drop_tensor("gpt.h.3.attn.c_proj.bias"),
       true,
       {"indextts: required tensor 'gpt.h.3.attn.c_proj.bias' not found in GGUF\n"},
       {bind_failed}},
      {"the optional norm and head bias",
       edits({drop_tensor("gpt.ln_f.weight"), drop_tensor("mel_head.bias")}),
       true,
       {},
       {"ln_f", "mel_head.bias"}},
      {"a position table",
       drop_tensor("mel_pos.weight"),
       false,
       {"indextts: required tensor 'mel_pos.weight' not found in GGUF\n", bind_failed},
       {"GPT block"}},
      {"the final norm's bias", drop_tensor("final_norm.bias"), false, {bind_failed}, {}},
      {"the mel head", drop_tensor("mel_head.weight"), false, {bind_failed}, {}},
      {"blocks past the file",
       set_key("indextts.n_layers", 5),
       false,
       {"indextts: required tensor 'gpt.h.4.ln_1.weight' not found in GGUF\n", "missing tensors in GPT block 4\n"},
       {}},
      {"a reshaped fused projection",
       reshape_tensor("gpt.h.0.attn.c_attn.weight", {16, 40}),
       true,
       {"indextts: c_attn.w ne=(16,40) text_emb ne=(16,32) mel_head ne=(16,24)\n"},
       {}},
      {"no blocks",
       set_key("indextts.n_layers", 0),
       true,
       {"indextts: c_attn.w ne=(0,0) text_emb ne=(16,32) mel_head ne=(16,24)\n"},
       {}},
  };
  for (const Case& k : cases) {
    auto l = load(k.edit);
    // EXPECT lets the remaining cases run after a failure, and the captured log is printed with
    // it.
    EXPECT_EQ(l->c != nullptr, k.loads) << k.what << "\n" << l->err;
    for (const char* line : k.lines) EXPECT_NE(l->err.find(line), std::string::npos) << k.what << "\n" << l->err;
    for (const char* text : k.absent) EXPECT_EQ(l->err.find(text), std::string::npos) << k.what << "\n" << l->err;
  }
}

// Checks what ends up in the context for each way of storing a key, then the logged summary, then
// settings that differ from the defaults.
TEST(IndexTts, KeysTokenizerAndSeed) {
  struct Case {
    const char* what;
    ModelEdit edit;
    std::function<bool(const indextts_context*)> holds;
  };
  // The float case must keep the default 8192 and not turn into 5. Scores stored as strings are
  // dropped, but the tokenizer still counts as loaded.
  const Case cases[] = {
      {"as written",
       {},
       [](auto* c) {
         // The width 16 comes from the file, as the table's default is 1280, while 512 equals the
         // default.
         return c->hp.d_model == 16 && c->hp.cond_d_model == 512 && c->tokenizer_loaded && c->scores.size() == 8 &&
                c->scores[3] == -3.0f;
       }},
      {"a width as i64", put_key("indextts.ff_dim", int64_t{32}), [](auto* c) { return c->hp.ff_dim == 32; }},
      {"a width as a float", put_key("indextts.start_mel_token", 5.0f),
       [](auto* c) { return c->hp.start_mel_token == 8192; }},
      {"no tokens", drop_key("tokenizer.ggml.tokens"),
       [](auto* c) { return !c->tokenizer_loaded && c->tokens.empty() && c->scores.empty(); }},
      {"scores as strings", put_key("tokenizer.ggml.scores", std::vector<std::string>{"1"}),
       [](auto* c) { return c->tokenizer_loaded && c->scores.empty(); }},
      // an empty text is entered too, and a repeated one keeps its later id
      {"tokens", put_key("tokenizer.ggml.tokens", std::vector<std::string>{"", "x", "x"}),
       [](auto* c) { return c->token_to_id.size() == 2 && c->token_to_id.at("x") == 2 && c->token_to_id.at("") == 0; }},
  };
  for (const Case& k : cases) {
    auto l = load(k.edit);
    // This has to be an ASSERT, because the check after it reads through the pointer.
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_TRUE(k.holds(l->c)) << k.what;
  }
  // Loaded again for its log; the default verbosity of 1 is what makes the two summary lines
  // appear.
  auto bare = load(drop_key("tokenizer.ggml.tokens"));
  EXPECT_NE(bare->err.find("indextts: GPT-2 4L d=16 h=2 hd=8 ff=32 text_vocab=32 mel_vocab=24\n"
                           "indextts: tokenizer fallback (byte-level) (0 tokens)\n"),
            std::string::npos)
      << bare->err;
  // The default parameters carry seed 0, which leaves the context's own seed alone.
  EXPECT_EQ(bare->c->seed, 0xdeadbeefcafebabeull);

  // Seed 7 must replace the context's own, and a thread count of 0 must become 4.
  indextts_context_params p = indextts_context_default_params();
  p.seed = 7;
  p.verbosity = 0;
  p.n_threads = 0;
  p.use_gpu = true;  // as the session asks; the CPU serves, without a line
  auto seeded = load({}, p);
  ASSERT_NE(seeded->c, nullptr);
  EXPECT_EQ(seeded->c->seed, 7u);
  EXPECT_EQ(seeded->c->n_threads, 4);
  // With no other backend serving, main and cpu are the same pointer and not two CPU backends.
  EXPECT_EQ(seeded->c->rt.main, seeded->c->rt.cpu);
  EXPECT_EQ(seeded->err.find("falling back"), std::string::npos);
  // Releasing null must do nothing.
  indextts_free(nullptr);
}

}  // namespace
