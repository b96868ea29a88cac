// voxcpm2 loading on small synthetic models: the settings' corrections and the shared CPU
// backend, tensors removed or reshaped, layer counts past the file, the key/value head
// counts the key weights imply, the caches, counts too large for the context, the token
// list or the vocabulary blob, and the blob reader itself.

#include "engine/families/voxcpm2/voxcpm2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/voxcpm2/voxcpm2_impl.h"
#include "testing/voxcpm2_model.h"

namespace {

using namespace model_fixture;

// The attribute keeps this pointer in the object file although no test reads it, so the program
// holds a reference to voxcpm2_model. The tests themselves ask for models by family name, through
// write_edited.
[[gnu::used]] auto* const keep_layout = &qt::voxcpm2_model;

using Loaded = LoadedContext<voxcpm2_context>;

// Default settings apart from the verbosity, so a test that compares logged lines chooses exactly
// how much is logged.
voxcpm2_context_params with_verbosity(int v) {
  voxcpm2_context_params p = voxcpm2_context_default_params();
  p.verbosity = v;
  return p;
}

fs::path model(const qt::GgufParams& params = {}, const ModelEdit& edit = {}) {
  return write_edited("voxcpm2", "voxcpm2", params, edit);
}

// Writes a model, loads it and keeps what the load printed in err. At the default verbosity of 0
// only errors and missing required tensors show up there, which lets a test compare the text as a
// whole.
std::unique_ptr<Loaded> load(const qt::GgufParams& params = {}, const ModelEdit& edit = {}, int verbosity = 0) {
  return load_capturing(voxcpm2_init_from_file, voxcpm2_free, model(params, edit), with_verbosity(verbosity));
}

// Null has two sources here: a module that was looked up and is absent from the file, and a name
// that was never bound. Only the second records a failure, so expecting null for a dropped tensor
// is meaningful.
const ggml_tensor* module(const voxcpm2_context* c, const std::string& name) {
  for (const auto& [n, t] : c->modules)
    if (n == name) return t;
  ADD_FAILURE() << "no module " << name;
  return nullptr;
}

// Returns an edit that swaps the vocabulary blob for the given values. The closure holds its own
// copy of them, so it may run after the caller's vector is gone.
ModelEdit blob(std::vector<float> values, ggml_type type = GGML_TYPE_F32) {
  return [=](qt::GgufModel& m) {
    // An existing blob is removed first, so the file never carries two tensors of one name.
    std::erase_if(m.tensors, [](const qt::GgufTensor& t) { return t.name == "tokenizer.vocab_tensor"; });
    m.tensors.push_back({"tokenizer.vocab_tensor", type, {static_cast<int64_t>(values.size())}, values, 1.0f});
  };
}

TEST(Voxcpm2, SettingsAndTheSharedCpuBackend) {
  voxcpm2_context_params p = with_verbosity(0);
  // Every value set here is out of range except reserved_int_c, which has no correction and must
  // come through as -7.
  p.n_threads = 0;
  p.reserved_int_a = 0;
  p.reserved_float = -1.0f;
  p.reserved_int_b = 0;
  p.reserved_int_c = -7;
  const fs::path path = model();
  auto first = load_capturing(voxcpm2_init_from_file, voxcpm2_free, path, p);
  ASSERT_NE(first->c, nullptr) << first->err;
  const voxcpm2_context_params& s = first->c->params;
  EXPECT_EQ(s.n_threads, 4);
  EXPECT_EQ(s.reserved_int_a, 10);
  EXPECT_EQ(s.reserved_float, 2.0f);
  EXPECT_EQ(s.reserved_int_b, 2000);
  EXPECT_EQ(s.reserved_int_c, -7);
  EXPECT_FALSE(s.use_gpu);
  // Without the GPU the main backend is the shared CPU one itself and not a second instance;
  // voxcpm2_free relies on that comparison.
  EXPECT_EQ(first->c->rt.main, first->c->rt.cpu);
  EXPECT_NE(first->c->galloc, nullptr);
  // The expected size repeats the loader's formula for 4096 graph nodes, so a change to the node
  // count there has to be made here too.
  EXPECT_EQ(first->c->compute_meta.size(), ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false));
  // every context shares the one CPU backend, which outlives them
  ggml_backend_t cpu = first->c->rt.cpu;
  voxcpm2_free(first->c);
  // The context was freed by hand, so the holder's pointer is cleared to leave it nothing to free.
  first->c = nullptr;
  auto second = load();
  ASSERT_NE(second->c, nullptr);
  // The same pointer after a free and a second load shows that freeing a context leaves the shared
  // backend alone.
  EXPECT_EQ(second->c->rt.cpu, cpu);
  EXPECT_STREQ(ggml_backend_name(cpu), "CPU");

  // Null arguments are accepted by both functions: no path gives no context, and freeing null does
  // nothing.
  EXPECT_EQ(voxcpm2_init_from_file(nullptr, p), nullptr);
  voxcpm2_free(nullptr);
  auto loud = load({}, {}, 1);
  // The exact text fixes the order too: the model summary and vocabulary line come from
  // load_model, the backend line only after the allocator exists.
  EXPECT_EQ(loud->err,
            "voxcpm2: loaded — TSLM 2L d=32 n_kv=1, RALM 2L, LocEnc 2L d=32, LocDiT 2L\n"
            "voxcpm2: vocab 64 tokens, audio_start=5\nvoxcpm2: backend = CPU\n");
  EXPECT_EQ(loud->c->audio_start_id, 5);
}

TEST(Voxcpm2, TensorsCountsAndCaches) {
  struct Case {
    const char* what;
    ModelEdit edit;
    bool loads;
    std::string err;  // the whole of standard error; PATH stands for the model's path
  };
  // The nine lines follow the order in which a TSLM or RALM layer is bound, attention before
  // feed-forward, because the whole of the error output is compared.
  std::string ralm_layer_2;
  for (const char* s :
       {"attn_norm", "attn_q", "attn_k", "attn_v", "attn_output", "ffn_norm", "ffn_gate", "ffn_up", "ffn_down"})
    ralm_layer_2 += std::string("voxcpm2: required tensor 'ralm.blk.2.") + s + ".weight' not found in GGUF\n";
  const std::string failed = "voxcpm2: failed to load 'PATH'\n";
  // A missing required tensor is reported yet the model loads, while an excessive count refuses
  // it. The cache figure can be checked by hand: 2 × 2 layers × 1 × 1048576 × 4096 positions × 4
  // bytes is 68719476736, and the RALM adds 2 × 2 × 1 × 16 × 4096 × 4 = 1048576, together
  // 68720525312.
  const Case cases[] = {
      {"as written", {}, true, ""},
      {"an fsq projection", drop_tensor("fsq.in_proj.weight"), true,
       "voxcpm2: required tensor 'fsq.in_proj.weight' not found in GGUF\n"},
      {"the token table", drop_tensor("tslm.token_embd.weight"), true,
       "voxcpm2: required tensor 'tslm.token_embd.weight' not found in GGUF\n"},
      {"the optional tensors",
       edits({drop_tensor("stop.head.weight"), drop_tensor("tslm.rope_long_factors"),
              drop_tensor("vae.dec.layer.8.alpha"), drop_tensor("locdit.output_norm.weight")}),
       true, ""},
      {"RALM layers past the file", set_key("voxcpm2.ralm.n_layers", 3), true, ralm_layer_2},
      {"more layers than tensors", set_key("voxcpm2.locdit.n_layers", 100000), false,
       "voxcpm2: 100000 locdit layers exceed the file's 118 tensors\n" + failed},
      {"a vocabulary too large", set_key("tokenizer.n_vocab", 2000000), false,
       "voxcpm2: tokenizer.n_vocab 2000000 is above the limit of 1048576\n" + failed},
      {"caches too large", set_key("voxcpm2.tslm.head_dim", 1u << 20), false,
       "voxcpm2: key/value caches of 68720525312 bytes (TSLM 2L × 1 × 1048576, RALM 2L × 1 × 16) exceed the limit of "
       "1073741824\n" +
           failed},
  };
  for (const Case& k : cases) {
    const fs::path path = model({}, k.edit);
    auto l = load_capturing(voxcpm2_init_from_file, voxcpm2_free, path, with_verbosity(0));
    EXPECT_EQ(l->c != nullptr, k.loads) << k.what << "\n" << l->err;
    std::string err = k.err;
    // The model's path is known only at run time, so the placeholder is filled in just before the
    // comparison.
    if (auto at = err.find("PATH"); at != std::string::npos) err.replace(at, 4, path.string());
    EXPECT_EQ(l->err, err) << k.what;
  }
  // One model combines a lost module, a lost tensor inside a layer and a layer the file does not
  // have, to show that each gap leaves only its own slots null.
  auto l = load({}, edits({drop_tensor("fsq.in_proj.weight"), drop_tensor("ralm.blk.1.ffn_up.weight"),
                           set_key("voxcpm2.ralm.n_layers", 3)}));
  ASSERT_NE(l->c, nullptr);
  EXPECT_EQ(module(l->c, "fsq.in_proj.weight"), nullptr);
  EXPECT_NE(module(l->c, "fsq.in_proj.bias"), nullptr);
  // This is the last row of the module table, so finding it shows that binding carried on to the
  // end after the earlier gap.
  EXPECT_NE(module(l->c, "vae.dec.sr_cond.2.bias_embed"), nullptr);
  ASSERT_EQ(l->c->ralm.size(), 3u);
  // Slot 7 of an attention-first layer is ffn_up, the dropped tensor; slot 8, ffn_down, must still
  // be in its own place and not moved up.
  EXPECT_EQ(l->c->ralm[1][7], nullptr);
  EXPECT_NE(l->c->ralm[1][8], nullptr);
  EXPECT_EQ(l->c->ralm[2][0], nullptr);
  // the LocEnc and LocDiT layers keep their norms first
  EXPECT_STREQ(l->c->locenc[1][1]->name, "locenc.blk.1.ffn_norm.weight");
  // The same slot number means different tensors in the two layouts: slot 1 is ffn_norm in the
  // LocEnc but attn_q in the TSLM.
  EXPECT_STREQ(l->c->tslm[1][1]->name, "tslm.blk.1.attn_q.weight");
  // caches after the head inference, zero-filled and empty
  const voxcpm2_kv_cache& kv = l->c->ralm_cache;
  EXPECT_EQ(kv.n_layers, 3u);
  EXPECT_EQ(kv.n_kv_heads, 1u);
  EXPECT_EQ(kv.capacity, 4096u);
  EXPECT_EQ(kv.length, 0u);
  ASSERT_EQ(kv.k.size(), 3u);
  // Each layer holds 1 head × 16 × 4096 positions = 65536 floats, so index 65535 is the last.
  // Layer 2 has a full cache even though its tensors are missing, because the layer count alone
  // decides.
  EXPECT_EQ(kv.k[2].get()[16 * 4096 - 1], 0.0f);
  EXPECT_EQ(l->c->tslm_cache.n_layers, 2u);
}

// Checks when the key weight overrules the file's head count and when the file's count stands.
TEST(Voxcpm2, KeyValueHeadsFromTheKeyWeights) {
  struct Case {
    const char* what;
    ModelEdit edit;
    uint32_t ralm, locenc, locdit;
    const char* err;  // at verbosity 1, before the summary
  };
  // The count is the weight's second dimension divided by the head size, so 512 / 128 gives 4 and
  // replaces the 2. The key's value stays when that quotient is 0, when the weight is missing or
  // when the head size is 0.
  const Case cases[] = {
      {"as written", {}, 1, 1, 1, ""},
      {"four RALM heads of 128",
       edits({set_key("voxcpm2.ralm.head_dim", 128), set_key("voxcpm2.ralm.n_kv_heads", 2),
              reshape_tensor("ralm.blk.0.attn_k.weight", {32, 512})}),
       4, 1, 1, "voxcpm2: ralm n_kv inferred from K weight: 4 (was 2)\n"},
      {"a key weight narrower than a head", set_key("voxcpm2.locenc.head_dim", 64), 1, 1, 1, ""},
      {"a head count the weights contradict", set_key("voxcpm2.locdit.n_kv_heads", 3), 1, 1, 1,
       "voxcpm2: locdit n_kv inferred from K weight: 1 (was 3)\n"},
      {"no key weight", edits({set_key("voxcpm2.ralm.n_kv_heads", 3), drop_tensor("ralm.blk.0.attn_k.weight")}), 3, 1,
       1, "voxcpm2: required tensor 'ralm.blk.0.attn_k.weight' not found in GGUF\n"},
      {"a head size of 0", edits({set_key("voxcpm2.locenc.head_dim", 0), set_key("voxcpm2.locenc.n_kv_heads", 5)}), 1,
       5, 1, ""},
  };
  for (const Case& k : cases) {
    // Verbosity 1 is needed because the inference line is logged only above 0.
    auto l = load({}, k.edit, 1);
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_EQ(l->c->hp.ralm_n_kv_heads, k.ralm) << k.what;
    EXPECT_EQ(l->c->hp.locenc_n_kv_heads, k.locenc) << k.what;
    EXPECT_EQ(l->c->hp.locdit_n_kv_heads, k.locdit) << k.what;
    // The cache must agree with the corrected count, which holds only if the caches are made after
    // the inference.
    EXPECT_EQ(l->c->ralm_cache.n_kv_heads, k.ralm) << k.what;
    EXPECT_EQ(l->err.substr(0, l->err.find("voxcpm2: loaded")), k.err) << k.what;
  }
  auto l = load({}, edits({set_key("voxcpm2.ralm.head_dim", 128), set_key("voxcpm2.ralm.n_kv_heads", 2),
                           reshape_tensor("ralm.blk.0.attn_k.weight", {32, 512})}));
  ASSERT_NE(l->c, nullptr);
  EXPECT_EQ(l->c->ralm_cache.head_dim, 128u);
  EXPECT_EQ(l->c->tslm_cache.n_kv_heads, 1u);  // the TSLM keeps its key
}

// Covers which source the vocabulary comes from, how n_vocab pads or limits it, and which entries
// get an id.
TEST(Voxcpm2, TokenListOrVocabularyBlob) {
  struct Case {
    const char* what;
    qt::GgufParams params;
    ModelEdit edit;
    std::vector<std::string> first;  // the vocabulary's first entries
    // size counts the padding up to n_vocab, mapped only the distinct tokens that were read. A
    // blob of three records with n_vocab 64 therefore gives 64 and 3.
    size_t size, mapped;
    const char* err;  // at verbosity 1, before the summary
  };
  const std::vector<float> cut = qt::voxcpm2_blob({"ab", "cd"});
  std::vector<float> overlong = cut;
  // The added record announces 5 bytes but only 2 follow, so reading must stop after the two good
  // ones.
  overlong.insert(overlong.end(), {5, 0, 'x', 'y'});
  // An empty list in first means that nothing is compared beyond the size. Without the n_vocab key
  // the default of 100000 pads the table.
  const Case cases[] = {
      {"the token list", {}, {}, {"t0", "t1"}, 64, 8, ""},
      {"the list wins over a blob", {{"blob", "3"}}, {}, {"t0", "t1"}, 64, 8, ""},
      {"a blob of three records",
       {{"tokens", "0"}, {"blob", "3"}},
       {},
       {"b0", "b1", "b2", ""},
       64,
       3,
       "voxcpm2: loaded 3 tokens from vocab blob\n"},
      {"a last record past the blob's end",
       {{"tokens", "0"}},
       blob(overlong),
       {"ab", "cd", ""},
       64,
       2,
       "voxcpm2: loaded 2 tokens from vocab blob\n"},
      {"more records than n_vocab",
       {{"tokens", "0"}, {"blob", "3"}},
       set_key("tokenizer.n_vocab", 2),
       {"b0", "b1"},
       2,
       2,
       "voxcpm2: loaded 2 tokens from vocab blob\n"},
      {"n_vocab 0",
       {{"tokens", "0"}, {"blob", "3"}},
       set_key("tokenizer.n_vocab", 0),
       {},
       0,
       0,
       "voxcpm2: loaded 0 tokens from vocab blob\n"},
      {"a blob of halves", {{"tokens", "0"}}, blob(cut, GGML_TYPE_F16), {""}, 64, 0, ""},
      {"no vocabulary keys at all", {{"tokens", "0"}}, drop_key("tokenizer.n_vocab"), {"", ""}, 100000, 0, ""},
      {"a repeated token",
       {},
       put_key("tokenizer.ggml.tokens", std::vector<std::string>{"a", "b", "a"}),
       {"a", "b", "a", ""},
       64,
       2,
       ""},
  };
  for (const Case& k : cases) {
    auto l = load(k.params, k.edit, 1);
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    const auto& vocab = l->c->vocab;
    // The next check builds an iterator first.size() places in, which is only valid when the
    // vocabulary is at least that long.
    ASSERT_GE(vocab.size(), k.first.size()) << k.what;
    EXPECT_EQ(std::vector<std::string>(vocab.begin(), vocab.begin() + static_cast<long>(k.first.size())), k.first)
        << k.what;
    EXPECT_EQ(vocab.size(), k.size) << k.what;
    EXPECT_EQ(l->c->token_to_id.size(), k.mapped) << k.what;
    // The dash is part of the search text because the blob's line also begins with "voxcpm2:
    // loaded"; without it the cut would fall before the line under test.
    EXPECT_EQ(l->err.substr(0, l->err.find("voxcpm2: loaded —")), k.err) << k.what;
  }
  auto twice = load({}, put_key("tokenizer.ggml.tokens", std::vector<std::string>{"a", "b", "a"}));
  // The later position wins for a repeated token, so "a" maps to 2 and not 0.
  EXPECT_EQ(twice->c->token_to_id.at("a"), 2);
  EXPECT_EQ(twice->c->merge_rank.at("t 1"), 1);
  auto no_list = load({{"tokens", "0"}}, put_key("tokenizer.ggml.merges", std::vector<std::string>{"a b"}));
  EXPECT_TRUE(no_list->c->merge_rank.empty()) << "merges without tokens are not read";
}

TEST(Voxcpm2, VocabBlobReader) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t max;
    std::vector<std::string> tokens;
  };
  // The length is little-endian: 1 + 1 × 256 = 257 bytes, which a reader using just the low byte
  // would take for 1.
  std::vector<uint8_t> long_record = {1, 1};
  long_record.resize(2 + 257, 'z');
  // A record that is not complete is dropped as a whole: length 3 with two bytes left gives no
  // token rather than "ab". A lone trailing byte cannot hold a length and is ignored.
  const Case cases[] = {
      {"nothing", {}, 10, {}},
      {"one byte", {3}, 10, {}},
      {"an empty record", {0, 0}, 10, {""}},
      {"two records", {2, 0, 'a', 'b', 1, 0, 'c'}, 10, {"ab", "c"}},
      {"a record past the end", {3, 0, 'a', 'b'}, 10, {}},
      {"a good record, then one past the end", {1, 0, 'a', 5, 0, 'x'}, 10, {"a"}},
      {"a trailing byte", {1, 0, 'a', 9}, 10, {"a"}},
      {"a length over 255", long_record, 10, {std::string(257, 'z')}},
      {"the record limit", {1, 0, 'a', 1, 0, 'b', 1, 0, 'c'}, 2, {"a", "b"}},
      {"no records wanted", {1, 0, 'a'}, 0, {}},
  };
  for (const Case& k : cases) {
    // a heap copy of exactly the blob's size, so that a read past it is a fault
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[k.bytes.size()]);
    std::copy(k.bytes.begin(), k.bytes.end(), bytes.get());
    EXPECT_EQ(voxcpm2_read_vocab_blob(bytes.get(), k.bytes.size(), k.max), k.tokens) << k.what;
  }
  // Values are cut toward zero and then reduced to their low byte: 65.9 gives 65, -1 gives 255 and
  // 322 gives 322 - 256 = 66. NaN, infinity and 1e30 give 0.
  const float values[] = {65.0f, 65.9f, -1.0f, 322.0f, -0.5f, NAN, INFINITY, 1e30f};
  EXPECT_EQ(voxcpm2_blob_bytes(values, std::size(values)), (std::vector<uint8_t>{65, 65, 255, 66, 0, 0, 0, 0}));
}

// Opens the family through the session layer and not through its own functions, which checks that
// the operations table is wired up.
TEST(Voxcpm2, SessionOpenAndDescription) {
  const fs::path path = model({}, {});
  testing::internal::CaptureStderr();
  // The 3 is the thread count and the 0 the verbosity; both reappear in the settings of the
  // description below.
  sonus_session* s = sonus::open_session(path.c_str(), "voxcpm2_tts", 3, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr) << err;
  // the session's verbosity of 0 silences the family (the device choice writes its own line)
  EXPECT_EQ(err.find("voxcpm2:"), std::string::npos) << err;
  EXPECT_STREQ(sonus_session_backend_name(s), "voxcpm2-tts");
  char* text = s->ops->describe(s->ctx);
  ASSERT_NE(text, nullptr);
  // Fragments are searched for instead of the whole text, so other parts of the description may
  // change without breaking the test. The punctuation inside a fragment still fixes the order of
  // neighbouring keys.
  for (const char* part :
       {"\"tslm.n_layers\":2,", "\"tslm.rope_theta\":10000,", "\"tokenizer.n_vocab\":64,",
        "\"settings\":{\"n_threads\":3,\"verbosity\":0,\"use_gpu\":true,\"flash_attn\":true,\"reserved_int_a\":10,",
        "\"vocabulary\":64,\"token_to_id\":8,\"merges\":2,\"audio_start_id\":5,",
        "\"ralm_cache\":{\"layers\":2,\"kv_heads\":1,\"head_dim\":16,\"capacity\":4096,\"length\":0}", "\"missing\":[]",
        "\"threads\":3}"})
    EXPECT_NE(std::strstr(text, part), nullptr) << part << "\n" << text;
  // The description belongs to the caller and is released with free, separately from the session.
  std::free(text);
  sonus_session_close(s);
}

}  // namespace
