// m2m100 loading on small synthetic models: embeddings, norms and layer tensors removed,
// renamed or reshaped, layer counts past the file, keys and lists stored with other types,
// the language table, and the session's open with its summary line.

#include "engine/families/m2m100/m2m100.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/m2m100/m2m100_impl.h"
#include "testing/m2m100_model.h"

namespace {

using namespace model_fixture;

// Runs each case the same way: a synthetic model gets one edit, is written to disk and loaded with
// standard error captured, and the test then checks the resulting context and the exact text of
// the lines. Comparing the whole text, not a part of it, means an extra or reordered line fails a
// case as surely as a missing one. The edits separate three outcomes: a refused load, a load with
// a warning line, and a silent load that leaves null tensors behind. The last test takes the same
// model through a session instead of the family's own functions.
[[gnu::used]] auto* const keep_layout = &qt::m2m100_model;

using Loaded = LoadedContext<m2m100_context>;

// At verbosity 0 the summary line is not written, so the cases can compare standard error with an
// empty string or with nothing but the expected messages.
m2m100_context_params quiet() {
  m2m100_context_params p = m2m100_context_default_params();
  p.verbosity = 0;
  return p;
}

// The edit is applied to a freshly written model on every call, so no case sees the changes of
// another. The result carries the context as c, null when the load was refused, and the captured
// lines as err.
std::unique_ptr<Loaded> load(const ModelEdit& edit = {}, m2m100_context_params p = quiet()) {
  return load_capturing(m2m100_init_from_file, m2m100_free, write_edited("m2m100", "m2m100", {}, edit), p);
}

ModelEdit rename_tensor(const std::string& from, const std::string& to) {
  // Captures by value: the edit runs after rename_tensor has returned, when references to its
  // arguments could already dangle.
  return [=](qt::GgufModel& m) {
    for (auto& t : m.tensors)
      if (t.name == from) t.name = to;
  };
}

// Covers three degrees of need. A missing embedding or position table refuses the file, a missing
// final norm tensor costs a line but still loads, and a missing tensor inside a layer loads
// without a word.
TEST(M2m100, TensorsRemovedRenamedOrReshaped) {
  struct Case {
    const char* what;
    ModelEdit edit;
    bool loads;
    const char* err;  // the whole of standard error
  };
  const char* failed = "m2m100: failed to bind tensors\n";
  // Both misses are named before the closing line, in lookup order: binding goes on after the
  // first missing tensor, so one load reports them all.
  const std::string two = std::string("m2m100: required tensor 'shared.embed.weight' not found\n") +
                          "m2m100: required tensor 'dec.pos_emb' not found\n" + failed;
  const std::string pos = std::string("m2m100: required tensor 'enc.pos_emb' not found\n") + failed;
  // The expected shape [*] means one dimension of any length. The 4 x 4 replacement holds as many
  // values as a norm of 16 would, so it is refused for its shape and not for its size.
  const std::string shape = std::string(
                                "m2m100: tensor 'enc.blk.0.attn_ln.weight' has shape [4, 4, 1, 1], "
                                "expected [*]\n") +
                            failed;
  // The 91 tensors are 2 encoder layers of 16, 2 decoder layers of 26, 3 embeddings and 4 final
  // norm tensors: 32 + 52 + 3 + 4. A layer count of 3 stays below that and loads, while 100000 is
  // refused before the layers are bound.
  const Case cases[] = {
      {"as written", {}, true, ""},
      {"the encoder's position table", drop_tensor("enc.pos_emb"), false, pos.c_str()},
      {"the position table renamed", rename_tensor("enc.pos_emb", "enc.pos_embed"), false, pos.c_str()},
      {"two embeddings", edits({drop_tensor("shared.embed.weight"), drop_tensor("dec.pos_emb")}), false, two.c_str()},
      {"the decoder's final norm bias", drop_tensor("dec.out_ln.bias"), true,
       "m2m100: required tensor 'dec.out_ln.bias' not found\n"},
      {"both encoder final norm tensors", edits({drop_tensor("enc.out_ln.weight"), drop_tensor("enc.out_ln.bias")}),
       true,
       "m2m100: required tensor 'enc.out_ln.weight' not found\nm2m100: required tensor 'enc.out_ln.bias' not found\n"},
      {"a layer's norm bias", drop_tensor("enc.blk.1.ffn_ln.bias"), true, ""},
      {"a norm of two dimensions", reshape_tensor("enc.blk.0.attn_ln.weight", {4, 4}), false, shape.c_str()},
      {"encoder layers past the file", set_key("m2m100.encoder.n_layers", 3), true, ""},
      {"no decoder layers", set_key("m2m100.decoder.n_layers", 0), true, ""},
      {"more layers than tensors", set_key("m2m100.encoder.n_layers", 100000), false,
       "m2m100: 100000 encoder layers exceed the file's 91 tensors\n"},
  };
  for (const Case& k : cases) {
    auto l = load(k.edit);
    EXPECT_EQ(l->c != nullptr, k.loads) << k.what << "\n" << l->err;
    EXPECT_EQ(l->err, k.err) << k.what;
  }
  // Combines the edits that load quietly, to look at what the context holds afterwards.
  auto l = load(edits({drop_tensor("enc.blk.1.ffn_ln.bias"), set_key("m2m100.encoder.n_layers", 3),
                       set_key("m2m100.decoder.n_layers", 0)}));
  ASSERT_NE(l->c, nullptr);
  // The records follow the key and not the tensors present: the file has two encoder layers, yet
  // three records exist.
  ASSERT_EQ(l->c->enc.size(), 3u);
  EXPECT_TRUE(l->c->dec.empty());
  // Only the removed bias is null, and its weight and the rest of the layer stay bound. Layer 2,
  // which the file lacks altogether, has null tensors, so code that walks the layers must expect
  // both forms.
  EXPECT_EQ(l->c->enc[1].ffn_ln.b, nullptr);
  EXPECT_NE(l->c->enc[1].ffn_ln.w, nullptr);
  EXPECT_NE(l->c->enc[1].attn_q.w, nullptr);
  EXPECT_EQ(l->c->enc[2].attn_q.w, nullptr);
  EXPECT_NE(l->c->shared_embed, nullptr);
  EXPECT_NE(l->c->dec_out_ln.b, nullptr);
  // The family has one CPU backend that serves in both roles, so the two pointers must be equal.
  EXPECT_EQ(l->c->rt.main, l->c->rt.cpu);
  EXPECT_NE(l->c->rt.sched, nullptr);
}

// A case either names the one line of a refused file or leaves it null and gives a predicate over
// the loaded context. A key or list of the wrong stored type is refused, not converted, even where
// its value would fit, as with d_model 16 stored as i32.
TEST(M2m100, KeysAndLists) {
  struct Case {
    const char* what;
    ModelEdit edit;
    const char* refused;  // the line of a refused file; null: it loads
    std::function<bool(const m2m100_context*)> holds;
  };
  // Removes the family's own keys but leaves the tokenizer's, so the load has to rest on the
  // defaults of the settings record.
  auto no_keys = [](qt::GgufModel& m) {
    std::erase_if(m.keys, [](const qt::GgufKey& k) { return k.name.starts_with("m2m100."); });
  };
  const Case cases[] = {
      {"as written",
       {},
       nullptr,
       [](auto* c) {
         // The token list has 8 entries while vocab_size is 32: the two are independent, and a
         // shorter list is accepted.
         return c->hp.d_model == 16 && c->hp.vocab_size == 32 && c->hp.scale_embedding && c->hp.eos_token_id == 2 &&
                c->vocab.size() == 8 && c->lang_codes == std::vector<std::string>{"en", "de"} &&
                c->lang_to_token.at("de") == 31;
       }},
      {"no keys of the family", no_keys, nullptr,
       [](auto* c) {
         // The defaults win over what the tensors suggest: 12 encoder records are made for a file
         // with 2 layers, and d_model reads 1024 beside much smaller tensors, without a line.
         const m2m100_hparams& h = c->hp;
         return h.encoder_n_layers == 12 && h.decoder_n_layers == 12 && h.d_model == 1024 && h.vocab_size == 128112 &&
                h.eos_token_id == 2 && h.decoder_start_token_id == 2 && c->lang_codes.empty() && c->enc.size() == 12;
       }},
      {"a repeated language code",
       edits({put_key("m2m100.lang_codes", std::vector<std::string>{"en", "de", "en"}),
              put_key("m2m100.lang_token_ids", std::vector<int32_t>{10, 20, 30})}),
       nullptr,
       [](auto* c) {
         // The list keeps all three codes, but the map keeps the last id of a repeated one: en is
         // stored with 10 and then 30, so 30 remains.
         return c->lang_codes.size() == 3 && c->lang_to_token.size() == 2 && c->lang_to_token.at("en") == 30 &&
                c->lang_to_token.at("de") == 20;
       }},
      {"more ids than codes", put_key("m2m100.lang_token_ids", std::vector<int32_t>{7, 8, 9}), nullptr,
       [](auto* c) { return c->lang_to_token.at("en") == 7 && c->lang_to_token.at("de") == 8; }},
      {"codes without ids", drop_key("m2m100.lang_token_ids"), nullptr,
       [](auto* c) { return c->lang_codes.empty() && c->lang_to_token.empty(); }},
      {"scale_embedding 0", set_key("m2m100.scale_embedding", 0), nullptr,
       [](auto* c) { return !c->hp.scale_embedding; }},
      {"scale_embedding 5", set_key("m2m100.scale_embedding", 5), nullptr,
       [](auto* c) { return c->hp.scale_embedding; }},
      {"a repeated token", put_key("tokenizer.ggml.tokens", std::vector<std::string>{"a", "b", "a"}), nullptr,
       [](auto* c) { return c->vocab.size() == 3 && c->token_to_id.size() == 2 && c->token_to_id.at("a") == 2; }},
      {"a key as i32",
       put_key("m2m100.d_model", int32_t{16}),
       "m2m100: key 'm2m100.d_model' is stored as i32, expected u32\n",
       {}},
      {"a key as u64",
       put_key("m2m100.encoder.n_layers", uint64_t{2}),
       "m2m100: key 'm2m100.encoder.n_layers' is stored as u64, expected u32\n",
       {}},
      {"tokens as integers",
       put_key("tokenizer.ggml.tokens", std::vector<int32_t>{1, 2}),
       "m2m100: key 'tokenizer.ggml.tokens' is stored as array of i32, expected array of str\n",
       {}},
      {"codes as one string",
       put_key("m2m100.lang_codes", std::string("en")),
       "m2m100: key 'm2m100.lang_codes' is stored as str, expected array of str\n",
       {}},
      {"ids as floats",
       put_key("m2m100.lang_token_ids", std::vector<float>{1.0f, 2.0f}),
       "m2m100: key 'm2m100.lang_token_ids' is stored as array of f32, expected array of i32\n",
       {}},
      {"fewer ids than codes",
       put_key("m2m100.lang_token_ids", std::vector<int32_t>{7}),
       "m2m100: 'm2m100.lang_token_ids' holds 1 ids for 2 language codes\n",
       {}},
  };
  for (const Case& k : cases) {
    auto l = load(k.edit);
    if (k.refused) {
      EXPECT_EQ(l->c, nullptr) << k.what;
      EXPECT_EQ(l->err, k.refused) << k.what;
      // Refused cases leave holds empty, and calling an empty std::function throws, so the loop
      // must move on here.
      continue;
    }
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_EQ(l->err, "") << k.what;
    EXPECT_TRUE(k.holds(l->c)) << k.what;
  }
  // the summary counts the codes the table holds
  auto l = load(drop_key("m2m100.lang_token_ids"), m2m100_context_default_params());
  // The model still stores two codes, but without ids none enters the table, hence langs=0.
  EXPECT_EQ(l->err, "m2m100: d=16 enc=2L dec=2L heads=2 ffn=32 vocab=32 langs=0\n");
  m2m100_free(nullptr);
}

TEST(M2m100, SessionOpenWritesTheSummaryAndDescribesTheModel) {
  const fs::path path = write_edited("m2m100", "m2m100-session", {}, {});
  ASSERT_FALSE(path.empty());
  sonus::note_f32_products();  // the process's one line about the products, before the capture
  testing::internal::CaptureStderr();
  sonus_session* s = sonus::open_session(path.c_str(), "translate", 2, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr) << err;
  // The session passes its own settings on, and the summary shows both languages because this file
  // has its ids.
  EXPECT_EQ(err, "m2m100: d=16 enc=2L dec=2L heads=2 ffn=32 vocab=32 langs=2\n");
  EXPECT_STREQ(sonus_session_backend_name(s), "m2m100");
  char* text = s->ops->describe(s->ctx);
  ASSERT_NE(text, nullptr);
  // Looks for fragments, so other fields may be added between them. The languages come out as de
  // before en although the file lists en first, because the std::map is walked in key order.
  for (const char* part :
       {"\"vocab_size\":32,", "\"scale_embedding\":true,", "\"lang_to_token\":{\"de\":31,\"en\":30}",
        "\"encoder_layers\":2,\"decoder_layers\":2,\"tensors\":91,", "\"missing\":[]", "\"threads\":2}"})
    EXPECT_NE(std::strstr(text, part), nullptr) << part << "\n" << text;
  // The text is a malloc'd copy that belongs to the caller, so it is released with free and apart
  // from the session.
  std::free(text);
  sonus_session_close(s);

  // a missing position table fails the open
  const fs::path broken = write_edited("m2m100", "m2m100-broken", {}, drop_tensor("enc.pos_emb"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(sonus::open_session(broken.c_str(), "m2m100", 2, 0), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("m2m100: required tensor 'enc.pos_emb' not found\n"),
            std::string::npos);
}

}  // namespace
