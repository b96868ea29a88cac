// t5 loading on small synthetic models: the tensors under their first or second names,
// removed or reshaped, the tied head, the relative bias tables in layer 0, layer counts past
// the file, keys and lists stored with other types, the unknown token and the session.

#include "engine/families/t5/t5.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/t5/t5_impl.h"
#include "testing/t5_model.h"

namespace {

using namespace model_fixture;

// The tests name this layout only by the string "t5" passed to write_edited, so this pointer is
// the file's one direct reference to t5_model. The attribute keeps the otherwise unread pointer in
// the object file, and with it the linker's need for the code that defines the function.
[[gnu::used]] auto* const keep_layout = &qt::t5_model;

using Loaded = LoadedContext<t5_context>;

// Writes the synthetic model that params describe, after edit has changed it, and loads it with
// standard error captured into err. The default verbosity of 0 leaves the summary line out, so a
// test can compare the whole of err with a refusal or with nothing.
std::unique_ptr<Loaded> load(const qt::GgufParams& params = {}, const ModelEdit& edit = {}, int verbosity = 0) {
  m2m100_context_params p = m2m100_context_default_params();
  p.verbosity = verbosity;
  return load_capturing(t5_init_from_file, t5_free, write_edited("t5", "t5", params, edit), p);
}

// Every pointer the load bound, in the context's order.
std::vector<const ggml_tensor*> bound(const t5_context* c) {
  // The head comes along even when it is null, as it is for a tied model, so a caller that wants
  // no null pointers must load an untied one.
  std::vector<const ggml_tensor*> out = {c->embed,          c->head,         c->enc_final_norm,
                                         c->dec_final_norm, c->enc_rel_bias, c->dec_rel_bias};
  for (const t5_enc_layer& l : c->enc)
    out.insert(out.end(),
               {l.attn_q, l.attn_k, l.attn_v, l.attn_o, l.attn_norm, l.ffn_gate, l.ffn_up, l.ffn_down, l.ffn_norm});
  for (const t5_dec_layer& l : c->dec)
    out.insert(out.end(), {l.attn_q, l.attn_k, l.attn_v, l.attn_o, l.attn_norm, l.cross_q, l.cross_k, l.cross_v,
                           l.cross_o, l.cross_norm, l.ffn_gate, l.ffn_up, l.ffn_down, l.ffn_norm});
  return out;
}

// Each pointer must be bound under both sets of names, without a line on standard error.
TEST(T5, BothNamingsBindEveryTensor) {
  for (const char* names : {"first", "second"}) {
    auto l = load({{"names", names}});
    ASSERT_NE(l->c, nullptr) << names << "\n" << l->err;
    EXPECT_EQ(l->err, "") << names;
    const auto all = bound(l->c);
    // 6 stack-wide pointers, 2 encoder layers of 9 and 2 decoder layers of 14 make 52, the tensor
    // count that the refusal of 70000 layers quotes further down.
    EXPECT_EQ(all.size(), 6u + 2 * 9 + 2 * 14);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_NE(all[i], nullptr) << names << " pointer " << i;
    // With no pointer null, equal counts show that the loaded file has no more tensors than the
    // context has places for.
    EXPECT_EQ(l->c->rt.weights.tensors.size(), all.size()) << names;
  }
  // the first layer's table stands in for a missing stack-wide one; a later layer's never does
  auto l = load({}, [](qt::GgufModel& m) {
    // The table is renamed and not dropped: it is still in the file, under layer 1, so a null
    // pointer shows that the lookup stops at layer 0.
    for (auto& t : m.tensors)
      if (t.name == "enc.rel_bias.weight") t.name = "enc.blk.1.attn_rel_b.weight";
  });
  ASSERT_NE(l->c, nullptr);
  EXPECT_EQ(l->c->enc_rel_bias, nullptr);
  EXPECT_NE(l->c->dec_rel_bias, nullptr);
}

// Separates the tensors a load needs (token table, head unless tied, encoder final norm) from
// those it may leave null. The error text is compared in full, so an empty string also asserts
// that an optional tensor goes missing without a line.
TEST(T5, TensorsRemovedOrReshaped) {
  struct Case {
    const char* what;
    qt::GgufParams params;
    ModelEdit edit;
    bool loads;
    const char* err;  // the whole of standard error
  };
  // The layer count is held against the number of tensors in the file and not against the layers
  // really there: 4 decoder layers pass with tensors for 2, while 70000 exceed 52. The reshaped
  // norm keeps its 16 values as 4 x 4, so the number of values alone would not give it away.
  const Case cases[] = {
      {"no token table under either name",
       {{"names", "second"}},
       drop_tensor("token_embd.weight"),
       false,
       "t5: required tensor 'shared.embed.weight' / 'token_embd.weight' not found\n"},
      {"no head, not tied",
       {},
       drop_tensor("lm_head.weight"),
       false,
       "t5: required tensor 'lm_head.weight' / 'output.weight' not found\n"},
      {"no head, tied by the key alone",
       {{"tied", "1"}},
       put_key("t5.tie_word_embeddings", uint32_t{0}),
       false,
       "t5: required tensor 'lm_head.weight' / 'output.weight' not found\n"},
      {"no head, tied", {{"tied", "1"}}, {}, true, ""},
      {"no encoder final norm",
       {{"names", "second"}},
       drop_tensor("enc.output_norm.weight"),
       false,
       "t5: enc.final_rms / enc.output_norm not found\n"},
      {"no decoder final norm", {}, drop_tensor("dec.final_rms.weight"), true, ""},
      {"a layer's cross-attention", {{"names", "second"}}, drop_tensor("dec.blk.1.cross_attn_v.weight"), true, ""},
      {"a relative bias", {}, drop_tensor("dec.rel_bias.weight"), true, ""},
      {"decoder layers past the file", {}, set_key("t5.decoder.n_layers", 4), true, ""},
      {"a norm of two dimensions",
       {},
       reshape_tensor("enc.blk.1.ffn_rms.weight", {4, 4}),
       false,
       "t5: tensor 'enc.blk.1.ffn_rms.weight' has shape [4, 4, 1, 1], expected [*]\n"},
      {"more layers than tensors",
       {},
       set_key("t5.encoder.n_layers", 70000),
       false,
       "t5: 70000 encoder layers exceed the file's 52 tensors\n"},
  };
  for (const Case& k : cases) {
    auto l = load(k.params, k.edit);
    EXPECT_EQ(l->c != nullptr, k.loads) << k.what << "\n" << l->err;
    EXPECT_EQ(l->err, k.err) << k.what;
  }
  // A null head is a valid state here. Code that needs the output matrix has to look at the tie
  // before it uses the pointer.
  auto tied = load({{"tied", "1"}});
  ASSERT_NE(tied->c, nullptr);
  EXPECT_EQ(tied->c->head, nullptr);
  EXPECT_TRUE(tied->c->hp.tie_word_embeddings);
  // Several optional parts missing at once still give a context; their pointers stay null.
  auto partial = load({}, edits({drop_tensor("dec.final_rms.weight"), drop_tensor("dec.rel_bias.weight"),
                                 set_key("t5.decoder.n_layers", 4)}));
  ASSERT_NE(partial->c, nullptr);
  EXPECT_EQ(partial->c->dec_final_norm, nullptr);
  EXPECT_EQ(partial->c->dec_rel_bias, nullptr);  // layer 0 holds none under the first names
  // The vector takes its size from the key, so layers 2 and 3 exist with null tensors. Layer 1 is
  // the last one the file fills.
  ASSERT_EQ(partial->c->dec.size(), 4u);
  EXPECT_NE(partial->c->dec[1].cross_q, nullptr);
  EXPECT_EQ(partial->c->dec[3].cross_q, nullptr);
}

// Checks how stored keys become settings: an absent key takes its default, while a key of another
// type refuses the whole file, even where the value itself would fit, such as a layer count of 2
// stored as i32.
TEST(T5, KeysListsAndSpecialIds) {
  struct Case {
    const char* what;
    qt::GgufParams params;
    ModelEdit edit;
    const char* refused;  // the line of a refused file; null: it loads
    // Left empty in the refused cases. Calling an empty std::function throws, so the loop must
    // leave such a case before it gets here.
    std::function<bool(const t5_context*)> holds;
  };
  // Takes out the family's own keys only; the tokenizer's lists have another prefix and stay.
  auto no_keys = [](qt::GgufModel& m) {
    std::erase_if(m.keys, [](const qt::GgufKey& k) { return k.name.starts_with("t5."); });
  };
  // An unk of 99 lies past the 8 token texts, so no text is <unk> and the id falls back to 2, here
  // an ordinary piece. In the case without family keys the tie is put back after no_keys has run,
  // since the other order would erase it and the dropped head would then refuse the file.
  const Case cases[] = {
      {"as written",
       {},
       {},
       nullptr,
       [](auto* c) {
         return c->hp.d_model == 16 && c->hp.d_kv == 8 && c->hp.feed_forward_proj == "gated-gelu" && c->eos_id == 1 &&
                c->unk_id == 2 && c->scores.size() == 8 && c->scores[3] == -3.0f && c->vocab.size() == 8;
       }},
      {"<unk> elsewhere", {{"unk", "5"}}, {}, nullptr, [](auto* c) { return c->unk_id == 5; }},
      {"no <unk>", {{"unk", "99"}}, {}, nullptr, [](auto* c) { return c->unk_id == 2 && c->vocab[2] == "▁2"; }},
      {"no scores",
       {},
       drop_key("tokenizer.ggml.scores"),
       nullptr,
       [](auto* c) { return c->scores.empty() && c->vocab.size() == 8; }},
      {"no keys of the family, first names",
       {},
       edits({no_keys, drop_tensor("lm_head.weight"), put_key("t5.tie_word_embeddings", uint32_t{1})}),
       nullptr,
       [](auto* c) {
         // The default of 32 layers passes the bound because the file still has 51 tensors. Layer
         // 2 is the first without any. The width falls back to 1024 although the tensors are 16
         // wide, and the load still succeeds.
         const t5_hparams& h = c->hp;
         return h.encoder_n_layers == 32 && h.decoder_n_layers == 32 && h.d_model == 1024 && h.n_heads == 16 &&
                h.d_kv == 128 && h.vocab_size == 256000 && h.feed_forward_proj == "gated-gelu" && c->eos_id == 2 &&
                c->enc.size() == 32 && c->enc[2].attn_q == nullptr;
       }},
      {"the head tied by any non-zero value",
       {{"tied", "1"}},
       put_key("t5.tie_word_embeddings", uint32_t{7}),
       nullptr,
       [](auto* c) { return c->hp.tie_word_embeddings && c->head == nullptr; }},
      {"a layer count as i32",
       {},
       put_key("t5.encoder.n_layers", int32_t{2}),
       "t5: key 't5.encoder.n_layers' is stored as i32, expected u32\n",
       {}},
      {"epsilon as f64",
       {},
       put_key("t5.layer_norm_epsilon", 1e-6),
       "t5: key 't5.layer_norm_epsilon' is stored as f64, expected f32\n",
       {}},
      {"the projection as a number",
       {},
       put_key("t5.feed_forward_proj", uint32_t{1}),
       "t5: key 't5.feed_forward_proj' is stored as u32, expected str\n",
       {}},
      {"the tie as a bool",
       {},
       put_key("t5.tie_word_embeddings", true),
       "t5: key 't5.tie_word_embeddings' is stored as bool, expected u32\n",
       {}},
      {"scores as integers",
       {},
       put_key("tokenizer.ggml.scores", std::vector<int32_t>{1}),
       "t5: key 'tokenizer.ggml.scores' is stored as array of i32, expected array of f32\n",
       {}},
      {"tokens as floats",
       {},
       put_key("tokenizer.ggml.tokens", std::vector<float>{1.0f}),
       "t5: key 'tokenizer.ggml.tokens' is stored as array of f32, expected array of str\n",
       {}},
  };
  for (const Case& k : cases) {
    auto l = load(k.params, k.edit);
    if (k.refused) {
      EXPECT_EQ(l->c, nullptr) << k.what;
      EXPECT_EQ(l->err, k.refused) << k.what;
      continue;
    }
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_EQ(l->err, "") << k.what;
    EXPECT_TRUE(k.holds(l->c)) << k.what;
  }
  // At verbosity 1 a good load writes exactly this one line.
  auto l = load({}, {}, 1);
  EXPECT_EQ(l->err, "t5: d=16 d_kv=8 enc=2L dec=2L heads=2 ff=32 vocab=32 ff_proj=gated-gelu\n");
  t5_free(nullptr);
}

// Opens the model the way a program does, through the session, and reads the description through
// the session's table of operations.
TEST(T5, SessionOpenFollowsTheVerbosityAndDescribesTheModel) {
  const fs::path path = write_edited("t5", "t5-session", {{"names", "second"}}, {});
  ASSERT_FALSE(path.empty());
  sonus::note_f32_products();  // the process's one line about the products, before the capture
  for (int verbosity : {0, 1}) {
    testing::internal::CaptureStderr();
    sonus_session* s = sonus::open_session(path.c_str(), "t5", 3, verbosity);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << err;
    EXPECT_EQ(err, verbosity ? "t5: d=16 d_kv=8 enc=2L dec=2L heads=2 ff=32 vocab=32 ff_proj=gated-gelu\n" : "");
    // The session was opened as "t5" but reports the backend as "madlad", so the two names are not
    // interchangeable in a comparison.
    EXPECT_STREQ(sonus_session_backend_name(s), "madlad");
    char* text = s->ops->describe(s->ctx);
    ASSERT_NE(text, nullptr);
    // The relative bias is listed under its layer 0 name because the file uses the second naming,
    // and the 3 threads are those given to open_session.
    for (const char* part : {"\"feed_forward_proj\":\"gated-gelu\"", "\"unk_id\":2,\"tied_head\":false,",
                             "{\"name\":\"dec.blk.0.attn_rel_b.weight\"", "\"missing\":[]", "\"threads\":3}"})
      EXPECT_NE(std::strstr(text, part), nullptr) << part << "\n" << text;
    std::free(text);
    sonus_session_close(s);
  }
}

}  // namespace
