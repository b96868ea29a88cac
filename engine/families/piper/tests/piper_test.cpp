// piper loading on small synthetic models: the phoneme-table reader over a table of texts,
// keys and kernel lists as a downloaded file may store them, counts the loader refuses, the
// tensors that may and may not be missing, the effective settings, and the session's open.

#include "engine/families/piper/piper.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/piper/piper_impl.h"
#include "testing/piper_model.h"

namespace {

using namespace model_fixture;

// Writes a small model file per case, opens it with piper_init_from_file while stderr is captured,
// and compares the resulting context or the exact log text with what the case expects. model()
// applies the case's edit and load() opens the result, so a test holds just a table of edits and
// expectations. The phoneme-map cases skip the file and call the parser directly. The last test
// goes through the session layer instead, to see that it passes on threads, verbosity and load
// errors.
[[gnu::used]] auto* const keep_layout = &qt::piper_model;

using Loaded = LoadedContext<piper_context>;
using Table = std::vector<piper_phoneme>;

// Verbosity 0 keeps the load summary out of the captured text, so a case can compare the whole of
// err with the error lines alone.
piper_context_params quiet() {
  piper_context_params p = piper_context_default_params();
  p.verbosity = 0;
  return p;
}

fs::path model(const ModelEdit& edit = {}, const qt::GgufParams& params = {}) {
  return write_edited("piper", "piper", params, edit);
}

// A refused load still gives a Loaded object, with c null and the log text in err; callers must
// check c before they read through it.
std::unique_ptr<Loaded> load(const fs::path& path, piper_context_params p = quiet()) {
  return load_capturing(piper_init_from_file, piper_free, path, p);
}

TEST(Piper, PhonemeMapReader) {
  struct Case {
    const char* text;
    bool ok;
    Table entries;
  };
  // The reader forgives a text that stops early but not a wrong token. An array cut off after "2"
  // keeps {1, 2}, while a key with no array is refused. A minus starts a new number, so [1-2]
  // reads as 1 and -2, and a lone minus reads as 0. Line breaks may stand between entries but not
  // inside an array. A repeated key gives two entries in order, and ids outside the int32 range
  // are refused. In keys, \n becomes a line break, while \t just loses its backslash.
  const Case cases[] = {
      {R"({"a":[14],"b":[15,16]})", true, {{"a", {14}}, {"b", {15, 16}}}},
      {R"({"a":[14],)", true, {{"a", {14}}}},
      {R"("a":[14]})", false, {}},
      {R"({"a)", false, {}},
      {R"({"a":5})", false, {}},
      {"", false, {}},
      {"{}", true, {}},
      {"{", true, {}},
      {R"({"a":[]})", true, {{"a", {}}}},
      {R"({"a":[-3, 0]})", true, {{"a", {-3, 0}}}},
      {R"({"q\"x":[1]})", true, {{"q\"x", {1}}}},
      {R"({"\\":[1], "\n":[2], "\t":[3]})", true, {{"\\", {1}}, {"\n", {2}}, {"t", {3}}}},
      {R"(text before {"a":[1]} and after)", true, {{"a", {1}}}},
      {R"({"a":[1,2)", true, {{"a", {1, 2}}}},
      {R"({"a":[-)", true, {{"a", {0}}}},
      {R"({"a":[1-2]})", true, {{"a", {1, -2}}}},
      {R"({"a":[1], "a":[2]})", true, {{"a", {1}}, {"a", {2}}}},
      {R"({"a" : : [1]})", true, {{"a", {1}}}},
      {"{\n\t\"ɑ\": [15],\r\n\"ʃ\": [7]\n}", true, {{"ɑ", {15}}, {"ʃ", {7}}}},
      {R"({"a":[2147483647, -2147483648]})", true, {{"a", {2147483647, -2147483647 - 1}}}},
      {R"({"a":[2147483648]})", false, {}},
      {R"({"a":[-2147483649]})", false, {}},
      {R"({"a":[99999999999999999999999]})", false, {}},
      {"{\"a\":[1\n,2]}", false, {}},
      {"{\"a\":[1\t]}", false, {}},
      {R"({"a":[1.5]})", false, {}},
      {R"({"a":["1"]})", false, {}},
      {R"({"a":[1]x})", false, {}},
      {R"({"a")", false, {}},
      {R"({"a":x})", false, {}},
      {R"({"a\)", false, {}},
      {R"({a:[1]})", false, {}},
  };
  for (const Case& k : cases) {
    // The table starts with an entry of its own, so a parser that appended to its output instead
    // of replacing it would fail the comparison.
    Table got = {{"stale", {9}}};
    EXPECT_EQ(piper_parse_phoneme_id_map(k.text, got), k.ok) << k.text;
    // After a refusal the content of the table is left unspecified; only the return value counts.
    if (k.ok) {
      EXPECT_EQ(got, k.entries) << k.text;
    }
  }
}

TEST(Piper, KeysListsAndSettings) {
  struct Case {
    const char* what;
    ModelEdit edit;
    piper_context_params params;
    std::function<bool(const piper_context*)> holds;
  };
  // Zero is a real setting here, not a sign for "unset": a noise_scale of 0 must replace the 0.5
  // that the first case sees with quiet().
  piper_context_params zero = quiet();
  zero.noise_scale = 0.0f;
  zero.length_scale = 2.0f;
  zero.speaker_id = 3;
  // Number keys may be stored in another numeric type: a u8 count and an f64 float are converted.
  // A value of the wrong kind counts as absent instead, so a string ends the kernel list and a
  // numeric phoneme map leaves the table empty without stopping the load.
  const Case cases[] = {
      {"as written",
       {},
       quiet(),
       [](auto* c) {
         // There is one residual block per stage and kernel: two stages with kernels 3 and 7 give
         // 4.
         return c->hp.hidden_channels == 8 && c->hp.sample_rate == 16000 && c->voice == "de" &&
                c->phoneme_table.size() == 4 && c->phoneme_table[3] == piper_phoneme{"ɑ", {15, 16}} &&
                c->upsample_rates == std::vector<int32_t>{4, 4} && c->upsample_kernels == std::vector<int32_t>{8, 8} &&
                c->resblock_kernels == std::vector<int32_t>{3, 7} && c->resblocks.size() == 4 &&
                c->noise_scale == 0.5f && c->length_scale == 1.0f && c->noise_w == 0.8f && c->speaker_id == 0;
       }},
      {"settings of 0 and above win",
       {},
       zero,
       [](auto* c) { return c->noise_scale == 0.0f && c->length_scale == 2.0f && c->speaker_id == 3; }},
      {"kernel 0 first falls back", put_key("piper.resblock_kernel.0", uint32_t{0}), quiet(),
       [](auto* c) {
         // The 0 ends the list before it has an entry, so the default 3, 5, 7 applies, and two
         // stages with three kernels give 6 blocks.
         return c->resblock_kernels == std::vector<int32_t>{3, 5, 7} && c->resblocks.size() == 6;
       }},
      {"a kernel as a string ends the list", put_key("piper.resblock_kernel.1", std::string("7")), quiet(),
       [](auto* c) { return c->resblock_kernels == std::vector<int32_t>{3}; }},
      {"at most ten kernels",
       [](qt::GgufModel& m) {
         // With kernels 0 and 1 already in the file this makes twelve keys; the loader keeps the
         // first ten and does not refuse the file.
         for (int j = 2; j <= 11; ++j) m.keys.push_back({"piper.resblock_kernel." + std::to_string(j), uint32_t{5}});
       },
       quiet(), [](auto* c) { return c->resblock_kernels.size() == 10; }},
      {"a stage without its keys", edits({drop_key("piper.upsample_rate.1"), drop_key("piper.upsample_kernel.1")}),
       quiet(),
       [](auto* c) {
         // The stage count still says two, so stage 1 stays and takes the default rate 8 and
         // kernel 16, while stage 0 keeps its own 4 and 8.
         return c->upsample_rates == std::vector<int32_t>{4, 8} && c->upsample_kernels == std::vector<int32_t>{8, 16};
       }},
      {"a count as u8", put_key("piper.num_speakers", uint8_t{3}), quiet(),
       [](auto* c) { return c->hp.num_speakers == 3; }},
      {"a float as f64", put_key("piper.noise_w", 0.25), quiet(), [](auto* c) { return c->noise_w == 0.25f; }},
      {"the map as a number reads as none", put_key("piper.phoneme_id_map", uint32_t{1}), quiet(),
       [](auto* c) { return c->phoneme_table.empty(); }},
      {"the most duration flows and coupling blocks",
       edits({set_key("piper.n_sdp_flows", 5), set_key("piper.n_flow_blocks", 6)}), quiet(),
       [](auto* c) { return c->dp_flows.size() == 5 && c->flows.size() == 6 && c->flows[5].pre_w == nullptr; }},
  };
  for (const Case& k : cases) {
    auto l = load(model(k.edit), k.params);
    // A fatal check, because holds reads through the context and must not get null.
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_TRUE(k.holds(l->c)) << k.what;
  }

  // a file of no "piper." keys: the defaults, and an empty table
  auto bare = load(model([](qt::GgufModel& m) { m.keys.clear(); }));
  // Only the keys are gone; the fixture's tensors stay. The sizes below therefore come from the
  // defaults, and an absent phoneme map is no error.
  ASSERT_NE(bare->c, nullptr);
  EXPECT_EQ(bare->c->hp.hidden_channels, 192u);
  EXPECT_EQ(bare->c->hp.n_layers_enc, 6u);
  EXPECT_EQ(bare->c->hp.sample_rate, 22050u);
  EXPECT_EQ(bare->c->voice, "en-us");
  EXPECT_TRUE(bare->c->phoneme_table.empty());
  EXPECT_EQ(bare->c->resblock_kernels, (std::vector<int32_t>{3, 5, 7}));
  EXPECT_EQ(bare->c->upsample_rates, (std::vector<int32_t>{8, 8, 8}));
}

TEST(Piper, TensorsAndRefusals) {
  auto missing = [](const std::string& name) { return "piper_tts: missing tensor '" + name + "'\n"; };
  // loads and err are separate because a missing tensor can be logged and still leave a usable
  // context, or be left out without a line.
  struct Case {
    const char* what;
    ModelEdit edit;
    bool loads;
    std::string err;
  };
  const std::string parse = "piper_tts: failed to parse phoneme_id_map\n";
  // Only the embedding and the projection weight are needed to load. Lookups go on after a miss,
  // so err lists the lost tensors in lookup order, not in the order of the edits. Counts over
  // their limit are likewise reported together: 65 encoder layers and 1000 dds layers give two
  // lines.
  const Case cases[] = {
      {"the projection", drop_tensor("enc_p.proj.weight"), false, missing("enc_p.proj.weight")},
      {"the embedding and the projection's bias",
       edits({drop_tensor("enc_p.emb.weight"), drop_tensor("enc_p.proj.bias")}), false,
       missing("enc_p.emb.weight") + missing("enc_p.proj.bias")},
      {"the projection's bias only", drop_tensor("enc_p.proj.bias"), true, missing("enc_p.proj.bias")},
      {"the duration flow's logs", drop_tensor("dp.flows.0.logs"), true, ""},
      {"an upsample bias", drop_tensor("dec.ups.1.bias"), true, missing("dec.ups.1.bias")},
      {"in lookup order",
       edits({drop_tensor("dec.conv_post.weight"), drop_tensor("flow.flows.2.enc.res_skip_layers.1.bias"),
              drop_tensor("dp.flows.5.convs.norms_2.0.beta"), drop_tensor("enc_p.encoder.ffn_layers.0.conv_2.bias"),
              drop_tensor("enc_p.encoder.attn_layers.1.emb_rel_v")}),
       true,
       missing("enc_p.encoder.attn_layers.1.emb_rel_v") + missing("enc_p.encoder.ffn_layers.0.conv_2.bias") +
           missing("dp.flows.5.convs.norms_2.0.beta") + missing("flow.flows.2.enc.res_skip_layers.1.bias") +
           missing("dec.conv_post.weight")},
      {"an empty phoneme table", put_key("piper.phoneme_id_map", std::string("")), false, parse},
      {"a phoneme table of a bare number", put_key("piper.phoneme_id_map", std::string(R"({"a":5})")), false, parse},
      {"six duration flows", set_key("piper.n_sdp_flows", 6), false, "piper_tts: piper.n_sdp_flows=6 is above 5\n"},
      {"seven coupling blocks", set_key("piper.n_flow_blocks", 7), false,
       "piper_tts: piper.n_flow_blocks=7 is above 6\n"},
      {"four billion stages", set_key("piper.n_upsample_stages", 0xffffffffu), false,
       "piper_tts: piper.n_upsample_stages=4294967295 is above 64\n"},
      {"too many layers of two kinds",
       edits({set_key("piper.n_layers_enc", 65), set_key("piper.n_sdp_dds_layers", 1000)}), false,
       "piper_tts: piper.n_layers_enc=65 is above 64\npiper_tts: piper.n_sdp_dds_layers=1000 is above 64\n"},
  };
  for (const Case& k : cases) {
    auto l = load(model(k.edit));
    EXPECT_EQ(l->c != nullptr, k.loads) << k.what << "\n" << l->err;
    EXPECT_EQ(l->err, k.err) << k.what;
  }
  // A missing bias leaves a null second in its pair while the weight in first is still set, so
  // users of ups must test the bias.
  auto l = load(model(drop_tensor("dec.ups.1.bias")));
  ASSERT_NE(l->c, nullptr);
  EXPECT_EQ(l->c->ups[1].second, nullptr);
  EXPECT_NE(l->c->ups[1].first, nullptr);
  // Positions in the context differ from the numbers in tensor names, which skip values; the
  // checks below pin one such pair for each kind of flow.
  EXPECT_EQ(l->c->dp_flows[1].convs.size(), 1u);
  EXPECT_NE(l->c->dp_flows[1].convs[0].norm2_beta, nullptr);  // "dp.flows.5"
  EXPECT_NE(l->c->flows[1].wn[1].res_skip_b, nullptr);        // "flow.flows.2"
  EXPECT_TRUE(l->c->rt.weights.tensors.empty());              // the name map is not kept
  piper_free(nullptr);
}

TEST(Piper, SummaryAndSession) {
  const fs::path path = model();
  // The default parameters are used instead of quiet(), since the summary line is what this part
  // checks.
  piper_context_params p = piper_context_default_params();
  auto l = load(path, p);
  ASSERT_NE(l->c, nullptr);
  EXPECT_EQ(l->err,
            "piper_tts: loaded " + path.string() + " (hidden=8, enc=2 layers, flow=2 blocks, sr=16000, speakers=1)\n");

  // the session's verbosity is 0: no summary (the process's one line about the products
  // comes before the capture)
  sonus::note_f32_products();
  testing::internal::CaptureStderr();
  // The longer name "piper-tts" must reach the same family as "piper" does further down.
  sonus_session* s = sonus::open_session(path.c_str(), "piper-tts", 2, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->backend, "piper");
  EXPECT_EQ(static_cast<piper_context*>(s->ctx)->n_threads, 2);
  // The description is a malloc'd string that the caller releases with std::free.
  char* text = s->ops->describe(s->ctx);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::strstr(text, R"("phonemes":[["^",[1]],["$",[2]],["a",[14]],["ɑ",[15,16]]])"), nullptr) << text;
  std::free(text);
  sonus_session_close(s);

  const fs::path broken = model(drop_tensor("enc_p.proj.weight"));
  testing::internal::CaptureStderr();
  // Verbosity 0 silences the summary but not errors: a failed open gives null and the loader's
  // line still reaches stderr.
  EXPECT_EQ(sonus::open_session(broken.c_str(), "piper", 2, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "piper_tts: missing tensor 'enc_p.proj.weight'\n");
}

}  // namespace
