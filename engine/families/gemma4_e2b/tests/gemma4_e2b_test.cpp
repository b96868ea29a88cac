// gemma4-e2b on small synthetic models: the load's layout inference, donors and refusals,
// the front end, the encoder and the decoder against the double-precision reference, the
// cache's bounds and types, the prompt and instruction texts, and whole transcriptions of
// the hand-set model through the session interface.

#include "engine/families/gemma4_e2b/gemma4_e2b.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/gemma4_e2b/gemma4_e2b_impl.h"
#include "testing/gemma4_e2b_model.h"
#include "testing/reference_gemma4_e2b.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

// Ends the capture begun with CaptureStderr and returns its text. GoogleTest allows one stderr
// capture at a time, so each must be ended before the next begins.
std::string capture_end() { return testing::internal::GetCapturedStderr(); }

// Builds the synthetic model, lets change edit its keys and tensors in memory, then writes it to
// temp_dir(). An empty path means the model could not be built or written. The same name gives the
// same path, so a later call in a loop replaces the file of an earlier one.
fs::path write_with(const std::string& name, const qt::GgufParams& params,
                    const std::function<void(qt::GgufModel&)>& change = {}) {
  auto model = qt::gemma4_e2b_model(params);
  if (!model) return {};
  if (change) change(*model);
  const fs::path path = temp_dir() / (name + ".gguf");
  return qt::write_gguf(path.string(), *model) ? path : fs::path();
}

// Removes each tensor of that name and does nothing when none matches, so a name the fixture
// doesn't use leaves the model whole.
void drop(qt::GgufModel& m, const std::string& name) {
  std::erase_if(m.tensors, [&](const qt::GgufTensor& t) { return t.name == name; });
}

// Any key of that name is removed before the new one is appended, so the name occurs once even
// when the value changes type.
void set_key(qt::GgufModel& m, const std::string& name, qt::GgufValue value) {
  std::erase_if(m.keys, [&](const qt::GgufKey& k) { return k.name == name; });
  m.keys.push_back({name, std::move(value)});
}

// Opens on two threads without the GPU. The result is null for a refused file; otherwise the
// caller owns it and releases it with gemma4_e2b_free.
gemma4_e2b_context* open(const fs::path& path, int verbosity = 0) {
  gemma4_e2b_params p = gemma4_e2b_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  p.use_gpu = false;
  return gemma4_e2b_init_from_file(path.c_str(), p);
}

TEST(Gemma4E2b, LoadInfersLayoutAndRefusesMalformedFiles) {
  gemma4_e2b_context* c = open(write_with("load", {}), 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->layer_full_mask, (std::vector<int32_t>{0, 1, 0}));
  // -1 marks a layer with its own keys and values. Layer 2 borrows from layer 0, not from its
  // neighbour, because layers 0 and 2 are both sliding (mask 0) while layer 1 is full.
  EXPECT_EQ(c->kv_donor, (std::vector<int32_t>{-1, -1, 0}));
  EXPECT_EQ(c->hp.head_dim, 8u);
  EXPECT_EQ(c->hp.global_head_dim, 16u);
  EXPECT_EQ(c->attn_params(true).n_rot, 4);  // a quarter of the full head
  EXPECT_EQ((std::vector<int32_t>{c->pad, c->eos, c->bos, c->start_of_turn, c->end_of_turn, c->audio_soft}),
            (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_STREQ(gemma4_e2b_vocab_token(c, 8), "user");
  EXPECT_STREQ(gemma4_e2b_vocab_token(c, -1), "");
  // The logits of this fixture are 300 wide, so 300 is the first id past the vocabulary. Ids out
  // of range give an empty string, not null.
  EXPECT_STREQ(gemma4_e2b_vocab_token(c, 300), "");
  EXPECT_EQ(gemma4_e2b_token_id(c, "\n"), 10);
  EXPECT_EQ(gemma4_e2b_token_id(c, "absent"), -1);
  // A null text gives the same -1 as an unknown one, so callers can tell both from a real id by
  // the sign.
  EXPECT_EQ(gemma4_e2b_token_id(c, nullptr), -1);
  gemma4_e2b_free(c);

  // without the mask key the wider query projections mark the full layers
  testing::internal::CaptureStderr();
  // Opened at verbosity 0, yet the inference line below is expected: it doesn't depend on
  // verbosity.
  c = open(write_with("inferred", {{"layers", "2"}, {"shared", "0"}, {"mask", "0"}}));
  std::string err = capture_end();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(err.find("gemma4_e2b: inferred layer_full_mask: 1 full / 2 total (local head_dim=8, full head_dim=16)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(c->layer_full_mask, (std::vector<int32_t>{0, 1}));
  gemma4_e2b_free(c);

  // one head size everywhere: every layer sliding, and no line
  testing::internal::CaptureStderr();
  c = open(write_with("alike", {{"mask", "0"}, {"global_head_dim", "8"}}));
  err = capture_end();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(err.find("inferred"), std::string::npos) << err;
  EXPECT_EQ(c->layer_full_mask, (std::vector<int32_t>{0, 0, 0}));
  // With all layers of one kind, layer 2 borrows from layer 1, the nearest earlier layer with its
  // own cache. In the default model the kinds differ and it reaches back to layer 0.
  EXPECT_EQ(c->kv_donor, (std::vector<int32_t>{-1, -1, 1}));
  gemma4_e2b_free(c);

  struct Stored {
    const char* what;
    std::function<void(qt::GgufModel&)> change;
  };
  // keys of other integer types read the same; a mask of floats is not a mask
  const Stored stored[] = {
      {"u16 and i32 counts",
       [](qt::GgufModel& m) {
         set_key(m, "gemma4e2b.llm.num_heads", uint16_t{2});
         set_key(m, "gemma4e2b.audio.chunk_size", int32_t{4});
       }},
      {"a mask of floats, then inferred",
       [](qt::GgufModel& m) {
         set_key(m, "gemma4e2b.llm.layer_full_mask", std::vector<float>{0, 1, 0});
       }},
  };
  for (const auto& s : stored) {
    SCOPED_TRACE(s.what);
    c = open(write_with("stored", {}, s.change));
    ASSERT_NE(c, nullptr);
    // These expectations run for both rows, so neither may change the resulting layout or the
    // chunk size of 4; only the stored types differ from the fixture's.
    EXPECT_EQ(c->layer_full_mask, (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(c->hp.chunk, 4u);
    gemma4_e2b_free(c);
  }

  // change damages the model in memory before it is written. line is searched for as a substring
  // of standard error, so it can be a whole message or just the tensor's name.
  struct Refused {
    const char* what;
    std::function<void(qt::GgufModel&)> change;
    const char* line;
  };
  // The reported name is not always the dropped one: removing llm.layers.0.attn.k.weight is
  // reported as attn.k_proj.weight. That case uses layer 0 because it has no donor and so needs
  // its own key projection.
  const Refused refused[] = {
      {"a missing audio projection", [](qt::GgufModel& m) { drop(m, "audio.layers.0.attn.k.weight"); },
       "gemma4_e2b: required tensor 'audio.layers.0.attn.k.weight' not found in GGUF\n"},
      {"a missing decoder projection", [](qt::GgufModel& m) { drop(m, "llm.layers.1.ffn.down.weight"); },
       "gemma4_e2b: required tensor 'llm.layers.1.ffn.down.weight' not found in GGUF\n"},
      {"keys of an own-cache layer missing", [](qt::GgufModel& m) { drop(m, "llm.layers.0.attn.k.weight"); },
       "gemma4_e2b: required tensor 'llm.layers.0.attn.k_proj.weight' not found in GGUF\n"},
      {"a three-frame depthwise kernel",
       [](qt::GgufModel& m) {
         // Only the declared shape is edited, and the data stays as built. The expected text is
         // the tensor's name, which ties the refusal to this tensor.
         for (auto& t : m.tensors)
           if (t.name == "audio.layers.0.conv.dw_conv.weight") t.shape[0] = 3;
       },
       "audio.layers.0.conv.dw_conv.weight"},
      {"an attention logit cap of 0", [](qt::GgufModel& m) { set_key(m, "gemma4e2b.audio.attention_logit_cap", 0.0f); },
       "unusable settings"},
      {"a chunk no table should hold",
       [](qt::GgufModel& m) { set_key(m, "gemma4e2b.audio.chunk_size", uint32_t{1} << 30); }, "unusable settings"},
      {"more layers than the file has tensors",
       [](qt::GgufModel& m) { set_key(m, "gemma4e2b.llm.num_layers", uint32_t{100000}); }, "exceed the file's"},
      {"no vocabulary",
       [](qt::GgufModel& m) { std::erase_if(m.keys, [](const auto& k) { return k.name == "tokenizer.ggml.tokens"; }); },
       "gemma4_e2b: invalid model metadata\n"},
      {"a per-dimension scale of the wrong length",
       [](qt::GgufModel& m) {
         for (auto& t : m.tensors)
           if (t.name == "audio.layers.0.attn.per_dim_scale") t.shape[0] = 5;
       },
       "audio.layers.0.attn.per_dim_scale"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    testing::internal::CaptureStderr();
    c = open(write_with("refused", {}, r.change));
    err = capture_end();
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(err.find(r.line), std::string::npos) << err;
    // c is normally null here. The call matters when a damaged model opens after all, because
    // EXPECT_EQ reports that and carries on with a live context.
    gemma4_e2b_free(c);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  EXPECT_NE(capture_end().find("gemma4_e2b: failed to open '"), std::string::npos);
}

TEST(Gemma4E2b, AbsentOptionalTensorsAreNamedAboveVerbosityOne) {
  // One file serves all six opens below: three verbosities, each tried directly and through a
  // session.
  const fs::path path =
      write_with("no_q_norm", {}, [](qt::GgufModel& m) { drop(m, "llm.layers.0.attn.q_norm.weight"); });
  const std::string line = "gemma4_e2b: tensor 'llm.layers.0.attn.q_norm.weight' not found\n";
  for (int verbosity : {0, 1, 2}) {
    SCOPED_TRACE(verbosity);
    testing::internal::CaptureStderr();
    gemma4_e2b_context* c = open(path, verbosity);
    std::string err = capture_end();
    ASSERT_NE(c, nullptr);
    // Comparing two booleans checks both directions: the line must appear at verbosity 2 and must
    // be missing at 0 and 1.
    EXPECT_EQ(err.find(line) != std::string::npos, verbosity > 1) << err;
    gemma4_e2b_free(c);
    // the session passes a raised verbosity on, and keeps the summary lines below it
    testing::internal::CaptureStderr();
    sonus_session* s = sonus::open_session(path.c_str(), "gemma4-e2b", 2, verbosity);
    err = capture_end();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(err.find(line) != std::string::npos, verbosity > 1) << err;
    EXPECT_NE(err.find("gemma4_e2b: bos="), std::string::npos) << err;
    sonus_session_close(s);
  }
}

TEST(Gemma4E2b, FeaturesAndEncoderMatchTheReference) {
  const fs::path path = write_with("encoder", {});
  gemma4_e2b_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // The reference reads its weights from the file the engine opened, so a difference in the
  // results comes from the computation and not from the input.
  const auto w = ref::read_weights(path.string());
  // One sample decides between a frame and none: 161 samples give one frame, while 160 give a null
  // pointer rather than an empty buffer.
  for (const auto& [n, frames] : {std::pair{16000, 99}, std::pair{161, 1}, std::pair{160, 0}}) {
    int got = -1;
    // The temporary vector lives until the end of this full expression, so its data pointer is
    // valid for the whole call.
    float* m = gemma4_e2b_mel(c, noisy_tone(n).data(), n, &got);
    EXPECT_EQ(m != nullptr, frames > 0) << n;
    if (m) {
      EXPECT_EQ(got, frames) << n;
    }
    // The buffer is released with std::free, which also accepts the null returned for 160 samples.
    std::free(m);
  }
  // 9000 samples: 55 frames, 14 encoder frames in four blocks of four, the last one padded
  const std::vector<float> pcm = noisy_tone(9000);
  int frames = 0;
  float* mel = gemma4_e2b_mel(c, pcm.data(), 9000, &frames);
  ASSERT_NE(mel, nullptr);
  const Mat want_mel = ref::gemma4_mel(pcm);
  // The features lie row by row, 128 values to a frame, so frames * 128 covers the buffer. The
  // bound is a relative difference, leaving room for float against double arithmetic.
  EXPECT_LT(ref::rel_diff(std::vector<float>(mel, mel + frames * 128), want_mel), 1e-3);
  for (bool rel : {true, false}) {
    SCOPED_TRACE(rel);
    // The variable and s.rel_pos below must agree: "1" turns relative positions off in the engine,
    // and rel does so in the reference. The guard has to be in place before the encode call and
    // lasts for this pass of the loop.
    const auto env = scoped_env("SONUS_NO_REL_POS", rel ? nullptr : "1");
    int rows = 0, width = 0;
    float* enc = gemma4_e2b_encode(c, mel, frames, &rows, &width);
    ASSERT_NE(enc, nullptr);
    // Four blocks of four would be 16 rows. The two padded rows of the last block are not
    // returned, which leaves 14.
    EXPECT_EQ(rows, 14);
    EXPECT_EQ(width, 16);
    ref::Gemma4Audio s;
    s.rel_pos = rel;
    const Mat want = ref::gemma4_encoder(w, ref::rows_of(mel, frames, 128), 1, s);
    EXPECT_LT(ref::rel_diff(std::vector<float>(enc, enc + rows * width), want), 1e-3);
    std::free(enc);
  }
  // Freed after the loop, since both passes encode the same features.
  std::free(mel);
  gemma4_e2b_free(c);
}

// Each variant runs a prefill of seven rows and then a single row at position 7. The reference
// recomputes the whole sequence each time, so agreement on the second call shows that the cached
// keys and values were stored and read back correctly.
TEST(Gemma4E2b, DecoderMatchesTheReference) {
  // full, donor, global_head_dim and softcap describe to the reference the model that params
  // builds, so they must be changed together with params. Of these, donor is also checked against
  // the loaded context.
  struct Variant {
    const char* what;
    qt::GgufParams params;
    std::vector<int> full, donor;
    int global_head_dim;
    double softcap;
  };
  // In the second variant layers 2 and 3 share. The kinds alternate, so layer 2 borrows from
  // sliding layer 0 and layer 3 from full layer 1.
  const Variant variants[] = {
      {"per-layer embeddings, two head sizes, a shared layer", {}, {0, 1, 0}, {-1, -1, 0}, 16, 30.0},
      {"no per-layer embeddings, one head size, no soft-cap",
       {{"ple", "0"}, {"global_head_dim", "8"}, {"softcap", "0"}, {"layers", "4"}, {"shared", "2"}},
       {0, 1, 0, 1},
       {-1, -1, 0, 1},
       8,
       0.0},
  };
  // The default cache is f16, whose rounding would enter the comparison with the reference. The
  // guard must outlive the gemma4_e2b_kv_init calls in the loop.
  const auto f32_cache = scoped_env("SONUS_KV_QUANT", "f32");
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    const fs::path path = write_with("decoder", v.params);
    gemma4_e2b_context* c = open(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kv_donor, v.donor);
    const auto w = ref::read_weights(path.string());
    ref::Gemma4Decoder s;
    s.layers = static_cast<int>(v.full.size());
    s.full = v.full;
    s.donor = v.donor;
    s.global_head_dim = v.global_head_dim;
    s.softcap = v.softcap;
    // The first seven ids form the prefill; the last one, 4, is held back for the step over the
    // cache.
    const std::vector<int32_t> ids = {2, 3, 8, 10, 100, 150, 200, 4};
    float* e = gemma4_e2b_embed_tokens(c, ids.data(), 7);
    ASSERT_NE(e, nullptr);
    std::vector<float> rows(e, e + 7 * 16);
    std::free(e);
    // an audio-like row that is no token's embedding
    const std::vector<float> noise = ref::random_rows(16, 3);
    std::copy(noise.begin(), noise.end(), rows.begin() + 4 * 16);
    std::vector<int32_t> ple(ids.begin(), ids.begin() + 7);
    // Row 4 no longer stands for token 100, so its per-layer id becomes 0, the pad id. The
    // reference is given the same list.
    ple[4] = 0;
    // The step receives only embedding rows, so the ids for the per-layer embeddings reach it
    // through the context. They have to be set before the step.
    c->ple_ids = ple;
    ASSERT_TRUE(gemma4_e2b_kv_init(c, 16));
    // Full layers get a cache of their own only when their head size differs from the sliding
    // layers' 8. With one size, a single cache holds both kinds.
    EXPECT_EQ(c->kv_full.k != nullptr, v.global_head_dim != 8);
    float* logits = gemma4_e2b_llm_step(c, rows.data(), 7, 0);
    ASSERT_NE(logits, nullptr);
    // The step returns 300 logits for the last row only, so the reference's vector is wrapped in
    // braces to make a matrix of one row.
    EXPECT_LT(ref::rel_diff(std::vector<float>(logits, logits + 300),
                            {ref::gemma4_decoder_logits(w, ref::rows_of(rows.data(), 7, 16), ple, s)}),
              1e-3);
    std::free(logits);
    // one step more over the cache
    e = gemma4_e2b_embed_tokens(c, &ids[7], 1);
    ASSERT_NE(e, nullptr);
    // The reference keeps no cache between calls, so the new row is appended and all eight are
    // passed to it, while the engine gets just this one.
    rows.insert(rows.end(), e, e + 16);
    logits = gemma4_e2b_llm_step(c, e, 1, 7);
    std::free(e);
    ASSERT_NE(logits, nullptr);
    ple.push_back(ids[7]);
    EXPECT_LT(ref::rel_diff(std::vector<float>(logits, logits + 300),
                            {ref::gemma4_decoder_logits(w, ref::rows_of(rows.data(), 8, 16), ple, s)}),
              1e-3);
    std::free(logits);
    gemma4_e2b_free(c);
  }
}

TEST(Gemma4E2b, CacheBoundsAndTypes) {
  const fs::path path = write_with("cache", {});
  {
    gemma4_e2b_context* c = open(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(gemma4_e2b_llm_step(c, std::vector<float>(16).data(), 1, 0), nullptr);  // no cache yet
    ASSERT_TRUE(gemma4_e2b_kv_init(c, 8));
    EXPECT_TRUE(gemma4_e2b_kv_init(c, 100));  // kept as it is
    // The second request returned true although the cache still holds 8 positions, so true doesn't
    // promise the size asked for.
    EXPECT_EQ(c->kv.max_ctx, 8);
    const std::vector<float> rows(8 * 16, 0.1f);
    float* l = gemma4_e2b_llm_step(c, rows.data(), 8, 0);
    EXPECT_NE(l, nullptr);
    std::free(l);
    testing::internal::CaptureStderr();
    // The limit is inclusive: 0 + 8 filled the cache exactly, and one more row at position 8 would
    // need 9 places. The step is refused with null and a message.
    EXPECT_EQ(gemma4_e2b_llm_step(c, rows.data(), 1, 8), nullptr);
    EXPECT_NE(capture_end().find("gemma4_e2b: kv overflow (8 + 1 > 8)\n"), std::string::npos);
    EXPECT_EQ(c->kv.k->type, GGML_TYPE_F16);
    gemma4_e2b_free(c);
  }
  // a quantised row holds whole blocks of 32: a narrower head keeps f16 after a line, and
  // the logits are those of an f16 cache
  const std::vector<float> rows(3 * 16, 0.1f);
  // Runs three rows through a fresh context and returns the logits, with the cache types and the
  // messages of the cache's creation in the out parameters. ASSERT macros need a function
  // returning void, so the lambda uses EXPECT and returns early.
  auto prefill = [&](const fs::path& file, const char* quant, ggml_type* k, ggml_type* k_full, std::string* err) {
    // The types are chosen when the cache is created, so the variable has to be set before
    // gemma4_e2b_kv_init.
    const auto env = scoped_env("SONUS_KV_QUANT_K", quant);
    gemma4_e2b_context* c = open(file);
    EXPECT_NE(c, nullptr);
    if (!c) return std::vector<float>();
    // Only the cache's creation is captured, because the caller compares err for equality and any
    // other output would break the match.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(gemma4_e2b_kv_init(c, 64));
    *err = capture_end();
    *k = c->kv.k->type;
    *k_full = c->kv_full.k ? c->kv_full.k->type : GGML_TYPE_COUNT;
    // The variable governs keys alone: values stay f16 even when q8_0 is asked for and granted.
    EXPECT_EQ(c->kv.v->type, GGML_TYPE_F16);
    // a quantised key cache is written by rows and still runs the shared layer
    float* l = gemma4_e2b_llm_step(c, rows.data(), 3, 0);
    EXPECT_NE(l, nullptr);
    std::vector<float> out = l ? std::vector<float>(l, l + 300) : std::vector<float>();
    std::free(l);
    gemma4_e2b_free(c);
    return out;
  };
  struct Case {
    const char* what;
    qt::GgufParams params;
    ggml_type k, k_full;
    std::string lines;
  };
  // Each cache is decided by its own head size. 32 and 64 are whole blocks; 48 is one block and a
  // half, so in the last case the full layers fall back alone and one line is printed.
  const Case cases[] = {
      {"heads of 32 and 64", {{"head_dim", "32"}, {"global_head_dim", "64"}}, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, ""},
      {"heads of 8 and 16",
       {},
       GGML_TYPE_F16,
       GGML_TYPE_F16,
       "gemma4_e2b: kv cache type q8_0 needs head_dim (8) in multiples of 32, using f16\n"
       "gemma4_e2b: kv cache type q8_0 needs head_dim (16) in multiples of 32, using f16\n"},
      {"heads of 32 and 48",
       {{"head_dim", "32"}, {"global_head_dim", "48"}},
       GGML_TYPE_Q8_0,
       GGML_TYPE_F16,
       "gemma4_e2b: kv cache type q8_0 needs head_dim (48) in multiples of 32, using f16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = write_with("cache_types", c.params);
    // GGML_TYPE_COUNT is no real type and matches no expected one, so a prefill that returned
    // early can't pass the checks below.
    ggml_type k = GGML_TYPE_COUNT, k_full = GGML_TYPE_COUNT;
    std::string err;
    const std::vector<float> logits = prefill(file, "q8_0", &k, &k_full, &err);
    EXPECT_EQ(k, c.k);
    EXPECT_EQ(k_full, c.k_full);
    EXPECT_EQ(err, c.lines);
    if (c.k == GGML_TYPE_F16) {
      const std::vector<float> f16 = prefill(file, nullptr, &k, &k_full, &err);
      // Exact equality, with no tolerance: falling back to f16 must give the same numbers as never
      // having asked for q8_0.
      EXPECT_EQ(logits, f16);
    }
  }
}

TEST(Gemma4E2b, PromptLayoutAndInstructions) {
  gemma4_e2b_context* c = open(write_with("prompt", {}));
  ASSERT_NE(c, nullptr);
  int n = 0, first = 0;
  int32_t* ids = gemma4_e2b_prompt_tokens(c, "the the", 3, &n, &first);
  ASSERT_NE(ids, nullptr);
  // Single-byte tokens lie at consecutive ids in byte order, so a character's id is the first one
  // plus its byte value.
  const int32_t t = qt::kGemmaFirstByte + 't';
  // bos, <|turn>, user, \n, <|audio>, 3 × <|audio|>, <audio|>, "t" "he" "Ġthe" (merged by rank), <turn|>, <|turn>,
  // model, \n
  const std::vector<int32_t> want = {2, 3, 8, 10, 6, 5, 5, 5, 7, t, 268, 269, 4, 3, 9, 10};
  EXPECT_EQ(std::vector<int32_t>(ids, ids + n), want);
  // Counted from 0, the five ids 2, 3, 8, 10 and 6 come first, so the first of the three audio
  // places has index 5.
  EXPECT_EQ(first, 5);
  std::free(ids);
  gemma4_e2b_free(c);

  struct Case {
    int translate;
    const char* source;
    const char* target;
    std::string want;
  };
  const std::string rules =
      " text.\n\nFollow these specific instructions for formatting the answer:\n* Only output the transcription, with "
      "no newlines.\n* When transcribing numbers, write the digits, i.e. write 1.7 and not one point seven, and write "
      "3 instead of three.";
  // An empty source or "auto" leaves the language open. Without translation the target is ignored,
  // even when null; with it an empty target means English. Codes without a known name, such as
  // "xx", go into the text as they are.
  const Case cases[] = {
      {0, "", "",
       "Transcribe the following speech segment in its original language into its original language" + rules},
      {0, "auto", "en",
       "Transcribe the following speech segment in its original language into its original language" + rules},
      {0, "ja", nullptr, "Transcribe the following speech segment in Japanese into Japanese" + rules},
      {1, "de", "en",
       "Transcribe the following speech segment in German, then translate it into English.\nWhen formatting the "
       "answer, first output the transcription in German, then one newline, then output the string 'English: ', then "
       "the translation in English."},
      {1, "fr", "",
       "Transcribe the following speech segment in French, then translate it into English.\nWhen "
       "formatting the answer, first output the transcription in French, then one newline, then output "
       "the string 'English: ', then the translation in English."},
      {1, "xx", "yy",
       "Transcribe the following speech segment in xx, then translate it into yy.\nWhen formatting the "
       "answer, first output the transcription in xx, then one newline, then output the string 'yy: ', "
       "then the translation in yy."},
  };
  for (const auto& k : cases) {
    char* text = gemma4_e2b_instruction(k.translate, k.source, k.target);
    // want is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(text, k.want) << k.source;
    std::free(text);
  }
}

TEST(Gemma4E2b, HandSetModelThroughTheSession) {
  const fs::path path = write_with("chain", {{"chain", "hi"}});
  const auto pcm = tone(16000);
  sonus_session* s = sonus_session_open(path.c_str(), "gemma4-e2b", 2);
  ASSERT_NE(s, nullptr);
  sonus_result* r = sonus_session_transcribe(s, pcm.data(), 16000);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
  // 16000 samples at 16 kHz last one second, so an end time of 100 is in hundredths of a second.
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
  const auto& pieces = r->segments[0].pieces;
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, "h");
  EXPECT_EQ(pieces[1].text, "i");
  for (const auto& t : pieces) EXPECT_GT(t.p, 0.9f);
  sonus_result_free(r);
  sonus_session_close(s);

  struct Langs {
    const char* language;
    const char* target;
    int tokens;
  };
  // When the two languages differ, the result is a translation and carries text but no token
  // pieces. With the same language on both sides it is a plain transcription, with the pieces "h"
  // and "i".
  for (const Langs& l : {Langs{"de", "en", 0}, Langs{"ja", "ja", 2}}) {
    SCOPED_TRACE(l.language);
    s = sonus_session_open(path.c_str(), "gemma4-e2b", 2);
    ASSERT_NE(s, nullptr);
    // The languages are set directly on the session and must be in place before the transcribe
    // call.
    s->language = l.language;
    s->target_language = l.target;
    r = sonus_session_transcribe(s, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(sonus_result_n_segments(r), 1);
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
    EXPECT_EQ(r->segments[0].pieces.size(), static_cast<size_t>(l.tokens));
    sonus_result_free(r);
    sonus_session_close(s);
  }

  gemma4_e2b_context* c = open(path);
  ASSERT_NE(c, nullptr);
  testing::internal::CaptureStderr();
  // 160 samples give no feature frame, so the call fails before the encoder has anything to work
  // on.
  EXPECT_EQ(gemma4_e2b_transcribe(c, pcm.data(), 160), nullptr);
  EXPECT_NE(capture_end().find("gemma4_e2b: mel computation failed\n"), std::string::npos);
  // 40 s: only the first 30 reach the encoder
  const auto long_pcm = tone(640000);
  sonus_token_result* tr = gemma4_e2b_transcribe(c, long_pcm.data(), 640000);
  ASSERT_NE(tr, nullptr);
  EXPECT_STREQ(tr->text, "hi");
  sonus_token_result_free(tr);
  EXPECT_EQ(gemma4_e2b_transcribe(nullptr, pcm.data(), 16000), nullptr);
  gemma4_e2b_free(c);
}

}  // namespace
