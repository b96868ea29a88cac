// orpheus loading on small synthetic models: the talker's tensors removed or changed, keys
// and tokenizer tables as a downloaded file may store them, the speaker, the seed, the
// layer offload switch on a machine without a GPU and the thread setter.

#include "engine/families/orpheus/orpheus.h"

#include <gtest/gtest.h>

#include "engine/core/tests/model_fixture.h"
#include "engine/families/orpheus/orpheus_impl.h"
#include "testing/orpheus_model.h"

namespace {

using namespace model_fixture;

// The tests name the layout by a string, so this address gives the linker a reference to the
// object file that defines orpheus_model. The attribute keeps the otherwise unread pointer from
// being dropped.
[[gnu::used]] auto* const keep_layout = &qt::orpheus_model;

using Loaded = LoadedContext<orpheus_context>;

// Writes a synthetic model from params, applies edit, opens it and captures what was logged. A
// refused model leaves c null and its reasons in err, so callers test c before they read through
// it.
std::unique_ptr<Loaded> load(const ModelEdit& edit = {}, const qt::GgufParams& params = {},
                             orpheus_context_params p = orpheus_context_default_params()) {
  return load_capturing(orpheus_init_from_file, orpheus_free, write_edited("orpheus", "orpheus", params, edit), p);
}

TEST(Orpheus, TensorsRemovedOrChanged) {
  // Every text in lines must occur in the log and none in absent may, whether or not the model
  // loads.
  struct Case {
    const char* what;
    ModelEdit edit;
    bool loads;
    std::vector<const char*> lines, absent;
  };
  const char* failed = "orpheus: tensor binding failed\n";
  // The fixture has two layers, so asking for three fails at index 2. The value projection's
  // messages form one string, which also checks their order and that nothing comes between them.
  // Where "in layer" must be absent, the failure lies outside the layers and must not be blamed on
  // one.
  const Case cases[] = {
      {"the token table",
       drop_tensor("talker.token_embd.weight"),
       false,
       {"orpheus: required tensor 'talker.token_embd.weight' not found in GGUF\n", failed},
       {"in layer"}},
      {"the final norm", drop_tensor("talker.output_norm.weight"), false, {failed}, {"in layer"}},
      {"a layer's value projection",
       drop_tensor("talker.blk.1.attn_v.weight"),
       false,
       {"orpheus: required tensor 'talker.blk.1.attn_v.weight' not found in GGUF\n"
        "orpheus: missing tensor in layer 1\norpheus: tensor binding failed\n"},
       {}},
      {"layers past the file",
       set_key("orpheus.talker.n_layers", 3),
       false,
       {"orpheus: missing tensor in layer 2\n", failed},
       {}},
      {"a reshaped projection", reshape_tensor("talker.blk.0.attn_q.weight", {32, 16}), true, {}, {failed}},
      {"the head (tied to the token table)", drop_tensor("talker.output.weight"), true, {}, {"not found"}},
  };
  for (const Case& k : cases) {
    auto l = load(k.edit);
    EXPECT_EQ(l->c != nullptr, k.loads) << k.what << "\n" << l->err;
    for (const char* line : k.lines) EXPECT_NE(l->err.find(line), std::string::npos) << k.what << "\n" << l->err;
    for (const char* text : k.absent) EXPECT_EQ(l->err.find(text), std::string::npos) << k.what << "\n" << l->err;
  }
  // A tied model and one with its own head differ in pointer identity: the first reuses the token
  // table's tensor.
  auto tied = load({}, {{"tied", "1"}});
  ASSERT_NE(tied->c, nullptr);
  EXPECT_EQ(tied->c->output, tied->c->token_embd);
  auto untied = load();
  ASSERT_NE(untied->c, nullptr);
  EXPECT_NE(untied->c->output, untied->c->token_embd);
}

TEST(Orpheus, KeysTokenizerSpeakerAndSeed) {
  struct Case {
    const char* what;
    ModelEdit edit;
    qt::GgufParams params;
    std::function<bool(const orpheus_context*)> holds;
  };
  // Stored types are converted where possible: the i16 value -2 is sign-extended and becomes
  // 0xfffffffe as u32. A string in place of a float leaves 1e-5, and integers in place of names
  // leave no speakers. For a repeated token the later index wins, so "a" maps to 1. Speaker 0 is
  // preselected with the fixed variant but not with "multi".
  const Case cases[] = {
      {"as written",
       {},
       {},
       [](auto* c) {
         return c->hp.d_model == 32 && c->hp.custom_token_offset == 10 && c->hp.audio_end_token == 128257 &&
                c->vocab.size() == 8 && c->merge_rank.at("t 1") == 1 && c->speaker_index == -1;
       }},
      {"rope_theta as f64",
       put_key("orpheus.talker.rope_theta", 3.0),
       {},
       [](auto* c) { return c->hp.rope_theta == 3.0f; }},
      {"eps as a string",
       put_key("orpheus.talker.rms_norm_eps", std::string("1")),
       {},
       [](auto* c) { return c->hp.rms_norm_eps == 1e-5f; }},
      {"a token id as i16",
       put_key("orpheus.audio_start_token", int16_t{-2}),
       {},
       [](auto* c) { return c->hp.audio_start_token == 0xfffffffeu; }},
      {"speakers with the fixed variant",
       {},
       {{"speakers", "2"}},
       [](auto* c) { return c->spk_names.size() == 2 && c->speaker_index == 0; }},
      {"speakers with another variant",
       put_key("orpheus.tts_model_type", std::string("multi")),
       {{"speakers", "2"}},
       [](auto* c) { return c->speaker_index == -1 && c->hp.tts_model_type == "multi"; }},
      {"speaker names as integers",
       put_key("orpheus.spk_names", std::vector<int32_t>{1}),
       {},
       [](auto* c) { return c->spk_names.empty() && c->speaker_index == -1; }},
      {"a repeated token",
       put_key("tokenizer.ggml.tokens", std::vector<std::string>{"a", "a"}),
       {},
       [](auto* c) { return c->token_to_id.size() == 1 && c->token_to_id.at("a") == 1; }},
  };
  for (const Case& k : cases) {
    auto l = load(k.edit, k.params);
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_TRUE(k.holds(l->c)) << k.what;
  }
  auto l = load({}, {{"speakers", "3"}});
  // The two summary lines are matched together, so a change to their wording, order or spacing
  // fails here.
  EXPECT_NE(l->err.find("orpheus: variant=fixed_speaker  talker=2L d=32 h=2/1 hd=16 ff=48 vocab=64\n"
                        "orpheus: rope_theta=10000  custom_token_offset=10 count=48  speakers=3\n"),
            std::string::npos)
      << l->err;
  // Default parameters give this fixed seed; the 11 set below must replace it.
  EXPECT_EQ(l->c->seed, 0xdeadbeefcafebabeull);
  orpheus_context_params p = orpheus_context_default_params();
  p.seed = 11;
  // At verbosity 0 a successful load writes nothing, which the check for an empty log relies on.
  p.verbosity = 0;
  auto seeded = load({}, {}, p);
  ASSERT_NE(seeded->c, nullptr);
  EXPECT_EQ(seeded->c->seed, 11u);
  EXPECT_TRUE(seeded->err.empty()) << seeded->err;
}

TEST(Orpheus, OffloadSwitchAndThreads) {
  // without a GPU the switch changes nothing, whatever it says
  for (const char* v : {"0", "", "1", "-3", "28"}) {
    // The variable has to be set while the model loads, so env is held for the whole iteration.
    auto env = scoped_env("SONUS_N_GPU_LAYERS", v);
    orpheus_context_params p = orpheus_context_default_params();
    p.use_gpu = true;
    auto l = load({}, {}, p);
    ASSERT_NE(l->c, nullptr) << v << "\n" << l->err;
    EXPECT_FALSE(l->c->split);
    EXPECT_EQ(l->err.find("layer offload"), std::string::npos) << v;
    // No second weights buffer in host memory may appear when the layers are not split.
    EXPECT_EQ(l->c->rt.weights.buffer_cpu, nullptr);
  }
  auto l = load();
  ASSERT_NE(l->c, nullptr);
  // A count of 0 is raised to 1, and the context and its runtime must agree on the number.
  orpheus_set_n_threads(l->c, 0);
  EXPECT_EQ(l->c->n_threads, 1);
  EXPECT_EQ(l->c->rt.n_threads, 1);
  orpheus_set_n_threads(l->c, 6);
  EXPECT_EQ(l->c->rt.n_threads, 6);
  // Both calls must accept a null context and return.
  orpheus_set_n_threads(nullptr, 2);
  orpheus_free(nullptr);
}

}  // namespace
