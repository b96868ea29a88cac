// qwen3-tts loading on small synthetic models: tensors removed, retyped or reshaped; keys
// set, missing or stored as another type; the vocabulary's fixed specials; the speaker
// encoder; and what the load prepares for the code predictor (host copies, fused
// projections, the CPU pin with its conversions, the caches and the graph's reservation).

#include "engine/families/qwen3_tts/qwen3_tts.h"

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/qwen3_tts/qwen3_tts_impl.h"
#include "testing/qwen3_tts_model.h"

namespace {

using namespace model_fixture;

// the layout registers itself only when its builder is linked in
[[gnu::used]] auto* const keep_layout = &qt::qwen3_tts_model;

using Loaded = LoadedContext<qwen3_tts_context>;

// The returned holder carries the context in `c`, null when the load is refused, and in `err` what
// the load wrote to stderr, so tests check both after one call. The thread count is fixed at 2
// here, so a test of another count has to call the init function itself.
std::unique_ptr<Loaded> load(const fs::path& path, int verbosity = 1) {
  qwen3_tts_context_params p = qwen3_tts_context_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  return load_capturing(qwen3_tts_init_from_file, qwen3_tts_free, path, p);
}

// The name becomes the file's stem in the temporary directory, as "caches" gives caches.gguf.
// Calls with the same name therefore rewrite one file, so a case must finish loading before the
// next one writes.
fs::path model(const std::string& name, const ModelEdit& edit = {}, const qt::GgufParams& params = {}) {
  return write_edited("qwen3_tts", name, params, edit);
}

// Reads through the backend interface rather than through the data pointer, so it works wherever
// the tensor's buffer lives. The bytes stay in the tensor's own type: a q8_0 tensor gives its
// blocks, not its values.
std::vector<uint8_t> bytes_of(const ggml_tensor* t) {
  std::vector<uint8_t> out(ggml_nbytes(t));
  ggml_backend_tensor_get(t, out.data(), 0, out.size());
  return out;
}

// For f32 tensors only: the size asked for is four bytes per element, which for f16 or a quantised
// type would be more than the tensor holds.
std::vector<float> floats_of(const ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  return out;
}

// The newline after the text is part of the search, so the expected text must reach the end of its
// printed line; a message that goes on with more words does not match. Text in front of it on the
// same line is allowed.
bool has(const std::string& err, const std::string& line) { return err.find(line + "\n") != std::string::npos; }

// Separates tensors the load cannot do without from those whose absence is only reported. A
// missing talker query ends the load, while a missing key norm or projection bias prints a line
// and still gives a context.
TEST(Qwen3Tts, TensorsRemovedRetypedOrReshaped) {
  struct Case {
    const char* what;
    ModelEdit edit;
    bool loads;
    std::vector<const char*> lines;  // each expected on stderr
  };
  const std::string missing = "qwen3_tts: required tensor missing: ";
  const std::string incomplete = "qwen3_tts: talker weights incomplete";
  const std::string reserve = "qwen3_tts: code_pred sched reserve failed";
  // The reshaped keys show how rows are checked: the fixture has one key/value head of 32, so
  // attn_k must have 1 × 32 = 32 rows, and 64 rows are refused when the cache is made. For the
  // code predictor the same mismatch surfaces as a failed graph reservation.
  const Case cases[] = {
      {"talker token table",
       drop_tensor("talker.token_embd.weight"),
       false,
       {"qwen3_tts: required tensor missing: talker.token_embd.weight", "qwen3_tts: talker weights incomplete"}},
      {"talker head", drop_tensor("talker.output.weight"), false, {"qwen3_tts: talker weights incomplete"}},
      {"a bias of the text projection",
       drop_tensor("talker.text_proj.fc1.bias"),
       true,
       {"qwen3_tts: required tensor missing: talker.text_proj.fc1.bias"}},
      {"a layer's query",
       drop_tensor("talker.blk.1.attn_q.weight"),
       false,
       {"qwen3_tts: required tensor missing: talker.blk.1.attn_q.weight", "qwen3_tts: talker weights incomplete"}},
      {"a layer's gate", drop_tensor("talker.blk.0.ffn_gate.weight"), false, {"qwen3_tts: talker weights incomplete"}},
      {"a layer's key norm",
       drop_tensor("talker.blk.1.attn_k_norm.weight"),
       true,
       {"qwen3_tts: required tensor missing: talker.blk.1.attn_k_norm.weight"}},
      {"a talker key of other rows than the cache",
       reshape_tensor("talker.blk.0.attn_k.weight", {64, 64}),
       false,
       {"qwen3_tts: a cache of 1 heads of 32 does not fit attn_k of 64 rows", "qwen3_tts: kv allocation failed"}},
      {"a code-predictor layer tensor",
       drop_tensor("code_pred.blk.1.ffn_up.weight"),
       false,
       {"qwen3_tts: code_pred sched reserve failed"}},
      {"a code-predictor key of other rows",
       reshape_tensor("code_pred.blk.0.attn_k.weight", {64, 64}),
       false,
       {"qwen3_tts: code_pred sched reserve failed"}},
      {"a code-predictor query norm as f16",
       retype_tensor("code_pred.blk.0.attn_q_norm.weight", GGML_TYPE_F16),
       false,
       {"qwen3_tts: code_pred sched reserve failed"}},
      {"a code-predictor head of another width",
       reshape_tensor("code_pred.output.0.weight", {32, 32}),
       false,
       {"qwen3_tts: code_pred sched reserve failed"}},
      {"the code predictor's final norm",
       drop_tensor("code_pred.output_norm.weight"),
       false,
       {"qwen3_tts: code_pred sched reserve failed"}},
      {"the first output head (no graph to reserve)", drop_tensor("code_pred.output.0.weight"), true, {}},
      {"a code-predictor table", drop_tensor("code_pred.token_embd.1.weight"), true, {}},
      {"every code-predictor tensor",
       [](qt::GgufModel& m) {
         // Asking rfind to start at position 0 makes it a prefix test. With the whole group gone
         // there is no first head and so no graph to reserve, which is why this file loads
         // although one lacking a single code-predictor layer tensor does not.
         std::erase_if(m.tensors, [](const qt::GgufTensor& t) { return t.name.rfind("code_pred.", 0) == 0; });
       },
       true,
       {}},
  };
  for (const Case& k : cases) {
    auto l = load(model("tensors", k.edit));
    // The context is only compared with null here, never read, so a wrong result can be recorded
    // and the remaining cases still run.
    EXPECT_EQ(l->c != nullptr, k.loads) << k.what << "\n" << l->err;
    for (const char* line : k.lines) EXPECT_TRUE(has(l->err, line)) << k.what << ": " << line << "\n" << l->err;
    if (k.loads) {
      // the code predictor is bound silently: its misses never print
      EXPECT_EQ(l->err.find(missing + "code_pred"), std::string::npos) << k.what;
    } else {
      // The success line comes at the end of a complete load, so a refused file must not have
      // printed it.
      EXPECT_EQ(l->err.find("qwen3_tts: loaded"), std::string::npos) << k.what;
    }
  }
  // what the loads above leave behind
  auto headless = load(model("headless", drop_tensor("code_pred.output.0.weight")));
  ASSERT_NE(headless->c, nullptr);
  // Without the first output head the load succeeds but skips the reservation, and the staging
  // head that goes with it stays null. Code that uses the head has to look at this state first.
  EXPECT_FALSE(headless->c->cp_reserved);
  EXPECT_EQ(headless->c->cp_head, nullptr);
  auto tableless = load(model("tableless", drop_tensor("code_pred.token_embd.1.weight")));
  ASSERT_NE(tableless->c, nullptr);
  // The host tables keep the index of their code group: a missing table leaves an empty record at
  // 1 instead of moving the next one down, so table 2 still has its own 32 rows.
  ASSERT_EQ(tableless->c->cp_embd_host.size(), 3u);
  EXPECT_TRUE(tableless->c->cp_embd_host[1].data.empty());
  EXPECT_EQ(tableless->c->cp_embd_host[2].rows, 32);
  EXPECT_TRUE(tableless->c->cp_reserved);
}

TEST(Qwen3Tts, KeysSetMissingOrOfAnotherType) {
  struct Case {
    const char* what;
    ModelEdit edit;
    std::function<bool(const qwen3_tts_context*)> holds;
  };
  // A key counts only when stored in exactly the expected type; otherwise the default from the
  // settings struct stays. So 77 as u32 replaces 3072, but 77 as i32 or as the string "77" leaves
  // 3072, and an f64 rope_theta leaves 1000000. Arrays of the wrong element type leave their
  // vectors empty.
  const Case cases[] = {
      {"codec vocabulary as u32", put_key("qwen3tts.talker.vocab_size", uint32_t{77}),
       [](auto* c) { return c->hp.vocab_size == 77; }},
      {"codec vocabulary as i32", put_key("qwen3tts.talker.vocab_size", int32_t{77}),
       [](auto* c) { return c->hp.vocab_size == 3072; }},
      {"codec vocabulary as a string", put_key("qwen3tts.talker.vocab_size", std::string("77")),
       [](auto* c) { return c->hp.vocab_size == 3072; }},
      {"no max_pos", drop_key("qwen3tts.talker.max_pos"), [](auto* c) { return c->hp.max_pos == 32768; }},
      {"max_length as u64", put_key("qwen3tts.code_pred.max_length", uint64_t{9}),
       [](auto* c) { return c->hp.cp_max_length == 20; }},
      {"rope_theta as f32", put_key("qwen3tts.talker.rope_theta", 500.0f),
       [](auto* c) { return c->hp.rope_theta == 500.0f; }},
      {"rope_theta as f64", put_key("qwen3tts.talker.rope_theta", 500.0),
       [](auto* c) { return c->hp.rope_theta == 1000000.0f; }},
      {"rope_interleaved as bool", put_key("qwen3tts.talker.rope_interleaved", false),
       [](auto* c) { return !c->hp.rope_interleaved; }},
      {"rope_interleaved as u8", put_key("qwen3tts.talker.rope_interleaved", uint8_t{0}),
       [](auto* c) { return c->hp.rope_interleaved; }},
      {"model type", put_key("qwen3tts.tts_model_type", std::string("voice_design")),
       [](auto* c) { return c->hp.tts_model_type == "voice_design"; }},
      {"model type as u32", put_key("qwen3tts.tts_model_type", uint32_t{1}),
       [](auto* c) { return c->hp.tts_model_type == "base"; }},
      {"speaker ids", put_key("qwen3tts.spk_token_ids", std::vector<int32_t>{5, 6, 7}),
       [](auto* c) {
         return c->spk_token_ids == std::vector<int32_t>{5, 6, 7};
       }},
      {"speaker ids as floats", put_key("qwen3tts.spk_token_ids", std::vector<float>{5, 6}),
       [](auto* c) { return c->spk_token_ids.empty(); }},
      {"speaker ids as one integer", put_key("qwen3tts.spk_token_ids", int32_t{5}),
       [](auto* c) { return c->spk_token_ids.empty(); }},
      {"speaker names as integers", put_key("qwen3tts.spk_names", std::vector<int32_t>{1}),
       [](auto* c) { return c->spk_names.empty(); }},
      {"rope sections as strings", put_key("qwen3tts.talker.mrope_section", std::vector<std::string>{"8"}),
       [](auto* c) { return c->mrope_section.empty(); }},
      {"tokens as integers", put_key("tokenizer.ggml.tokens", std::vector<int32_t>{1, 2}),
       [](auto* c) { return c->vocab.size() == 151677 && c->token_to_id.size() == 20; }},
  };
  for (const Case& k : cases) {
    auto l = load(model("keys", k.edit), 0);
    // Fatal, unlike the check after it, because the predicate reads through the context pointer.
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_TRUE(k.holds(l->c)) << k.what;
    // a mistyped key is never an error
    EXPECT_EQ(l->err.find("stored as"), std::string::npos) << k.what;
  }
  // threads below 1 give 4; a file that is not there is named
  qwen3_tts_context_params p = qwen3_tts_context_default_params();
  p.n_threads = 0;
  p.verbosity = 0;
  const fs::path path = model("threads");
  // Opened directly, since the helper above would set its own thread count; the context is then
  // this test's to free.
  qwen3_tts_context* c = qwen3_tts_init_from_file(path.c_str(), p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rt.n_threads, 4);
  qwen3_tts_free(c);
  // Freeing null has to be harmless, so callers may free the result of a failed load without a
  // check.
  qwen3_tts_free(nullptr);
  // Capturing starts only now, around the one call whose message matters. Verbosity is still 0 in
  // `p`, so this also shows that a file that cannot be read is reported even when the load is told
  // to be quiet.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qwen3_tts_init_from_file((temp_dir() / "none.gguf").c_str(), p), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("qwen3_tts: failed to read GGUF '"), std::string::npos);
}

TEST(Qwen3Tts, VocabularyKeepsItsFixedSpecials) {
  // no tokens: the specials alone, at their ids
  auto bare = load(model("bare"), 0);
  ASSERT_NE(bare->c, nullptr);
  // The vector is indexed by token id, so it must reach the highest special: 151676 + 1 = 151677
  // slots. The map holds only the 20 special texts, so the two sizes are not expected to agree.
  EXPECT_EQ(bare->c->vocab.size(), 151677u);
  EXPECT_EQ(bare->c->token_to_id.size(), 20u);
  EXPECT_EQ(bare->c->vocab[151672], "<|tts_bos|>");
  EXPECT_EQ(bare->c->token_to_id.at("<|audio_pad|>"), 151676);
  EXPECT_EQ(bare->c->vocab[151657], "");

  // a full vocabulary keeps its size; the texts the specials replace leave the map
  auto full = load(model("full", {}, {{"tokens", "151936"}}), 0);
  ASSERT_NE(full->c, nullptr);
  EXPECT_EQ(full->c->vocab.size(), 151936u);
  // The size is unchanged because each special swaps one text for another: t151643 leaves the map
  // and <|endoftext|> takes its id. An id between the specials, such as 151657, keeps the file's
  // text.
  EXPECT_EQ(full->c->token_to_id.size(), 151936u);
  EXPECT_EQ(full->c->token_to_id.count("t151643"), 0u);
  EXPECT_EQ(full->c->token_to_id.at("t151657"), 151657);
  EXPECT_EQ(full->c->token_to_id.at("<|endoftext|>"), 151643);
  EXPECT_EQ(full->c->merge_rank.at("t 0"), 2);  // a repeated merge keeps its later place
  EXPECT_EQ(full->c->merge_rank.at("t 1"), 1);

  // a text twice maps to its later id; a special's text elsewhere keeps its own id
  auto twice =
      load(model("twice", put_key("tokenizer.ggml.tokens", std::vector<std::string>{"a", "b", "a", "<|im_end|>"})), 0);
  ASSERT_NE(twice->c, nullptr);
  EXPECT_EQ(twice->c->token_to_id.at("a"), 2);
  EXPECT_EQ(twice->c->token_to_id.at("<|im_end|>"), 151645);
  EXPECT_EQ(twice->c->vocab[3], "<|im_end|>");
  // 20 specials plus "a" and "b" make 22. The second "a" only moves the id from 0 to 2, and the
  // file's <|im_end|> at place 3 adds no entry because that text already maps to 151645, though
  // slot 3 of the vector still holds it.
  EXPECT_EQ(twice->c->token_to_id.size(), 22u);

  // through the session's description
  sonus_session* s = sonus::open_session(model("inspect").c_str(), "qwen3tts", 2, 0);
  ASSERT_NE(s, nullptr);
  // The description is handed over as a C string that the caller releases with std::free. Its
  // counts are those of the bare vocabulary tested above, because this model also carries no
  // tokens.
  char* text = s->ops->describe(s->ctx);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::strstr(text, "\"vocabulary\":151677,\"token_to_id\":20,"), nullptr) << text;
  std::free(text);
  sonus_session_close(s);
}

// The load itself succeeds in every case here; only the speaker encoder may be left out. The
// expected lines are matched as fragments, so the start of a message is enough.
TEST(Qwen3Tts, SpeakerEncoder) {
  struct Case {
    const char* what;
    qt::GgufParams params;
    ModelEdit edit;
    bool loaded;
    std::vector<const char*> lines, absent;
  };
  // Binding stops at the first block or layer it cannot complete, and the `absent` texts prove it:
  // with a res2net kernel of block 2 gone, that block's se_block and the later mfa are never
  // looked up, so no line names them. A missing bias is reported but does not stop the binding.
  const Case cases[] = {
      {"custom voice binds nothing", {{"model_type", "custom_voice"}}, {}, false, {}, {"speaker"}},
      {"base without speaker tensors",
       {},
       {},
       false,
       {"qwen3_tts: required tensor missing: speaker.blocks.0.conv.weight",
        "qwen3_tts: required tensor missing: speaker.blocks.0.conv.bias"},
       {"speaker.blocks.1", "speaker encoder loaded"}},
      {"base with all of them",
       {{"speaker", "1"}},
       {},
       true,
       {"qwen3_tts: speaker encoder loaded (ECAPA-TDNN 128→8)"},
       {"required tensor missing"}},
      {"a res2net kernel missing stops the block",
       {{"speaker", "1"}},
       drop_tensor("speaker.blocks.2.res2net_block.blocks.3.conv.weight"),
       false,
       {"qwen3_tts: required tensor missing: speaker.blocks.2.res2net_block.blocks.3.conv.weight"},
       {"speaker.blocks.2.se_block", "speaker.mfa", "speaker encoder loaded"}},
      {"a bias missing only prints",
       {{"speaker", "1"}},
       drop_tensor("speaker.blocks.1.tdnn2.conv.bias"),
       true,
       {"qwen3_tts: required tensor missing: speaker.blocks.1.tdnn2.conv.bias", "qwen3_tts: speaker encoder loaded"},
       {}},
      {"no final layer",
       {{"speaker", "1"}},
       drop_tensor("speaker.fc.weight"),
       false,
       {"qwen3_tts: required tensor missing: speaker.fc.weight"},
       {"speaker encoder loaded"}},
  };
  for (const Case& k : cases) {
    auto l = load(model("voice", k.edit, k.params));
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    EXPECT_EQ(l->c->speaker_loaded, k.loaded) << k.what;
    // The encoder's graph memory exists exactly when the encoder is usable, so a model without one
    // does not carry the buffer.
    EXPECT_EQ(!l->c->speaker_compute_meta.empty(), k.loaded) << k.what;
    for (const char* line : k.lines) EXPECT_NE(l->err.find(line), std::string::npos) << k.what << ": " << line;
    for (const char* text : k.absent) EXPECT_EQ(l->err.find(text), std::string::npos) << k.what << ": " << text;
  }
}

TEST(Qwen3Tts, HostCopiesAndFusedProjections) {
  // One file serves the three loads that follow, so what differs between them comes from the
  // environment variable and not from the model.
  const fs::path path = model("fused");
  {
    auto plain = load(path);
    ASSERT_NE(plain->c, nullptr);
    const qwen3_tts_context* c = plain->c;
    EXPECT_EQ(c->layers[0].attn_qkv, nullptr);  // not asked for
    EXPECT_EQ(plain->err.find("fused QKV"), std::string::npos);
    const qwen3_tts_host_table& h = c->talker_embd_host;
    EXPECT_EQ(h.type, GGML_TYPE_F32);
    EXPECT_EQ(h.rows, 64);
    EXPECT_EQ(h.row_length, 64);
    // A row is 64 f32 values of 4 bytes, hence 256. For a quantised table row_bytes is not
    // row_length times an element size, which is why the record keeps both.
    EXPECT_EQ(h.row_bytes, 256u);
    EXPECT_EQ(h.data, bytes_of(c->token_embd));
    ASSERT_EQ(c->cp_embd_host.size(), 3u);
    EXPECT_EQ(c->cp_embd_host[2].data, bytes_of(c->cp_token_embd[2]));
  }
  {
    // The value "0" counts as off, the same as an absent variable. The guard ends with this block
    // and so takes its setting away before the variable is set to "1" below.
    auto off = scoped_env("QWEN3_TTS_FUSED_QKV", "0");
    auto l = load(path);
    ASSERT_NE(l->c, nullptr);
    EXPECT_EQ(l->c->layers[0].attn_qkv, nullptr);
  }
  // This guard lives to the end of the test, so the mixed and q8_0 models further down are also
  // loaded with fusion asked for.
  auto on = scoped_env("QWEN3_TTS_FUSED_QKV", "1");
  auto l = load(path);
  ASSERT_NE(l->c, nullptr);
  EXPECT_TRUE(has(l->err, "qwen3_tts: fused QKV for 2 talker layers (64+32+32→128, type=f32)")) << l->err;
  for (const qwen3_tts_layer& layer : l->c->layers) {
    ASSERT_NE(layer.attn_qkv, nullptr);
    // The fused tensor holds the query rows first, then key, then value, byte for byte: 64 + 32 +
    // 32 = 128 rows. Whoever splits the product apart relies on this order.
    std::vector<uint8_t> want = bytes_of(layer.attn_q);
    for (const ggml_tensor* t : {layer.attn_k, layer.attn_v}) {
      const std::vector<uint8_t> b = bytes_of(t);
      want.insert(want.end(), b.begin(), b.end());
    }
    EXPECT_EQ(bytes_of(layer.attn_qkv), want);
    EXPECT_EQ(layer.attn_qkv->ne[1], 128);
  }
  // one layer's value projection of another type: nothing fused, nothing said
  auto mixed = load(model("mixed", retype_tensor("talker.blk.1.attn_v.weight", GGML_TYPE_F16)));
  ASSERT_NE(mixed->c, nullptr);
  // Fusion is all or nothing across the layers: layer 0's own three projections still match, yet
  // it is not fused because layer 1's do not.
  EXPECT_EQ(mixed->c->layers[0].attn_qkv, nullptr);
  EXPECT_EQ(mixed->err.find("fused"), std::string::npos);
  // q8_0 rows fuse as their blocks
  auto quant = load(model("fused_q8", {}, {{"type", "q8_0"}}));
  ASSERT_NE(quant->c, nullptr);
  // Rows can be joined without decoding because a q8_0 row is a whole number of blocks: 64 values
  // are two blocks of 34 bytes, 68 in all.
  EXPECT_TRUE(has(quant->err, "qwen3_tts: fused QKV for 2 talker layers (64+32+32→128, type=q8_0)")) << quant->err;
}

TEST(Qwen3Tts, CachesAndCodePredictorPlacement) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    std::function<void(const Loaded&)> check;
  };
  const Case cases[] = {
      {"defaults",
       {},
       [](const Loaded& l) {
         const qwen3_tts_context* c = l.c;
         EXPECT_EQ(c->kv.k->type, GGML_TYPE_F16);
         EXPECT_EQ(c->kv.max_ctx, 4096);
         // The cache's dimensions are head size, positions, heads and layers, in that order, so
         // ne[1] is the capacity and ne[3] the layer count.
         EXPECT_EQ(c->kv.k->ne[0], 32);
         EXPECT_EQ(c->kv.k->ne[1], 4096);
         EXPECT_EQ(c->kv.k->ne[3], 2);
         EXPECT_STREQ(c->cp_kv.k->name, "cp_kv_k");
         EXPECT_EQ(c->cp_kv.max_ctx, 16);
         EXPECT_EQ(c->cp_kv.k->type, GGML_TYPE_F16);
         EXPECT_EQ(c->cp_kv.k->ne[1], 16);
         EXPECT_TRUE(c->cp_reserved);
         ASSERT_NE(c->cp_head, nullptr);
         // The staging head has the shape of an output head, model width 64 by 32 codes. This is
         // also why the head reshaped to width 32 in the first test could not be reserved.
         EXPECT_EQ(c->cp_head->ne[0], 64);
         EXPECT_EQ(c->cp_head->ne[1], 32);
         EXPECT_EQ(c->cp_sched, nullptr);  // the main backend is the CPU backend itself
         // The size follows from the shape: 32 × 4096 × 1 head × 2 layers × 2 bytes of f16 is 512
         // KiB for the keys, and the values take as much again, giving 1 MiB.
         EXPECT_TRUE(has(l.err, "qwen3_tts: kv cache 1 MiB (head_dim=32 max_ctx=4096 n_kv=1 n_layers=2)")) << l.err;
         EXPECT_TRUE(has(l.err, "qwen3_tts: loaded " + (temp_dir() / "caches.gguf").string() +
                                    "  (talker 2L/64  code_pred 2L  vocab 64)"))
             << l.err;
       }},
      {"quantised keys, f32 values",
       {{"SONUS_KV_QUANT", "q8_0"}, {"SONUS_KV_QUANT_V", "f32"}},
       [](const Loaded& l) {
         // Keys and values take their types separately. Quantised keys fit here because a head of
         // 32 values fills exactly one q8_0 block.
         EXPECT_EQ(l.c->kv.k->type, GGML_TYPE_Q8_0);
         EXPECT_EQ(l.c->kv.v->type, GGML_TYPE_F32);
         EXPECT_EQ(l.c->cp_kv.k->type, GGML_TYPE_F16);  // the code predictor's stays f16
       }},
      {"a CPU pin without a GPU",
       {{"QWEN3_TTS_CP_BACKEND", "cpu"}},
       [](const Loaded& l) {
         // A pin that cannot be made is not an error for the load: it prints this line, leaves
         // cp_pinned false and goes on to reserve the graph on the main backend.
         EXPECT_TRUE(has(l.err, "qwen3_tts: code_pred CPU pin requested but copy failed; using main backend"));
         EXPECT_FALSE(l.c->cp_pinned);
         EXPECT_TRUE(l.c->cp_reserved);
       }},
      {"another backend value",
       {{"QWEN3_TTS_CP_BACKEND", "gpu"}},
       [](const Loaded& l) { EXPECT_EQ(l.err.find("code_pred CPU pin"), std::string::npos); }},
      {"the single-token graph form", {{"QWEN3_TTS_O15", "1"}}, [](const Loaded& l) { EXPECT_TRUE(l.c->cp_reserved); }},
  };
  const fs::path path = model("caches");
  for (const Case& k : cases) {
    // The guards must exist before the load, which reads the variables, and they go out of scope
    // with each round, so one case's settings do not reach the next.
    std::vector<std::unique_ptr<qt::ScopedEnv>> vars;
    for (const auto& [name, value] : k.env) vars.push_back(scoped_env(name, value));
    auto l = load(path);
    ASSERT_NE(l->c, nullptr) << k.what << "\n" << l->err;
    k.check(*l);
  }
  // fewer than two code groups: no tables, no heads, nothing to reserve
  auto one = load(model("one_group", {}, {{"groups", "1"}}));
  ASSERT_NE(one->c, nullptr);
  // The tables and heads belong to the groups after the first, so a model of one group has none
  // and the reservation is skipped without failing the load.
  EXPECT_TRUE(one->c->cp_output.empty());
  EXPECT_FALSE(one->c->cp_reserved);
  EXPECT_EQ(one->c->cp_head, nullptr);
  // no layers at all: empty caches, the graph is the norm and the head
  auto none = load(model("no_layers", {}, {{"layers", "0"}, {"cp_layers", "0"}}));
  ASSERT_NE(none->c, nullptr) << none->err;
  EXPECT_EQ(none->c->kv.max_ctx, 4096);
  EXPECT_TRUE(none->c->cp_reserved);
  // layer counts past the file's tensors are refused before anything is sized by them
  auto huge = load(model("huge", put_key("qwen3tts.code_pred.n_layers", uint32_t{0x7fffffff})));
  EXPECT_EQ(huge->c, nullptr);
  EXPECT_NE(huge->err.find("exceed the file's"), std::string::npos) << huge->err;
}

// The pin needs a CPU scheduler of its own, which only a GPU main backend brings: one is made
// here on the CPU so the copies and conversions run.
TEST(Qwen3Tts, PinnedCopiesMatchARowByRowConversion) {
  struct Case {
    const char* what;
    const char* cp_type;
    ggml_type target;
    const char* form;
  };
  const Case cases[] = {
      {"f32 to f16", "f32", GGML_TYPE_F16, "f16"},
      {"q8_0 to f32", "q8_0", GGML_TYPE_F32, "f32"},
      {"own types", "q8_0", GGML_TYPE_COUNT, "native"},
  };
  for (const Case& k : cases) {
    auto l = load(model("pin", {}, {{"cp_type", k.cp_type}}));
    ASSERT_NE(l->c, nullptr) << l->err;
    qwen3_tts_context* c = l->c;
    ggml_backend_t cpu = c->rt.cpu;
    // A scheduler over one backend, the context's own CPU backend, with its default buffer type
    // and neither parallel copies nor offloading. It has to be in place before the pin is called,
    // which fails without it.
    c->cp_sched = ggml_backend_sched_new(&cpu, nullptr, 1, 4096, false, false);
    const ggml_tensor* q = c->cp_layers[1].attn_q;
    // Bytes and type are taken before the pin, because the pin puts its copy into the layer's slot
    // and afterwards `attn_q` no longer names the source.
    const std::vector<uint8_t> source = bytes_of(q);
    const ggml_type source_type = q->type;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(qwen3_tts_pin_code_predictor(c, k.target)) << k.what;
    const std::string err = testing::internal::GetCapturedStderr();
    // Two layers of eleven tensors account for 22 of the 27; the other five lie outside the
    // layers, the talker's token table among them. The size prints as 0 MB because the models are
    // so small.
    EXPECT_TRUE(has(err, std::string("qwen3_tts: code_pred CPU-pinned (27 tensors, 0 MB, copy=") + k.form + ")"))
        << err;
    EXPECT_TRUE(c->cp_pinned);
    ASSERT_NE(c->token_embd_cpu, nullptr);
    // The cp_type parameter retypes the code predictor alone, so the talker's table is f32 in each
    // case and stays f32 when tensors keep their own types.
    EXPECT_EQ(c->token_embd_cpu->type, k.target == GGML_TYPE_COUNT ? GGML_TYPE_F32 : k.target);
    const ggml_tensor* pinned = c->cp_layers[1].attn_q;
    ASSERT_NE(pinned, q);
    const int64_t n = q->ne[0], rows = q->ne[1];
    // With no target type the copy must be exact, so the raw bytes are compared and the conversion
    // below does not apply.
    if (k.target == GGML_TYPE_COUNT) {
      EXPECT_EQ(pinned->type, source_type);
      EXPECT_EQ(bytes_of(pinned), source);
      continue;
    }
    ASSERT_EQ(pinned->type, k.target);
    // the plain conversion, one row and one value at a time
    std::vector<float> want(static_cast<size_t>(n * rows));
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t i = 0; i < n; ++i) {
        float v;
        if (source_type == GGML_TYPE_F32) {
          // memcpy is used because the source is a byte vector, and reading a float through a cast
          // pointer into it would break the aliasing rules.
          std::memcpy(&v, source.data() + (r * n + i) * 4, 4);
        } else {  // q8_0: blocks of an f16 scale and 32 signed bytes
          // A row takes n / 32 blocks of 34 bytes. With n = 64, value 40 of row 1 lies at 1 × 2 ×
          // 34 + 1 × 34 = byte 102, where its block starts, and is the signed byte at 2 + 40 % 32
          // = 10 inside it, multiplied by the block's scale.
          const uint8_t* block = source.data() + r * (n / 32) * 34 + (i / 32) * 34;
          ggml_fp16_t d;
          std::memcpy(&d, block, 2);
          v = ggml_fp16_to_fp32(d) * static_cast<float>(static_cast<int8_t>(block[2 + i % 32]));
        }
        want[static_cast<size_t>(r * n + i)] = v;
      }
    }
    // The f16 results are compared as bit patterns with each expected value converted singly, so
    // the conversion by rows must round just as the one by value does. The f32 results must be
    // equal too, with no tolerance.
    if (k.target == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> got(want.size());
      ggml_backend_tensor_get(pinned, got.data(), 0, got.size() * 2);
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], ggml_fp32_to_fp16(want[i])) << k.what << " " << i;
    } else {
      EXPECT_EQ(floats_of(pinned), want) << k.what;
    }
  }
}

// A copy between tensors whose counts differ would write past the target: refused.
TEST(Qwen3Tts, ConvertCopyRefusesOtherShapes) {
  // The context holds only tensor descriptions, as its last field turns data allocation off. The
  // data comes from the backend buffer below, which must be allocated before a copy is tried.
  ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_tensor* src = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 2);
  ggml_tensor* longer = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 3);
  ggml_tensor* same = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 3);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ASSERT_NE(buf, nullptr);
  ggml_backend_buffer_clear(buf, 0);
  // The two targets cover both paths of the copy, f16 needing a conversion and f32 a plain byte
  // copy. Each has 96 values against the source's 64, and the counts must be compared before
  // either path writes.
  EXPECT_FALSE(qwen3_tts_convert_copy(src, longer));
  EXPECT_FALSE(qwen3_tts_convert_copy(src, same));
  EXPECT_FALSE(qwen3_tts_convert_copy(nullptr, same));
  // The buffer goes before the backend it was allocated from, and the context with the tensor
  // descriptions goes last.
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

}  // namespace
