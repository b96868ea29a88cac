// f5-tts loading on small synthetic models: the run settings against the file's values,
// keys stored with other types, block counts, missing tensors (reported, never fatal), the
// refusals and the session's open.

#include "engine/families/f5_tts/f5_tts.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/f5_tts/f5_tts_impl.h"
#include "testing/f5_tts_model.h"

namespace {

using namespace model_fixture;

// Each test writes a small synthetic GGUF model, usually with an edit, loads it, and compares the
// resulting context and the exact log text with expected values. model() produces the file and
// load() opens it through the public init call with the log captured; the session test goes
// through sonus::open_session instead. The pointer on this line is read by nothing, so the
// attribute is what keeps it in the object file.
[[gnu::used]] auto* const keep_layout = &qt::f5_tts_model;

using Loaded = LoadedContext<f5_tts_context>;

// Verbosity 0 keeps the information lines out of the captured log, so a clean load can be compared
// with "" and a faulty one with its error lines alone.
f5_tts_context_params quiet() {
  f5_tts_context_params p = f5_tts_context_default_params();
  p.verbosity = 0;
  return p;
}

fs::path model(const ModelEdit& edit = {}, const qt::GgufParams& params = {}) {
  return write_edited("f5_tts", "f5_tts", params, edit);
}

std::unique_ptr<Loaded> load(const fs::path& path, f5_tts_context_params p = quiet()) {
  return load_capturing(f5_tts_init_from_file, f5_tts_free, path, p);
}

TEST(F5Tts, RunSettingsOverTheFile) {
  struct Case {
    const char* what;
    int32_t ode;
    float cfg, sway;
    ModelEdit edit;
    int32_t want_ode;
    float want_cfg, want_sway;
  };
  // A setting of 0 leaves the file's value in place, so 0 steps give 16 while 8 steps win over it.
  // Steps and guidance count when above 0, so -3 and -1.0 fall back to 16 and 2.5. Sway counts
  // whenever it is not 0, because a negative sway is a normal value: -0.3 stays.
  const Case cases[] = {
      {"the file's values", 0, 0.0f, 0.0f, {}, 16, 2.5f, -0.5f},
      {"settings override", 8, 1.5f, 0.5f, {}, 8, 1.5f, 0.5f},
      {"a negative sway stays", 0, 0.0f, -0.3f, {}, 16, 2.5f, -0.3f},
      {"steps below 1 and guidance not above 0", -3, -1.0f, 0.0f, {}, 16, 2.5f, -0.5f},
      {"no run keys: the defaults", 0, 0.0f, 0.0f,
       edits({drop_key("f5.ode_steps"), drop_key("f5.cfg_strength"), drop_key("f5.sway_sampling_coef")}), 32, 2.0f,
       -1.0f},
  };
  for (const Case& k : cases) {
    f5_tts_context_params p = quiet();
    p.ode_steps = k.ode;
    p.cfg_strength = k.cfg;
    p.sway_sampling_coef = k.sway;
    auto l = load(model(k.edit), p);
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_EQ(l->c->ode_steps, k.want_ode) << k.what;
    // Exact float comparison holds here because the values are passed through without arithmetic.
    EXPECT_EQ(l->c->cfg_strength, k.want_cfg) << k.what;
    EXPECT_EQ(l->c->sway_sampling_coef, k.want_sway) << k.what;
    EXPECT_EQ(l->c->seed, 42) << k.what;
    EXPECT_EQ(l->err, "") << k.what;
  }
  // This load keeps the default verbosity, so the information lines are compared too, as one text
  // in their order.
  const fs::path path = model();
  f5_tts_context_params p = f5_tts_context_default_params();
  p.n_threads = 0;  // handed on as it is
  p.seed = 7;
  auto l = load(path, p);
  ASSERT_NE(l->c, nullptr);
  EXPECT_EQ(l->err,
            "f5_tts: dim=16 depth=2 heads=2 ff_mult=2 text_dim=8 mel=8 sr=24000\n"
            "f5_tts: vocab=6 voc_dim=8 voc_layers=2\n"
            "f5_tts: loaded " +
                path.string() + "  ode=16 cfg=2.5 sway=-0.5 seed=7\n");
  EXPECT_EQ(l->c->n_threads, 0);
  EXPECT_EQ(l->c->gen_f32, 1.0f);
}

TEST(F5Tts, KeysAndBlockCounts) {
  struct Case {
    const char* what;
    ModelEdit edit;
    std::function<bool(const f5_tts_context*)> holds;
  };
  // Integer keys are accepted as 32 or 64 bits wide; the 8-bit, 16-bit and float forms are ignored
  // and the built-in default stands, so steps stored as 16.0 give 32. A float key may be stored as
  // f64. The context must load in these rows even where hp.dim becomes 1024 and the tensors are
  // still 16 wide.
  const Case cases[] = {
      {"as written",
       {},
       [](auto* c) {
         return c->hp.dim == 16 && c->hp.hop_length == 256 && c->hp.spare_i32_1 == 31 && c->hp.spare_i32_2 == 16 &&
                c->text_blocks.size() == 2 && c->blocks.size() == 2 && c->voc_blocks.size() == 2 &&
                c->vocab.size() == 6 && c->vocab_index.at("c") == 2;
       }},
      {"an 8-bit key keeps its default", put_key("f5.dim", int8_t{4}), [](auto* c) { return c->hp.dim == 1024; }},
      {"a 16-bit key keeps its default", put_key("f5.heads", uint16_t{4}), [](auto* c) { return c->hp.heads == 16; }},
      {"a u32 key", put_key("f5.heads", uint32_t{4}), [](auto* c) { return c->hp.heads == 4; }},
      {"a 64-bit key", put_key("f5.mel_dim", int64_t{80}), [](auto* c) { return c->hp.mel_dim == 80; }},
      {"a float key as f64", put_key("f5.cfg_strength", 3.0), [](auto* c) { return c->cfg_strength == 3.0f; }},
      {"steps as a float keep the default", put_key("f5.ode_steps", 16.0f), [](auto* c) { return c->ode_steps == 32; }},
      {"no DiT blocks", put_key("f5.depth", int32_t{0}), [](auto* c) { return c->blocks.empty(); }},
      {"a repeated text keeps its later index", put_key("f5.vocab", std::vector<std::string>{"a", "b", "a"}),
       [](auto* c) { return c->vocab.size() == 3 && c->vocab_index.size() == 2 && c->vocab_index.at("a") == 2; }},
      {"a vocabulary of numbers is none", put_key("f5.vocab", std::vector<int32_t>{1}),
       [](auto* c) { return c->vocab.empty(); }},
  };
  for (const Case& k : cases) {
    auto l = load(model(k.edit));
    // The check has to stop the test, since holds() reads through the context.
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_TRUE(k.holds(l->c)) << k.what;
  }
}

TEST(F5Tts, MissingTensorsAndRefusals) {
  auto req = [](const std::string& name) { return "f5_tts: required tensor '" + name + "' not found in GGUF\n"; };
  // The file has DiT blocks 0 and 1, so a depth of 3 makes the loader look for block 2 and report
  // its 14 tensors, in this order.
  std::string block2;
  for (const char* s : {"adaln.weight", "adaln.bias", "attn_q.weight", "attn_q.bias", "attn_k.weight", "attn_k.bias",
                        "attn_v.weight", "attn_v.bias", "attn_o.weight", "attn_o.bias", "ffn_up.weight", "ffn_up.bias",
                        "ffn_down.weight", "ffn_down.bias"})
    block2 += req(std::string("f5.blk.2.") + s);
  struct Case {
    const char* what;
    ModelEdit edit;
    bool loads;
    std::string err;  // "PATH" stands for the model's path
  };
  // Missing tensors still give a context, while a block count outside 0 to 256 gives none. The
  // lines follow the loader's order: voc.head.bias is dropped first but reported second. The huge
  // count is 2 to the power 30, which fits an int32_t, so the range check refuses it and not a
  // failed conversion.
  const Case cases[] = {
      {"a vocoder tensor", drop_tensor("voc.blk.1.layer_scale"), true, req("voc.blk.1.layer_scale")},
      {"two tensors, in lookup order", edits({drop_tensor("voc.head.bias"), drop_tensor("f5.text_emb.weight")}), true,
       req("f5.text_emb.weight") + req("voc.head.bias")},
      {"a block more than the file", put_key("f5.depth", int32_t{3}), true, block2},
      {"a negative depth", put_key("f5.depth", int32_t{-1}), false,
       "f5_tts: f5.depth=-1 is out of range (0 to 256)\nf5_tts: failed to load model: PATH\n"},
      {"a huge vocoder", put_key("f5.voc_num_layers", int64_t{1} << 30), false,
       "f5_tts: f5.voc_num_layers=1073741824 is out of range (0 to 256)\nf5_tts: failed to load model: PATH\n"},
  };
  for (const Case& k : cases) {
    const fs::path path = model(k.edit);
    auto l = load(path);
    // Some rows expect null, so this check carries on to the log comparison, which does not touch
    // the context.
    EXPECT_EQ(l->c != nullptr, k.loads) << k.what << "\n" << l->err;
    std::string want = k.err;
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path.string());
    EXPECT_EQ(l->err, want) << k.what;
  }
  // A missing tensor leaves a null pointer in its own slot and the neighbouring block intact.
  auto l = load(model(drop_tensor("voc.blk.1.layer_scale")));
  ASSERT_NE(l->c, nullptr);
  EXPECT_EQ(l->c->voc_blocks[1].layer_scale, nullptr);
  EXPECT_NE(l->c->voc_blocks[0].layer_scale, nullptr);
  EXPECT_TRUE(l->c->rt.weights.tensors.empty());  // the name map is not kept

  // Nothing here writes this file. The failure is reported by three layers in turn: the ggml
  // reader, the metadata reader and the family.
  const std::string none = (temp_dir() / "none.gguf").string();
  auto missing = load(none);
  EXPECT_EQ(missing->c, nullptr);
  EXPECT_EQ(missing->err, "gguf_init_from_file: failed to open GGUF file '" + none +
                              "' (No such file or directory)\ncore_gguf: failed to open '" + none +
                              "' for metadata read\nf5_tts: failed to load model: " + none + "\n");
  // Freeing null must do nothing.
  f5_tts_free(nullptr);
}

TEST(F5Tts, SessionOpen) {
  // The 3 and the 0 come back below as the thread count and the verbosity, while the seed keeps
  // its default of 42.
  sonus_session* s = sonus::open_session(model().c_str(), "f5", 3, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->backend.c_str(), "f5-tts");
  auto* c = static_cast<f5_tts_context*>(s->ctx);
  EXPECT_EQ(c->seed, 42);
  EXPECT_EQ(c->n_threads, 3);
  EXPECT_EQ(c->verbosity, 0);
  char* text = s->ops->describe(s->ctx);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(
      std::strstr(text, "\"run\":{\"seed\":42,\"ode_steps\":16,\"cfg_strength\":2.5,\"sway_sampling_coef\":-0.5,"),
      nullptr)
      << text;
  EXPECT_NE(std::strstr(text, "\"missing\":[]"), nullptr) << text;
  // The description is a malloc'd string owned by the caller, separate from the session. The
  // context belongs to the session, so c must not be used after the close below.
  std::free(text);
  sonus_session_close(s);
}

}  // namespace
