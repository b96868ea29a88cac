// moonshine-streaming on small synthetic models: front end, windowed encoder, cross keys and
// values and decoder steps against the double-precision reference; the masks and frame
// counts; the load's refusals and defaults; whole transcriptions through the session.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/moonshine_streaming/moonshine_streaming_impl.h"
#include "testing/moonshine_model.h"
#include "testing/moonshine_streaming_model.h"
#include "testing/reference_moonshine.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;
using Weights = std::map<std::string, Vec>;

// A model in a folder of its own with the moonshine vocabulary beside it (none when
// `tokenizer` is false), changed by `edit` before it is written.
fs::path write_model(const std::string& name, const qt::GgufParams& params, const ModelEdit& edit = {},
                     bool tokenizer = true) {
  auto model = qt::moonshine_streaming_model(params);
  EXPECT_TRUE(model.ok()) << model.error();
  // The EXPECT above lets the function go on, and an ASSERT cannot be used where a value is
  // returned, so a failed build ends here with an empty path.
  if (!model) return {};
  // The edit works on the model in memory, so changed keys, shapes and values are part of the file
  // that the loader reads.
  if (edit) edit(*model);
  const fs::path dir = temp_dir() / ("moonshine-streaming-" + name);
  fs::create_directories(dir);
  // Folders are reused by tests that pass the same name. Without this, a case that wants no
  // tokenizer would find the one left by the case before it.
  fs::remove(dir / "tokenizer.bin");
  const fs::path path = dir / "model.gguf";
  EXPECT_TRUE(qt::write_gguf(path.string(), *model).ok());
  if (tokenizer) {
    EXPECT_TRUE(qt::write_moonshine_tokenizer((dir / "tokenizer.bin").string(), qt::moonshine_layout_vocab()));
  }
  return path;
}

// Returns null when the loader refuses the file. Otherwise the caller owns the context and
// releases it with moonshine_streaming_free. The default verbosity of 0 overrides that of the
// default parameters.
moonshine_streaming_context* load(const fs::path& path, int verbosity = 0) {
  moonshine_streaming_params p = moonshine_streaming_context_default_params();
  p.verbosity = verbosity;
  return moonshine_streaming_init_from_file(path.c_str(), p);
}

// ---- the double-precision reference ----

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Rows of `cout` values from rows of cin: output t sees rows 2t − 4 … 2t, zeros before.
Mat causal_conv(const Mat& in, const Vec& w, const Vec& b, int cout) {
  // The width is taken from the first row, so the input must have at least one.
  const size_t cin = in[0].size();
  const size_t M = (in.size() - 1) / 2 + 1;
  Mat out(M, Vec(static_cast<size_t>(cout)));
  for (size_t t = 0; t < M; ++t)
    for (size_t o = 0; o < static_cast<size_t>(cout); ++o) {
      double s = b[o];
      // Sums straight from the definition instead of gathering columns first, so it shares no
      // indexing code with the encoder's version. The weights run over output channel, input
      // channel and then kernel place: with cin = 2, output 1, channel 0, place 3 is at (1·2 +
      // 0)·5 + 3 = 13.
      for (size_t c = 0; c < cin; ++c)
        for (size_t k = 0; k < 5; ++k) {
          // The cast comes before the subtraction because an unsigned 2t + k − 4 would wrap round.
          // For t = 0 and k = 1 the source is −3, which counts as a zero row.
          const ptrdiff_t src = static_cast<ptrdiff_t>(2 * t + k) - 4;
          if (src >= 0) s += w[(o * cin + c) * 5 + k] * in[static_cast<size_t>(src)][c];
        }
      out[t][o] = s;
    }
  return out;
}

Mat ref_frontend(const Weights& w, const std::vector<float>& pcm, int L, int G) {
  // The file stores the logarithm of the gain: 0.3 stands for about 1.35 and 12 for about 163000.
  const double k = std::exp(w.at("encoder.embedder.log_k")[0]);
  Mat y;
  // Stops at the last whole frame, as the front end does: 4000 samples at L = 80 give 50 rows, and
  // a shorter remainder is left out.
  for (size_t t = 0; t + static_cast<size_t>(L) <= pcm.size(); t += static_cast<size_t>(L)) {
    double mean = 0, var = 0;
    for (int j = 0; j < L; ++j) mean += pcm[t + static_cast<size_t>(j)];
    mean /= L;
    for (int j = 0; j < L; ++j)
      var += (pcm[t + static_cast<size_t>(j)] - mean) * (pcm[t + static_cast<size_t>(j)] - mean);
    var /= L;
    Vec row(static_cast<size_t>(L));
    for (int j = 0; j < L; ++j)
      row[static_cast<size_t>(j)] = std::asinh(k * (pcm[t + static_cast<size_t>(j)] - mean) / std::sqrt(var + 1e-8));
    y.push_back(row);
  }
  // The projection has no bias. From here the order is SiLU, the convolution to 2G channels, SiLU,
  // the convolution back to G, with nothing applied after the last.
  Mat a = ref::linear(y, w.at("encoder.embedder.linear.weight"));
  ref::apply(a, silu);
  a = causal_conv(a, w.at("encoder.embedder.conv1.weight"), w.at("encoder.embedder.conv1.bias"), 2 * G);
  ref::apply(a, silu);
  return causal_conv(a, w.at("encoder.embedder.conv2.weight"), w.at("encoder.embedder.conv2.bias"), G);
}

// A pointer into the map, valid while the map lives. Null says that the file has no such tensor,
// as in the case built without biases.
const Vec* optional(const Weights& w, const std::string& name) {
  const auto it = w.find(name);
  return it == w.end() ? nullptr : &it->second;
}

// Takes x by value and updates it layer by layer as the residual stream. Head counts and windows
// come from the loaded context, while the weights come from a separate reading of the file.
Mat ref_encoder(const Weights& w, const moonshine_streaming_context* c, Mat x) {
  const moonshine_streaming_hparams& h = c->hp;
  const int Dh = static_cast<int>(h.enc_head_dim);
  for (uint32_t l = 0; l < h.enc_layers; ++l) {
    const std::string b = "encoder.layers." + std::to_string(l) + ".";
    // Widened to signed 64-bit so that −left below is a negative number; negating the unsigned
    // field would give a huge positive one.
    const int64_t left = c->windows[l].left, right = c->windows[l].right;
    // The norm works in place, so it gets a copy; x must stay unnormalised for the addition after
    // the attention.
    Mat hn = x;
    ref::layer_norm(hn, w.at(b + "attn_norm.weight"), nullptr, 1e-5);
    const Mat a = ref::attention(ref::linear(hn, w.at(b + "attn.q.weight")), ref::linear(hn, w.at(b + "attn.k.weight")),
                                 ref::linear(hn, w.at(b + "attn.v.weight")), static_cast<int>(h.enc_heads),
                                 static_cast<int>(h.enc_kv_heads), Dh, 1.0 / std::sqrt(Dh), [&](size_t t, size_t j) {
                                   // The distance from query to key decides visibility directly,
                                   // without building a mask. For window 2/1 the allowed distances
                                   // are −2 to 1, so query 5 sees keys 3 to 6.
                                   const int64_t d = static_cast<int64_t>(j) - static_cast<int64_t>(t);
                                   return d >= -left && d <= right;
                                 });
    ref::add(x, ref::linear(a, w.at(b + "attn.o.weight")));
    hn = x;
    ref::layer_norm(hn, w.at(b + "ffn_norm.weight"), nullptr, 1e-5);
    hn = ref::linear(hn, w.at(b + "ffn.fc1.weight"), optional(w, b + "ffn.fc1.bias"));
    ref::apply(hn, ref::gelu_erf);
    ref::add(x, ref::linear(hn, w.at(b + "ffn.fc2.weight"), optional(w, b + "ffn.fc2.bias")));
  }
  ref::layer_norm(x, w.at("encoder.output_norm.weight"), nullptr, 1e-5);
  return x;
}

// What the cross keys and values are taken from: positions added, then the projection.
Mat ref_cross_input(const Weights& w, Mat x) {
  // Row t of the table is added to frame t, so the table needs at least as many rows as there are
  // frames. It is as wide as the encoder because the addition comes before any projection to the
  // decoder's width.
  if (const Vec* p = optional(w, "decoder.pos_emb.weight"))
    for (size_t t = 0; t < x.size(); ++t)
      for (size_t i = 0; i < x[t].size(); ++i) x[t][i] += (*p)[t * x[t].size() + i];
  if (const Vec* proj = optional(w, "decoder.enc_proj.weight")) x = ref::linear(x, *proj);
  return x;
}

TEST(MoonshineStreamingModel, FrontEndEncoderAndDecoderStepsMatchTheReference) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    bool silence;        // constant frames normalise to zero
    float log_k = 0.3f;  // a large gain drives the normalised samples far below zero
  };
  // The cases switch the optional parts on and off. With 13 frames, window 2/1 needs a mask while
  // 16/13 covers everything and gets none, so one graph holds both kinds of layer. Window 0/0 lets
  // a frame see itself alone. The gain of exp(12) reaches the range where a logarithm formula for
  // asinh would cancel in single precision.
  const std::vector<Case> cases = {
      {"positions and projection, one layer each", {}, false},
      {"no positions, no projection, f16 front end, no biases",
       {{"pos", "0"}, {"proj", "0"}, {"fe_type", "f16"}, {"bias", "0"}, {"seed", "3"}},
       false},
      {"two layers each side, narrow and wide windows",
       {{"enc_layers", "2"},
        {"layers", "2"},
        {"windows", "2/1,16/13"},
        {"g", "24"},
        {"heads", "3"},
        {"kv_heads", "1"},
        {"seed", "4"}},
       false},
      {"full rotation, a constant signal", {{"partial", "1"}, {"windows", "0/0"}}, true},
      {"a large front-end gain", {{"seed", "5"}}, false, 12.0f},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<float> pcm = noisy_tone(4000);  // 50 frames, 25 after the first convolution, 13 after both
    // 0.25 and its sum over 80 samples are exact in binary, so the mean equals each sample and the
    // differences are exactly zero.
    if (tc.silence) std::fill(pcm.begin(), pcm.end(), 0.25f);
    // Replaces the stored log-gain in each case, the default 0.3 included, whatever value the
    // model was built with.
    const fs::path path = write_model("ref", tc.params, [&](qt::GgufModel& m) {
      for (qt::GgufTensor& t : m.tensors)
        if (t.name == "encoder.embedder.log_k") t.values = {tc.log_k};
    });
    moonshine_streaming_context* c = load(path);
    ASSERT_NE(c, nullptr);
    // Read from the file a second time, so the expected values do not depend on how the context
    // stores or widens its tensors.
    const Weights w = ref::read_weights(path.string());
    const int G = static_cast<int>(c->hp.enc_width), T = 13;
    int frames = 0;
    const std::vector<float> front = moonshine_streaming_frontend(c, pcm.data(), static_cast<int>(pcm.size()), &frames);
    ASSERT_EQ(frames, T);
    const Mat want_front = ref_frontend(w, pcm, c->hp.frame_len, G);
    ASSERT_EQ(want_front.size(), static_cast<size_t>(T));
    // Compared frame by frame, so a failure names the frame where it starts; an error at the first
    // frames alone would point to the zero padding.
    for (int t = 0; t < T; ++t)
      EXPECT_LT(ref::rel_diff(front.data() + t * G, want_front[static_cast<size_t>(t)]), 1e-3) << "front end " << t;

    std::vector<float> enc;
    ASSERT_EQ(moonshine_streaming_encode(c, front.data(), T, enc), 0);
    // The reference continues from its own front end and the encoder from the computed one. The
    // differences of both stages therefore add up, and the limit of 1e-3 applies to the whole
    // chain so far.
    const Mat want_enc = ref_encoder(w, c, want_front);
    for (int t = 0; t < T; ++t)
      EXPECT_LT(ref::rel_diff(enc.data() + t * G, want_enc[static_cast<size_t>(t)]), 1e-3) << "encoder " << t;

    const int layers = static_cast<int>(c->hp.dec_layers), Hkv = static_cast<int>(c->hp.dec_kv_heads),
              Dh = static_cast<int>(c->hp.dec_head_dim);
    // The self cache has 8 places, enough for the five tokens fed below. The cross cache has
    // exactly one place per encoder frame.
    moonshine_kv_cache self, cross;
    ASSERT_TRUE(moonshine_kv_cache_create(self, layers, 8, Hkv, Dh));
    ASSERT_TRUE(moonshine_kv_cache_create(cross, layers, T, Hkv, Dh));
    ASSERT_TRUE(moonshine_streaming_cross_kv(c, enc, T, cross));
    // One matrix serves twice: as the source of the expected cross keys and values, and as the
    // encoder side of the reference decoder.
    const Mat m = ref_cross_input(w, want_enc);
    for (int l = 0; l < layers; ++l) {
      const std::string b = "decoder.layers." + std::to_string(l) + ".";
      // Keys and values go through the same check, each with its own weight. The cache is read
      // back as floats, so its tensors must be f32 for the byte count to fit.
      for (const auto& [tensor, name] : {std::pair{cross.k[static_cast<size_t>(l)], "cross_attn.k.weight"},
                                         std::pair{cross.v[static_cast<size_t>(l)], "cross_attn.v.weight"}}) {
        const Mat want = ref::linear(m, w.at(b + name));
        std::vector<float> got(static_cast<size_t>(ggml_nelements(tensor)));
        ggml_backend_tensor_get(tensor, got.data(), 0, got.size() * sizeof(float));
        EXPECT_LT(ref::cache_rows_diff(got, want, Hkv, Dh), 1e-3) << name;
      }
    }
    // Fed one at a time with the self cache carrying the past, while the reference computes all
    // the rows at once. Row i of the reference must match the step that feeds ids[i], so a fault
    // in the cached positions would show from the second step on.
    const std::vector<int32_t> ids = {1, 5, 7, 3, 12};
    ref::MoonshineDecoderShape s;
    s.layers = layers;
    s.heads = static_cast<int>(c->hp.dec_heads);
    s.kv_heads = Hkv;
    s.head_dim = Dh;
    s.rot = c->hp.rot_dims;
    s.ff = static_cast<int>(c->hp.dec_ff);
    const Mat logits = ref::moonshine_decoder_logits(w, s, m, ids);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    // Sizes the allocator's buffer for the decoder graph before the first step; the five steps
    // then share that allocator.
    ASSERT_TRUE(moonshine_decoder_reserve(c->dec, self, cross, alloc, 7));
    std::vector<float> row;
    for (size_t i = 0; i < ids.size(); ++i) {
      // A step adds its token to the self cache, so the tokens must go in order and none may be
      // repeated.
      ASSERT_EQ(moonshine_decoder_step(c->dec, self, cross, c->backend, alloc, ids[i], row, "test"), 0);
      ASSERT_EQ(row.size(), logits[i].size());
      EXPECT_LT(ref::rel_diff(row.data(), logits[i]), 1e-3) << "step " << i;
    }
    ggml_gallocr_free(alloc);
    moonshine_kv_cache_release(self);
    moonshine_kv_cache_release(cross);
    moonshine_streaming_free(c);
  }
}

TEST(MoonshineStreamingModel, WindowMasks) {
  struct Case {
    uint32_t left, right;
    int query;
    int first, last;  // keys the query sees; first > last: no mask at all
  };
  // With T = 10, 16/4 at query 0 is cut on the left and gives keys 0 to 4, and at query 9 it is
  // cut on the right and gives 0 to 9. The entries 16/10 and 10/10 reach T on both sides, the
  // smallest right side and the smallest pair for which the mask is left out.
  const std::vector<Case> cases = {
      {16, 4, 0, 0, 4}, {16, 4, 9, 0, 9},  {16, 4, 5, 0, 9},  {2, 1, 5, 3, 6},
      {0, 0, 7, 7, 7},  {16, 10, 0, 1, 0}, {10, 10, 3, 1, 0},
  };
  constexpr int T = 10;
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.left << "/" << tc.right << " query " << tc.query);
    const std::vector<ggml_fp16_t> mask = moonshine_streaming_mask({tc.left, tc.right}, T);
    if (tc.first > tc.last) {
      EXPECT_TRUE(mask.empty());
      continue;
    }
    ASSERT_EQ(mask.size(), static_cast<size_t>(T * T));
    for (int j = 0; j < T; ++j) {
      // Row tc.query of the table. Zero and infinity survive the way through half precision
      // unchanged, so exact comparison is right here.
      const float v = ggml_fp16_to_fp32(mask[static_cast<size_t>(tc.query * T + j)]);
      if (j >= tc.first && j <= tc.last)
        EXPECT_EQ(v, 0.0f) << j;
      else
        EXPECT_TRUE(std::isinf(v) && v < 0) << j;
    }
  }
}

TEST(MoonshineStreamingModel, FramesAndTokenLimits) {
  moonshine_streaming_context* c = load(write_model("frames", {}));
  ASSERT_NE(c, nullptr);
  // samples → encoder frames: N = n / 80, M = (N − 1) / 2 + 1, T = (M − 1) / 2 + 1
  for (const auto& [n, T] : std::vector<std::pair<int, int>>{{79, 0}, {80, 1}, {159, 1}, {400, 2}, {16000, 50}}) {
    EXPECT_EQ(moonshine_streaming_frames(c, n), T) << n;
    const std::vector<float> pcm = tone(n);
    // Starts at a value that no result can have, so the 79-sample case proves that the front end
    // writes 0 even when it returns early.
    int got = -1;
    EXPECT_EQ(moonshine_streaming_frontend(c, pcm.data(), n, &got).size(), static_cast<size_t>(T) * c->hp.enc_width);
    EXPECT_EQ(got, T) << n;
  }
  moonshine_streaming_free(c);
  // At 6.5 tokens a second, 16000 samples round up from 6.5 to 7, and 32000 give exactly 13.
  // Thirty seconds would give 195 and are held at 194, like everything longer.
  for (const auto& [n, limit] : std::vector<std::pair<int, int>>{
           {1, 1}, {16000, 7}, {16001, 7}, {32000, 13}, {30 * 16000, 194}, {60 * 16000, 194}})
    EXPECT_EQ(moonshine_streaming_max_tokens(n), limit) << n;
}

// ---- loading ----

TEST(MoonshineStreamingModel, RefusedFilesSayWhy) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    ModelEdit edit;
    bool tokenizer;
    std::string line;  // must appear on stderr; "@" is the model's folder
  };
  // The outer lambda copies the key into the edit it returns, because the edit runs later, when
  // the argument is gone.
  auto drop_key = [](const std::string& key) {
    return ModelEdit(
        [=](qt::GgufModel& m) { std::erase_if(m.keys, [&](const qt::GgufKey& k) { return k.name == key; }); });
  };
  // The C++ type of `value` decides the type stored in the file. Passing int32_t{1} for an
  // unsigned key keeps the number valid and makes the type alone the reason for refusal. A key
  // that the model lacks is not added.
  auto key_value = [](const std::string& key, qt::GgufValue value) {
    return ModelEdit([=](qt::GgufModel& m) {
      for (qt::GgufKey& k : m.keys)
        if (k.name == key) k.value = value;
    });
  };
  // Each case departs from a model that loads, so the expected line can be put down to that one
  // change. Lines ending in a newline fix the end of the message too; the others match its
  // beginning.
  const std::vector<Case> cases = {
      {"no vocabulary size",
       {},
       drop_key("moonshine_streaming.vocab_size"),
       true,
       "moonshine_streaming: invalid model metadata\n"},
      {"no encoder width",
       {},
       drop_key("moonshine_streaming.encoder.embedding_length"),
       true,
       "moonshine_streaming: invalid model metadata\n"},
      {"a signed block count",
       {},
       key_value("moonshine_streaming.encoder.block_count", int32_t{1}),
       true,
       "moonshine_streaming: key 'moonshine_streaming.encoder.block_count' is stored as i32, expected u32"},
      {"a double rope base",
       {},
       key_value("moonshine_streaming.rope.freq_base", 10000.0),
       true,
       "moonshine_streaming: key 'moonshine_streaming.rope.freq_base' is stored as f64, expected f32"},
      {"a window of another type",
       {},
       key_value("moonshine_streaming.encoder.layers.0.window_left", int32_t{3}),
       true,
       "moonshine_streaming: key 'moonshine_streaming.encoder.layers.0.window_left' is stored as i32, expected u32"},
      {"no decoder heads",
       {},
       key_value("moonshine_streaming.decoder.attention.head_count", uint32_t{0}),
       true,
       "moonshine_streaming: invalid model metadata (a head count of 0)\n"},
      {"kv heads not dividing",
       {},
       key_value("moonshine_streaming.encoder.attention.head_count_kv", uint32_t{3}),
       true,
       "moonshine_streaming: invalid model metadata (key/value heads must divide the heads)\n"},
      {"vocabulary beyond the output rows",
       {},
       key_value("moonshine_streaming.vocab_size", uint32_t{17}),
       true,
       "moonshine_streaming: vocab_size 17 or bos_token_id 1 beyond the 16 embedding and 16 output rows\n"},
      {"a missing tensor",
       {},
       drop_tensor("decoder.layers.0.cross_attn.v.weight"),
       true,
       "moonshine_streaming: required tensor 'decoder.layers.0.cross_attn.v.weight' not found in GGUF"},
      {"a quantised front-end weight",
       {{"fe_type", "bf16"}},
       {},
       true,
       "moonshine_streaming: tensor 'encoder.embedder.linear.weight' has type bf16, which this model cannot use"},
      {"widths apart without a projection",
       {{"d", "8"}, {"dec_heads", "2"}, {"dec_kv_heads", "2"}},
       drop_tensor("decoder.enc_proj.weight"),
       true,
       "moonshine_streaming: encoder width 16 differs from decoder width 8 without decoder.enc_proj\n"},
      {"a tensor of another shape",
       {},
       reshape_tensor("encoder.layers.0.attn.k.weight", {16, 4}),
       true,
       "moonshine_streaming: tensor 'encoder.layers.0.attn.k.weight' has shape [16, 4, 1, 1]"},
      {"no tokenizer", {}, {}, false, "moonshine_streaming: failed to load tokenizer from '@/tokenizer.bin'\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path path = write_model("bad", tc.params, tc.edit, tc.tokenizer);
    testing::internal::CaptureStderr();
    moonshine_streaming_context* c = load(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    // The context is expected to be null, which the call accepts. If a file is loaded by mistake,
    // this still releases it.
    moonshine_streaming_free(c);
    std::string line = tc.line;
    // The folder is known only after the model is written, so the placeholder is filled in here,
    // just before the search.
    for (size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, path.parent_path().string());
    EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
  }
}

TEST(MoonshineStreamingModel, FileCutInsideATensorIsRefused) {
  const fs::path path = write_model("cut", {});
  const auto size = fs::file_size(path);
  // GGUF keeps tensor data at the end of the file, so losing 100 bytes leaves the keys and tensor
  // descriptions whole. The loader has to notice that the data stops before a described tensor
  // does.
  fs::resize_file(path, size - 100);
  testing::internal::CaptureStderr();
  moonshine_streaming_context* c = load(path);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c, nullptr);
  moonshine_streaming_free(c);
  // Looks for the tag alone, so the wording of the message can change without breaking this test.
  EXPECT_NE(err.find("moonshine_streaming: "), std::string::npos) << err;
}

TEST(MoonshineStreamingModel, DefaultsOfMissingKeys) {
  auto drop_keys = [](std::vector<std::string> keys) {
    return ModelEdit([=](qt::GgufModel& m) {
      std::erase_if(m.keys,
                    [&](const qt::GgufKey& k) { return std::find(keys.begin(), keys.end(), k.name) != keys.end(); });
    });
  };
  {
    // The key/value head counts are built as 4 and their keys then dropped. The tensors thus have
    // the width for the count expected below, and the file differs from a complete one only in
    // what it leaves out.
    moonshine_streaming_context* c =
        load(write_model("defaults", {{"enc_layers", "2"}, {"windows", "-"}, {"kv_heads", "4"}, {"dec_kv_heads", "4"}},
                         drop_keys({"moonshine_streaming.audio.frame_ms", "moonshine_streaming.audio.sample_rate",
                                    "moonshine_streaming.encoder.attention.head_count_kv",
                                    "moonshine_streaming.decoder.attention.head_count_kv"})));
    ASSERT_NE(c, nullptr);
    // 5 ms at 16000 samples a second.
    EXPECT_EQ(c->hp.frame_len, 80);
    ASSERT_EQ(c->windows.size(), 2u);
    // Both layers must get the defaults of the window struct, so the vector is filled to the
    // number of layers even when the file names no windows.
    for (const moonshine_streaming_window& w : c->windows) {
      EXPECT_EQ(w.left, 16u);
      EXPECT_EQ(w.right, 4u);
    }
    EXPECT_EQ(c->hp.enc_kv_heads, 4u);
    EXPECT_EQ(c->hp.dec_kv_heads, 4u);
    moonshine_streaming_free(c);
  }
  // 10 ms frames at 16 kHz: 160 samples (the projection is as wide)
  moonshine_streaming_context* c = load(write_model("frame160", {}, [](qt::GgufModel& m) {
    // The frame length and the input width of the projection have to change together, since the
    // projection multiplies whole frames.
    for (qt::GgufKey& k : m.keys)
      if (k.name == "moonshine_streaming.audio.frame_ms") k.value = 10.0f;
    for (qt::GgufTensor& t : m.tensors)
      if (t.name == "encoder.embedder.linear.weight") t.shape[0] = 160;
  }));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->hp.frame_len, 160);
  // 16000 / 160 gives 100 frames, then 50, then 25: half of what 5 ms frames give.
  EXPECT_EQ(moonshine_streaming_frames(c, 16000), 25);
  moonshine_streaming_free(c);
}

// ---- whole transcriptions ----

struct Transcript {
  // True once a result came back, even one with empty text; false when the session or the
  // transcription was refused.
  bool ok = false;
  std::string text;
  // The pieces of the one segment if it has any, otherwise its tokens.
  std::vector<sonus_token> tokens;
  // Everything written to standard error from opening to closing, on success and on failure.
  std::string err;
};

Transcript transcribe(const fs::path& model, const std::vector<float>& pcm) {
  Transcript out;
  // Starts before the session opens so that the loader's lines are caught as well.
  testing::internal::CaptureStderr();
  sonus_session* s = sonus::open_session(model.c_str(), "moonshine-streaming", 2, 0);
  sonus_result* r = s ? sonus_session_transcribe_ex(s, pcm.data(), static_cast<int>(pcm.size()), nullptr) : nullptr;
  if (r) {
    out.ok = true;
    EXPECT_EQ(r->segments.size(), 1u);
    out.text = r->segments[0].text;
    out.tokens = r->segments[0].pieces.empty() ? r->segments[0].tokens : r->segments[0].pieces;
  }
  // Text and tokens have been copied by now, so the result can go, and the session after it. Both
  // calls also run with null after a failure.
  sonus_result_free(r);
  sonus_session_close(s);
  out.err = testing::internal::GetCapturedStderr();
  // Checked after the capture has ended, so the message can include the captured text. The closed
  // session is only compared with null here.
  EXPECT_NE(s, nullptr) << out.err;
  return out;
}

TEST(MoonshineStreamingTranscribe, HandSetModelsThroughTheSession) {
  const fs::path successor = write_model("successor", {{"hand", "successor"}, {"enc_layers", "2"}});
  // one second: 50 encoder frames and at most 7 tokens
  const Transcript one = transcribe(successor, noisy_tone(16000));
  ASSERT_TRUE(one.ok) << one.err;
  EXPECT_EQ(one.text, "Hello world. abc");
  // The count equals the limit for one second of audio, so decoding stopped at the limit and not
  // at an end token. The text above also lacks the leading space that the first word's token still
  // has.
  ASSERT_EQ(one.tokens.size(), 7u);
  EXPECT_EQ(one.tokens[0].text, "");  // <0x0A> stays a token without text
  EXPECT_EQ(one.tokens[1].text, " Hello");
  for (const sonus_token& t : one.tokens) {
    // −1 on both ends marks a token without times, which this family does not supply.
    EXPECT_EQ(t.t0, -1);
    EXPECT_EQ(t.t1, -1);
    EXPECT_GT(t.p, 0.9f);
    EXPECT_LE(t.p, 1.0f);
  }
  for (const char* line :
       {"moonshine_streaming: enc=2L×16 dec=1L×16 vocab=16 (enc_h=16 dec_h=16)\n",
        "moonshine_streaming: 16000 samples → 50 encoder frames\n",
        "moonshine_streaming: cross-KV precomputed (1 layers)\n", "moonshine_streaming: decoder produced 7 tokens\n"})
    EXPECT_NE(one.err.find(line), std::string::npos) << line << one.err;
  // The encoder's debug line must stay away here, as neither the verbosity nor the environment
  // asks for it.
  EXPECT_EQ(one.err.find("encoder 2 layers done"), std::string::npos);

  // 400 samples are 5 front-end frames, 3 after the first convolution and 2 after the second.
  const Transcript short_one = transcribe(successor, noisy_tone(400));
  EXPECT_NE(short_one.err.find("moonshine_streaming: 400 samples → 2 encoder frames\n"), std::string::npos)
      << short_one.err;
  EXPECT_EQ(short_one.tokens.size(), 1u);  // 400 samples allow one token
  // One sample less than a frame leaves no encoder input, and the session returns no result.
  EXPECT_FALSE(transcribe(successor, noisy_tone(79)).ok);

  {
    // The block limits how long the variable is set, so the transcriptions after it run without
    // debug lines.
    const auto bench = scoped_env("MOONSHINE_STREAMING_BENCH", "1");
    const Transcript b = transcribe(successor, noisy_tone(800));
    EXPECT_NE(b.err.find("moonshine_streaming: encoder 2 layers done\n"), std::string::npos) << b.err;
    EXPECT_NE(b.err.find("  pre-gallocr: enc.0.attn.q[0..3] = ["), std::string::npos) << b.err;
  }

  // This model ends at once. An empty transcript is still a success, unlike the refusal of audio
  // that is too short.
  const Transcript end = transcribe(write_model("end", {{"hand", "end"}}), noisy_tone(16000));
  ASSERT_TRUE(end.ok) << end.err;
  EXPECT_EQ(end.text, "");
  EXPECT_TRUE(end.tokens.empty());

  // 50 frames with a table of 20 positions: refused with the reason
  const Transcript few = transcribe(write_model("pos20", {{"hand", "successor"}, {"pos", "20"}}), noisy_tone(16000));
  EXPECT_FALSE(few.ok);
  EXPECT_NE(few.err.find("moonshine_streaming: 50 encoder frames exceed the 20 rows of decoder.pos_emb.weight\n"),
            std::string::npos)
      << few.err;
}

TEST(MoonshineStreamingTranscribe, DirectCallsAndTokenTexts) {
  // The calls taking a context must accept null: an empty string, no result and nothing to free
  // are the expected answers.
  EXPECT_STREQ(moonshine_streaming_token_text(nullptr, 4), "");
  EXPECT_EQ(moonshine_streaming_transcribe(nullptr, nullptr, 0), nullptr);
  moonshine_streaming_free(nullptr);
  moonshine_streaming_context* c = load(write_model("direct", {{"hand", "successor"}}));
  ASSERT_NE(c, nullptr);
  // Id 4 is an ordinary word. Id 3 is the newline byte and 1 the start token, both without text;
  // 99 and −1 lie outside the vocabulary and must give an empty string too.
  for (const auto& [id, text] :
       std::vector<std::pair<int, const char*>>{{4, " Hello"}, {3, ""}, {1, ""}, {99, ""}, {-1, ""}})
    EXPECT_STREQ(moonshine_streaming_token_text(c, id), text) << id;
  char* described = moonshine_streaming_describe(c);
  ASSERT_NE(described, nullptr);
  EXPECT_NE(std::string(described).find("\"windows\":[[16,4]]},\"vocabulary\":16"), std::string::npos) << described;
  std::free(described);
  const std::vector<float> pcm = noisy_tone(16000);
  // With a valid context, an empty length and a null pointer must each be refused on their own.
  EXPECT_EQ(moonshine_streaming_transcribe(c, pcm.data(), 0), nullptr);
  EXPECT_EQ(moonshine_streaming_transcribe(c, nullptr, 16000), nullptr);
  sonus_token_result* r = moonshine_streaming_transcribe(c, pcm.data(), static_cast<int>(pcm.size()));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "Hello world. abc");
  ASSERT_EQ(r->count, 7);
  // The hand-set model answers with the next id each time, from 3 to 9. The start token 1 that
  // begins the decoding is not part of the result.
  const int want[] = {3, 4, 5, 6, 7, 8, 9};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r->ids[i], want[i]);
  sonus_token_result_free(r);
  moonshine_streaming_free(c);

  // debug lines at verbosity 2; a call longer than the windowed attention takes is refused
  c = load(write_model("long", {{"hand", "successor"}, {"pos", "0"}}), 2);
  ASSERT_NE(c, nullptr);
  testing::internal::CaptureStderr();
  // Half a second gives 25 encoder frames and allows 4 tokens, enough for the lines of steps 0 and
  // 1 looked for below.
  sonus_token_result_free(moonshine_streaming_transcribe(c, pcm.data(), 8000));
  // 320 samples make one encoder frame, so this is one frame over the limit: 32772 front-end
  // frames, then 16386, then 8193.
  const std::vector<float> long_pcm(8193 * 320, 0.1f);
  EXPECT_EQ(moonshine_streaming_transcribe(c, long_pcm.data(), static_cast<int>(long_pcm.size())), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* line : {"  frontend[0,:8] = [", "  enc_out[0..7]: [", "  dec step 0: token=3\n",
                           "  dec step 1: token=4\n", "moonshine_streaming: encoder 1 layers done\n",
                           "moonshine_streaming: 8193 encoder frames exceed the 8192 one call takes\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  moonshine_streaming_free(c);
}

TEST(MoonshineStreamingModel, TokenizerBesideTheModel) {
  auto model = qt::moonshine_streaming_model({});
  ASSERT_TRUE(model.ok());
  // a backslash ends the folder as a slash does: DIR holding "sub\model.gguf" reads DIR/sub/tokenizer.bin
  const fs::path dir = temp_dir() / "moonshine-streaming-tok";
  fs::create_directories(dir / "sub");
  // Twenty tokens, where the model's own vocabulary has 16. The count checked below therefore
  // shows that this file was read, and that a longer tokenizer is accepted.
  ASSERT_TRUE(qt::write_moonshine_tokenizer((dir / "sub" / "tokenizer.bin").string(), qt::moonshine_layout_vocab(20)));
  // On a system where a backslash is an ordinary character, the second path is a file directly in
  // `dir`. No tokenizer lies there, so loading succeeds only if the backslash is taken as the end
  // of the folder.
  for (const fs::path& path : {dir / "sub" / "model.gguf", dir / "sub\\model.gguf"}) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(qt::write_gguf(path.string(), *model).ok());
    moonshine_streaming_context* c = load(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->tokenizer.tokens.size(), 20u);
    moonshine_streaming_free(c);
  }
}

}  // namespace
