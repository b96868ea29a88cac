// voxtral4b on small synthetic models: the load's checks and the delay scales, the front
// ends' frame counts, the causal encoder as one graph and as chunks over a rolling cache
// against the double-precision reference, and the language-model step with the scales.

#include "engine/families/voxtral4b/voxtral4b.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

#include "engine/core/tests/model_fixture.h"
#include "engine/families/voxtral4b/voxtral4b_impl.h"
#include "testing/reference_ops.h"
#include "testing/voxtral4b_model.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

// GoogleTest allows one stderr capture at a time, so a CaptureStderr must be closed by this call
// before the next one begins.
std::string capture_end() { return testing::internal::GetCapturedStderr(); }

// The layout with `params`, changed by `edit` before it is written.
fs::path write_model(const std::string& name, const qt::GgufParams& params,
                     const std::function<void(qt::GgufModel&)>& edit = {}) {
  // An unknown layout or a failed write comes back as an empty path, not as a test failure here;
  // the caller notices when the model does not open.
  auto model = qt::gguf_layout("voxtral4b", params);
  if (!model) return {};
  if (edit) edit(*model);
  const fs::path path = temp_dir() / (name + ".gguf");
  return qt::write_gguf(path.string(), *model) ? path : fs::path();
}

// The name is captured by value because the returned function outlives this call. A name the model
// lacks changes nothing.
std::function<void(qt::GgufModel&)> drop(const std::string& name) {
  return
      [name](qt::GgufModel& m) { std::erase_if(m.tensors, [&](const qt::GgufTensor& t) { return t.name == name; }); };
}

// The caller owns the context and hands it to voxtral4b_free. Tests that read the load's log lines
// pass a verbosity of 1.
voxtral4b_context* open(const fs::path& path, int verbosity = 0) {
  voxtral4b_context_params p = voxtral4b_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  return voxtral4b_init_from_file(path.c_str(), &p);
}

// The fixed seed repeats the same input within a test run, and the engine and the reference are
// given the same values.
std::vector<float> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Summed in double. The 1e-12 keeps the division defined: an all-zero vector yields 0, which fails
// the 0.999 bar instead of dividing by zero.
double cosine(const float* a, const float* b, int n) {
  double dot = 0, na = 0, nb = 0;
  for (int i = 0; i < n; ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / (std::sqrt(na) * std::sqrt(nb) + 1e-12);
}

TEST(Voxtral4b, LoadChecksAndReports) {
  // Builds an edit that changes a tensor's type and, when a shape is given, its shape; an empty
  // shape keeps the old one. The values are cleared because they were laid out for the former type
  // and shape. The arguments are copied into the returned function, as it runs after this call has
  // ended.
  auto retype = [](const std::string& name, ggml_type type, std::vector<int64_t> shape) {
    return [=](qt::GgufModel& m) {
      for (qt::GgufTensor& t : m.tensors)
        if (t.name == name) {
          t.type = type;
          if (!shape.empty()) t.shape = shape;
          t.values.clear();
        }
    };
  };
  // Each string in `lines` must occur somewhere in the captured log; an empty list leaves the log
  // unchecked.
  struct Case {
    const char* name;
    std::function<void(qt::GgufModel&)> edit;
    bool loads;
    std::vector<std::string> lines;
  };
  // The totals in the first case follow from layer counts, not from tensors found: 13 × 1 + 5 = 18
  // for one encoder layer and 11 × 4 + 2 = 46 for four decoder layers. The dropped tensor
  // therefore does not lower the 46.
  const Case cases[] = {
      {"a missing language-model tensor",
       drop("blk.3.ffn_up.weight"),
       false,
       {"voxtral4b: missing tensor 'blk.3.ffn_up.weight'\n", "voxtral4b: loaded 18 audio tensors + 46 LLM tensors\n",
        "voxtral4b: ERROR: 1 required tensors missing — GGUF file is corrupt or truncated.\n"
        "           If the file is > 2 GB, this may be a Windows fseek overflow bug.\n"
        "           Re-download the model or update Sonus to the latest version.\n"}},
      {"a missing optional bias", drop("audio.blk.0.attn_q.bias"), true, {}},
      {"delay scales in half precision",
       retype("blk.1.ada_norm_up.weight", GGML_TYPE_F16, {}),
       false,
       {"blk.1.ada_norm_up.weight"}},
      {"delay scales of the wrong size",
       retype("blk.0.ada_norm_down.weight", GGML_TYPE_F32, {16, 9}),
       false,
       {"blk.0.ada_norm_down.weight"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_model("load", {{"layers", "4"}}, c.edit);
    testing::internal::CaptureStderr();
    voxtral4b_context* ctx = open(path, 1);
    const std::string err = capture_end();
    EXPECT_EQ(ctx != nullptr, c.loads) << err;
    for (const std::string& line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << err;
    // Of these cases, just the one without the query bias is meant to load, and there the optional
    // lookup must have left a null pointer.
    if (ctx) {
      EXPECT_EQ(ctx->enc.layers[0].attn.bq, nullptr);
    }
    // Freeing null does nothing, so the refused cases need no branch.
    voxtral4b_free(ctx);
  }
  // the projections are fused unless the switch reads as 0
  for (const char* fused : {static_cast<const char*>(nullptr), "1", "0"}) {
    // The switch is read during the load, so it has to be set before the model is opened.
    const auto env = scoped_env("SONUS_VOXTRAL4B_FUSED_QKV", fused);
    voxtral4b_context* ctx = open(write_model("fused", {}));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->lm.layers[1].attn.wqkv != nullptr, fused == nullptr || fused[0] != '0') << (fused ? fused : "unset");
    voxtral4b_free(ctx);
  }
}

TEST(Voxtral4b, DelayScalesMatchTheReference) {
  // With width 32 the cosines fill 0 to 15 and the sines 16 to 31. Entry 0 has frequency 1, so its
  // angle is the delay itself, 6; entry 15 has the slowest frequency, about 0.000178, giving an
  // angle near 0.00107.
  std::vector<float> t(32);
  voxtral4b_time_embedding(6, 32, t.data());
  EXPECT_FLOAT_EQ(t[0], std::cos(6.0f));
  EXPECT_FLOAT_EQ(t[16], std::sin(6.0f));
  EXPECT_NEAR(t[15], std::cos(6.0 * std::exp(-std::log(10000.0) * 15.0 / 16.0)), 1e-6);

  const fs::path path = write_model("scales", {{"d", "32"}, {"ada", "8"}, {"seed", "5"}});
  const Mat want = ref::delay_scales(ref::read_weights(path.string()), 2, 32, 6);
  voxtral4b_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // Two layers of 32 scales lie end to end, so layer 1 starts at index 32.
  ASSERT_EQ(c->lm.ffn_scales.size(), 64u);
  for (int l = 0; l < 2; ++l) EXPECT_LT(ref::max_abs_diff(c->lm.ffn_scales.data() + 32 * l, want[l]), 1e-5) << l;
  voxtral4b_free(c);
  // a layer without its scale matrices keeps a row of zeros
  c = open(write_model("noscales", {{"d", "32"}}, [](qt::GgufModel& m) {
    drop("blk.1.ada_norm_down.weight")(m);
    drop("blk.1.ada_norm_up.weight")(m);
  }));
  ASSERT_NE(c, nullptr);
  // Layer 1 lost both matrices, so its half of the table must still hold the zeros it was filled
  // with.
  EXPECT_EQ(std::vector<float>(c->lm.ffn_scales.begin() + 32, c->lm.ffn_scales.end()), std::vector<float>(32, 0.0f));
  voxtral4b_free(c);
}

TEST(Voxtral4b, FrontEndFrameCounts) {
  voxtral4b_context* c = open(write_model("frames", {}));
  ASSERT_NE(c, nullptr);
  // whole audio: centred, the last frame dropped, then the first when the count is odd
  for (const auto& [samples, frames] : {std::pair{20480, 128}, std::pair{20320, 126}, std::pair{1280, 8}}) {
    // Worked through at 160 samples a hop: 20480 gives 129 centred frames and 128 after the drop;
    // 20320 gives 128, then 127, which is odd, so 126 remain; 1280 gives 9, then 8.
    const auto pcm = tone(samples);
    int mels = 0, got = 0;
    float* mel = voxtral4b_compute_mel(c, pcm.data(), samples, &mels, &got);
    ASSERT_NE(mel, nullptr);
    EXPECT_EQ(mels, 128);
    EXPECT_EQ(got, frames) << samples;
    // The engine returns this buffer for the caller to release with free.
    std::free(mel);
  }
  // streaming: whole 400-sample frames every 160, nothing centred
  const auto pcm = tone(1520);
  int frames = 0;
  // (1520 − 400) / 160 + 1 = 8 frames of 128 bins.
  EXPECT_EQ(voxtral4b_stream_mel(c, pcm.data(), 1520, &frames).size(), 128u * 8);
  EXPECT_EQ(frames, 8);
  voxtral4b_free(c);

  // A model written without its mel tables still loads, but both front ends then refuse: one with
  // null, the other with an empty vector.
  c = open(write_model("nomel", {{"mel", "0"}}));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(voxtral4b_compute_mel(c, pcm.data(), 1520, nullptr, nullptr), nullptr);
  EXPECT_TRUE(voxtral4b_stream_mel(c, pcm.data(), 1520, &frames).empty());
  voxtral4b_free(c);
}

TEST(Voxtral4b, EncoderMatchesTheReferenceWholeAndInChunks) {
  // a window of 12 encoder frames over 48: the mask and the rolling cache both matter
  const int W = 12, T = 96, D = 16;
  const fs::path path = write_model("encoder", {{"audio_layers", "2"}, {"window", "12"}, {"seed", "3"}});
  // Stored bin by bin, so bin b at frame t is at b × 96 + t.
  const std::vector<float> mel = random_values(128 * T, 9);
  voxtral4b_context* c = open(path);
  ASSERT_NE(c, nullptr);
  int n = 0, dim = 0;
  float* whole = voxtral4b_run_encoder(c, mel.data(), 128, T, &n, &dim);
  ASSERT_NE(whole, nullptr);
  // The 96 mel frames become 48 encoder frames, and stacking four at a time leaves 12 embeddings.
  ASSERT_EQ(n, T / 8);
  ASSERT_EQ(dim, 16);
  const Mat want = ref::causal_encoder(ref::read_weights(path.string()), mel, 128, T, 2, 2, 8, 1000000.0, W);
  Vec flat;
  for (const Vec& row : want) flat.insert(flat.end(), row.begin(), row.end());
  EXPECT_LT(ref::max_abs_diff(whole, flat), 1e-3);

  // chunks of 8 mel frames carried by the convolution contexts and a cache of W + 4 rows
  voxtral4b_encoder_cache cache;
  // 12 rows of window plus the 4 frames a chunk adds make 16.
  ASSERT_TRUE(voxtral4b_encoder_cache_alloc(c, cache, W + 4));
  // Both contexts start at zero for the silence before the audio: two mel frames of 128 bins for
  // the first convolution and one frame of width 16 for the second. They are passed back in with
  // every chunk, so they must live outside the loop.
  std::vector<float> mel_ctx(256, 0.0f), conv_ctx(D, 0.0f), frames;
  for (int at = 0; at < T; at += 8) {
    std::vector<float> chunk(128 * 8);
    // Rows are 96 long in the whole input but 8 long in a chunk, so each bin's 8 frames are copied
    // separately.
    for (int b = 0; b < 128; ++b) std::copy_n(mel.begin() + b * T + at, 8, chunk.begin() + b * 8);
    // The position counts encoder frames, half as many as mel frames: the chunk at mel frame 8
    // starts at position 4.
    const std::vector<float> out = voxtral4b_encode_chunk(c, cache, chunk.data(), 8, at / 2, mel_ctx, conv_ctx);
    ASSERT_EQ(out.size(), 4u * D) << at;
    frames.insert(frames.end(), out.begin(), out.end());
  }
  voxtral4b_encoder_cache_free(cache);
  // Projection waits until the chunks are joined: 48 frames go in and 12 embeddings come out, as
  // in the single graph.
  const std::vector<float> streamed = voxtral4b_project(c, frames.data(), T / 8);
  ASSERT_EQ(streamed.size(), flat.size());
  for (int i = 0; i < n; ++i) EXPECT_GT(cosine(streamed.data() + i * dim, whole + i * dim, dim), 0.999) << i;
  EXPECT_LT(ref::max_abs_diff(streamed.data(), flat), 1e-3);
  std::free(whole);

  // One fault per input: 12 frames is not a multiple of 8, 127 is the wrong number of bins, and 0
  // frames is empty.
  for (const auto& [bins, count] : {std::pair{128, 12}, std::pair{127, 16}, std::pair{128, 0}}) {
    EXPECT_EQ(voxtral4b_run_encoder(c, mel.data(), bins, count, &n, &dim), nullptr) << bins << " " << count;
  }
  voxtral4b_free(c);
}

TEST(Voxtral4b, LanguageModelStepMatchesTheReference) {
  const int d = 32, P = 39;
  const fs::path path =
      write_model("lm", {{"d", "32"}, {"heads", "4"}, {"kv_heads", "2"}, {"head_dim", "8"}, {"seed", "4"}});
  const auto weights = ref::read_weights(path.string());
  const Mat scales = ref::delay_scales(weights, 2, d, 6);
  // One embedding more than the prompt holds; the last serves as the single step after it.
  const std::vector<float> embeds = random_values(static_cast<size_t>(P + 1) * d, 2);
  Mat rows;
  for (int i = 0; i <= P; ++i) rows.emplace_back(embeds.begin() + i * d, embeds.begin() + (i + 1) * d);
  ref::DecoderShape shape{.layers = 2,
                          .heads = 4,
                          .kv_heads = 2,
                          .head_dim = 8,
                          .eps = 1e-5,
                          .theta = 1000000.0,
                          .attn_scale = 1.0 / std::sqrt(8.0)};
  shape.output = "token_embd.weight";
  shape.ffn_scales = &scales;
  // The reference recomputes from the first row both times, 39 rows and then 40, so a cached step
  // that matches `next` shows that the stored keys and values were used correctly.
  const Vec prompt = ref::decoder_logits(weights, Mat(rows.begin(), rows.begin() + P), shape);
  const Vec next = ref::decoder_logits(weights, rows, shape);
  // Ids count from zero, so the size is one above this id.
  const int V = qt::voxtral4b_layout_hi_id() + 1;
  for (const char* fused : {static_cast<const char*>(nullptr), "0"}) {
    SCOPED_TRACE(fused ? "separate" : "fused");
    const auto f = scoped_env("SONUS_VOXTRAL4B_FUSED_QKV", fused);
    // A full-precision cache keeps storage rounding out of the 1e-3 comparison.
    const auto kv = scoped_env("SONUS_KV_QUANT", "f32");
    voxtral4b_context* c = open(path);
    ASSERT_NE(c, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(voxtral4b_run_llm_kv(c, embeds.data(), 1, 0, nullptr, nullptr), nullptr);  // no cache yet
    capture_end();
    // Room for exactly 40 positions: the prompt of 39 and one step.
    ASSERT_EQ(voxtral4b_kv_init(c, P + 1), 1);
    ASSERT_EQ(voxtral4b_kv_init(c, 567), 1);  // the first cache stays
    int n_rows = 0, vocab = 0;
    const auto one = logits_of(voxtral4b_run_llm_kv(c, embeds.data(), P, 0, &n_rows, &vocab), V);
    // A prompt of 39 yields a single row of logits, the one for its last position.
    EXPECT_EQ(n_rows, 1);
    EXPECT_EQ(vocab, V);
    EXPECT_LT(ref::max_abs_diff(one.data(), prompt), 1e-3);
    const auto step = logits_of(voxtral4b_run_llm_kv(c, embeds.data() + P * d, 1, P, nullptr, nullptr), V);
    EXPECT_LT(ref::max_abs_diff(step.data(), next), 1e-3);
    // every step is checked against the cache's positions
    testing::internal::CaptureStderr();
    // One token at position 40 would need 41 places. The refusal also proves that the second
    // request, for 567, did not enlarge the cache.
    EXPECT_EQ(voxtral4b_run_llm_kv(c, embeds.data(), 1, P + 1, nullptr, nullptr), nullptr);
    EXPECT_NE(capture_end().find("voxtral4b: kv overflow"), std::string::npos);
    EXPECT_EQ(voxtral4b_run_llm_kv(c, embeds.data(), 0, 0, nullptr, nullptr), nullptr);
    voxtral4b_free(c);
  }
}

}  // namespace
