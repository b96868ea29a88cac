// canary-ctc on small synthetic models: the load's checks, the encoder and CTC head against
// the double-precision reference, the greedy decoding's runs, special pieces and byte
// ranges, and a whole transcription through the session interface.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/canary_ctc/canary_ctc_impl.h"
#include "testing/canary_model.h"
#include "testing/reference_fastconformer.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

// Writes small GGUF models to a temporary directory, loads them with the real loader and compares
// what comes out with expected logs, reference arithmetic or hand-worked tokens. Most tests go
// through write_model and open, while the decoding test fills a bare context by hand. Logits are
// copied into vectors at once, so only contexts and results need freeing. The pointer here keeps a
// reference to the model layout, which write_model requests only by name.
[[gnu::used]] auto* const keep_layout = &qt::canary_ctc_model;

// The default thread count depends on the machine's cores, so a fixed 2 replaces it. The caller
// frees the context, which is null when the load is refused.
canary_ctc_context* open(const fs::path& path) {
  canary_ctc_params p = canary_ctc_default_params();
  p.n_threads = 2;
  return canary_ctc_init_from_file(path.c_str(), p);
}

// Tensors are dropped before edit runs, so edit sees the reduced model. The name decides the file,
// and writing the same name again replaces the earlier model.
fs::path write_model(const std::string& name, const qt::GgufParams& params, const std::vector<std::string>& drop = {},
                     const std::function<void(qt::GgufModel&)>& edit = {}) {
  auto model = qt::gguf_layout("canary_ctc", params);
  EXPECT_TRUE(model.ok()) << model.error();
  for (const auto& d : drop) std::erase_if(model->tensors, [&](const qt::GgufTensor& t) { return t.name == d; });
  if (edit) edit(*model);
  const fs::path path = temp_dir() / (name + ".gguf");
  EXPECT_TRUE(qt::write_gguf(path.string(), *model).ok());
  return path;
}

struct Logits {
  int32_t status = 0;
  std::vector<float> values;
  int frames = 0, classes = 0;
};

// Copies the scores and frees the block, so callers own nothing. After a failure the pointer is
// null, values stays empty and both counts stay 0.
Logits logits_of(canary_ctc_context* c, const std::vector<float>& pcm) {
  Logits l;
  float* p = nullptr;
  l.status = canary_ctc_compute_logits(c, pcm.data(), static_cast<int>(pcm.size()), &p, &l.frames, &l.classes);
  if (p) l.values.assign(p, p + static_cast<size_t>(l.frames) * l.classes);
  std::free(p);
  return l;
}

// Walks the flat scores in row order. A shape mismatch cannot pass: at() throws when got is too
// short, and the final count fails when it is too long.
double worst_diff(const std::vector<float>& got, const Mat& want) {
  double worst = 0;
  size_t i = 0;
  for (const Vec& r : want)
    for (double v : r) worst = std::max(worst, std::abs(got.at(i++) - v));
  EXPECT_EQ(i, got.size());
  return worst;
}

TEST(CanaryCtc, LoadChecksAndReports) {
  // Stores true where the loader asks for an unsigned integer. The case expects the load to
  // succeed with xscaling still at 0, so the boolean is not taken as a 1.
  auto bool_xscaling = [](qt::GgufModel& m) {
    for (auto& k : m.keys)
      if (k.name == "canary_ctc.xscaling") k.value = true;
  };
  struct Case {
    const char* name;
    std::vector<std::string> drop;
    std::function<void(qt::GgufModel&)> edit;
    bool loads;
    std::vector<std::string> lines;
    uint32_t xscaling = 0;
  };
  // Stops at the opening quote because the path after it varies.
  const std::string refused = "canary_ctc: failed to load '";
  // A missing CTC weight or variance refuses the load, but a missing window does not; that only
  // shows later, when ComputeEdges asks for logits.
  const Case cases[] = {
      {"the complete model",
       {},
       {},
       true,
       {"canary_ctc: vocab=16  d_model=16  n_layers=2  n_heads=2  ff=32\n",
        "canary_ctc: BN folded into conv_dw weights for 2 layers\n"}},
      {"without the CTC weight",
       {"ctc.weight"},
       {},
       false,
       {"canary_ctc: required tensor 'ctc.weight' not found in GGUF\n", refused}},
      {"without a layer's variance",
       {"encoder.layers.1.conv.bn.running_var"},
       {},
       false,
       {"canary_ctc: required tensor 'encoder.layers.1.conv.bn.running_var' not found in GGUF\n", refused}},
      {"without the window", {"preprocessor.window"}, {}, true, {"BN folded"}},
      {"xscaling stored as a boolean", {}, bool_xscaling, true, {"BN folded"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_model("load", {}, c.drop, c.edit);
    // The capture surrounds only the load, so the matched lines cannot come from writing the model
    // or from an earlier case.
    testing::internal::CaptureStderr();
    canary_ctc_context* ctx = open(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx != nullptr, c.loads);
    for (const auto& line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    if (ctx) {
      EXPECT_EQ(ctx->hp.xscaling, c.xscaling);
      EXPECT_EQ(canary_ctc_frame_duration(ctx), 8);
    }
    canary_ctc_free(ctx);
  }
  // With no file to read, the load ends at the metadata, before any runtime is started.
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  canary_ctc_free(nullptr);
}

// Covers both depthwise storage types with and without scaling. The reference reads its weights
// from the very file the engine loaded, so a difference lies in the computation and not in the
// model.
TEST(CanaryCtc, LogitsMatchTheReference) {
  const std::vector<float> pcm = noisy_tone(16000);
  std::vector<float> by_type[2];
  const char* types[2] = {"f32", "f16"};
  for (int i = 0; i < 2; ++i) {
    for (int xs : {0, 1}) {
      SCOPED_TRACE(std::string(types[i]) + (xs ? " scaled" : ""));
      const fs::path path =
          write_model(std::string("ref_") + types[i], {{"dw_type", types[i]}, {"xscaling", std::to_string(xs)}});
      canary_ctc_context* c = open(path);
      ASSERT_NE(c, nullptr);
      const ref::Weights w = ref::read_weights(path.string());
      // the last mel frame is kept: 101 frames of one second
      int T = 0;
      const std::vector<float> mel = canary_ctc_features(c, pcm.data(), 16000, &T);
      ASSERT_EQ(T, 101);
      // The features are compared on their own first, so a front-end error is not mistaken for one
      // in the encoder.
      const Mat want_mel =
          ref::fastconformer_mel(w.at("preprocessor.fb"), w.at("preprocessor.window"), pcm, 16, 512, 160, false);
      EXPECT_LT(worst_diff(mel, want_mel), 1e-3);

      const Logits l = logits_of(c, pcm);
      ASSERT_EQ(l.status, 0);
      // 101 mel frames halved three times, rounding up: 51, 26, 13.
      EXPECT_EQ(l.frames, 13);
      // The 16 vocabulary entries and the blank.
      EXPECT_EQ(l.classes, 17);
      Mat rows;
      // Cuts the flat features into rows of 16 bins. The reference encoder is fed the engine's own
      // features, so their small error does not enter the comparison of logits.
      for (int t = 0; t < T; ++t) rows.emplace_back(mel.begin() + t * 16, mel.begin() + (t + 1) * 16);
      const Mat enc = ref::fastconformer_encoder(w, rows, 4, 16, 2, 5, 2, xs != 0);
      const Mat want = ref::linear(enc, w.at("ctc.weight"), &w.at("ctc.bias"));
      EXPECT_LT(worst_diff(l.values, want), 1e-3);
      // Only the unscaled runs are kept, so the last check compares two models that differ in
      // storage type alone.
      if (xs == 0) by_type[i] = l.values;
      canary_ctc_free(c);
    }
  }
  // the depthwise weights' storage type changes only their rounding
  ASSERT_EQ(by_type[0].size(), by_type[1].size());
  // The tolerance is ten times that of the reference check, as f16 weights carry coarser rounding
  // than f32.
  for (size_t k = 0; k < by_type[0].size(); ++k) ASSERT_NEAR(by_type[0][k], by_type[1][k], 1e-2) << k;
}

// Without a window the model loads but no features come out, so the status is -1 and not a crash.
TEST(CanaryCtc, ComputeEdges) {
  const std::vector<float> pcm = tone(16000);
  canary_ctc_context* c = open(write_model("nowin", {}, {"preprocessor.window"}));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(logits_of(c, pcm).status, -1);
  canary_ctc_free(c);
  c = open(write_model("short", {}));
  ASSERT_NE(c, nullptr);
  // less than a hop still gives one centred frame, kept, and one encoder frame
  const Logits one = logits_of(c, std::vector<float>(100, 0.1f));
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.frames, 1);
  canary_ctc_free(c);
}

// Frames whose best class is given; every other class scores 0.
std::vector<float> frames_of(const std::vector<int>& best, int classes) {
  std::vector<float> l(best.size() * static_cast<size_t>(classes), 0.0f);
  // Of 9 classes one scores 4 and the others 0, so the softmax of the best is e^4 / (e^4 + 8),
  // about 0.872.
  for (size_t t = 0; t < best.size(); ++t) l[t * classes + static_cast<size_t>(best[t])] = 4.0f;
  return l;
}

// Needs no model file: the decoder reads only the vocabulary and the blank's id from the context.
TEST(CanaryCtc, GreedyDecoding) {
  canary_ctc_context ctx;
  ctx.hp.blank_id = 7;
  // 0 ▁Hello, 1 ▁world, 2 "<unk>", 3 the bare mark, 4 "lo", 5 "<", 6 "x"; 7 the blank; 8 has no piece
  ctx.vocab = {"\xE2\x96\x81Hello", "\xE2\x96\x81world", "<unk>", "\xE2\x96\x81", "lo", "<", "x"};
  struct Case {
    const char* name;
    std::vector<int> best;
    std::string text;
    std::vector<std::vector<int>> tokens;  // id, first, last, offset, length
  };
  // In "a lone mark first" the joined text is " x" and one byte is trimmed. The mark's span {0, 1}
  // shrinks to length 0, and the span {1, 1} of "x" moves to offset 0.
  const Case cases[] = {
      {"all blank", {7, 7, 7}, "", {}},
      {"a blank splits a repeat", {4, 4, 7, 4}, "lolo", {{4, 0, 1, 0, 2}, {4, 3, 3, 2, 2}}},
      {"a run collapses", {4, 4, 4}, "lo", {{4, 0, 2, 0, 2}}},
      {"special and unknown classes leave no token", {2, 8, 7}, "", {}},
      {"a special token between repeats", {4, 2, 4}, "lolo", {{4, 0, 0, 0, 2}, {4, 2, 2, 2, 2}}},
      {"word pieces", {0, 0, 7, 1}, "Hello world", {{0, 0, 1, 0, 5}, {1, 3, 3, 5, 6}}},
      {"a lone mark first", {3, 6}, "x", {{3, 0, 0, 0, 0}, {6, 1, 1, 0, 1}}},
      {"one-byte pieces are not special", {5}, "<", {{5, 0, 0, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nine classes against seven pieces and a blank leave class 8 with no piece, which exercises
    // the decoder's range check.
    const std::vector<float> l = frames_of(c.best, 9);
    canary_ctc_result* r = canary_ctc_greedy_decode(&ctx, l.data(), static_cast<int>(c.best.size()), 9);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->text), c.text);
    ASSERT_EQ(r->n_tokens, static_cast<int>(c.tokens.size()));
    if (r->n_tokens == 0) {
      EXPECT_EQ(r->ids, nullptr);
    }
    for (int i = 0; i < r->n_tokens; ++i) {
      const auto& want = c.tokens[static_cast<size_t>(i)];
      EXPECT_EQ(
          (std::vector<int>{r->ids[i], r->frame_first[i], r->frame_last[i], r->text_offset[i], r->text_length[i]}),
          want);
      // Every frame of a run has the same probability, so this fixes the value but does not tell a
      // mean over the run from a maximum.
      EXPECT_NEAR(r->probs[i], std::exp(4.0) / (std::exp(4.0) + 8), 1e-5);
    }
    canary_ctc_result_free(r);
  }
  // The frame is valid, so each null below comes from the one bad argument in its call.
  const std::vector<float> l = frames_of({0}, 9);
  EXPECT_EQ(canary_ctc_greedy_decode(nullptr, l.data(), 1, 9), nullptr);
  EXPECT_EQ(canary_ctc_greedy_decode(&ctx, nullptr, 1, 9), nullptr);
  EXPECT_EQ(canary_ctc_greedy_decode(&ctx, l.data(), 0, 9), nullptr);
  EXPECT_EQ(canary_ctc_greedy_decode(&ctx, l.data(), 1, 0), nullptr);
  // without a vocabulary nothing is a token
  ctx.vocab.clear();
  // Every id is now out of range, yet the arguments are good, so the result is an empty one and
  // not null.
  canary_ctc_result* r = canary_ctc_greedy_decode(&ctx, l.data(), 1, 9);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "");
  EXPECT_EQ(r->n_tokens, 0);
  canary_ctc_result_free(r);
  canary_ctc_result_free(nullptr);
}

// Runs the whole path from a backend name to timed tokens. Both names must open the same model and
// give the same result.
TEST(CanaryCtc, SessionTimesTokensByFrames) {
  // the bias picks "▁a" on every frame
  const fs::path path = write_model("session", {{"pick", "13"}});
  for (const char* backend : {"canary-ctc", "fastconformer-ctc"}) {
    SCOPED_TRACE(backend);
    sonus_session* s = sonus::open_session(path.c_str(), backend, 2, 0);
    ASSERT_NE(s, nullptr);
    const std::vector<float> pcm = tone(16000);
    sonus_result* r = sonus_session_transcribe_ex(s, pcm.data(), 16000, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->segments.size(), 1u);
    const sonus_segment& seg = r->segments[0];
    // The piece decodes to " a"; its leading space is trimmed from the text and from the token
    // alike.
    EXPECT_EQ(seg.text, "a");
    // One second of samples in centiseconds, taken from the audio and not from the frames.
    EXPECT_EQ(seg.t1, 100);
    ASSERT_EQ(seg.tokens.size(), 1u);
    EXPECT_EQ(seg.tokens[0].text, "a");
    EXPECT_EQ(seg.tokens[0].t0, 0);
    // All 13 encoder frames form one run, 0 to 12, and its end is the end of the last frame: 13 ×
    // 8 = 104. A token may thus end slightly after its segment.
    EXPECT_EQ(seg.tokens[0].t1, 104);
    sonus_result_free(r);
    sonus_session_close(s);
  }
}

}  // namespace
