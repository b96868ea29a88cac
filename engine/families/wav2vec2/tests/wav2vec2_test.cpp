// wav2vec2 on small synthetic models: the load's checks, logits of every architecture
// variant against a double-precision forward pass, the host loops against the graphs,
// greedy CTC decoding, the logits call and whole transcriptions of the hand-set tone model.

#include "engine/families/wav2vec2/wav2vec2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>

#include "engine/core/ctc.h"
#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/sonus.h"
#include "testing/fixtures.h"
#include "testing/reference_ops.h"
#include "testing/wav2vec2_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::transpose;
using ref::Vec;

// Writes the layout with `params`, without the tensors named in `drop` and with the
// "wav2vec2." keys named in `keys` set to their values.
fs::path write_model(const qt::TempDir& dir, const std::string& name, const qt::GgufParams& params,
                     const std::vector<std::string>& drop = {}, const std::map<std::string, uint32_t>& keys = {}) {
  // Any failure comes back as an empty path, which the tests check before they read a refused load
  // as the expected outcome.
  auto model = qt::wav2vec2_model(params);
  if (!model) return {};
  // Only the tensor list is thinned; the keys still announce the full architecture, which is the
  // mismatch the load checks rely on.
  for (const auto& d : drop) std::erase_if(model->tensors, [&](const qt::GgufTensor& t) { return t.name == d; });
  // Strips the prefix up to the first dot, so "wav2vec2.num_hidden_layers" is looked up as
  // "num_hidden_layers". Only keys the layout already has are changed, and the tensors stay as
  // they were.
  for (auto& k : model->keys)
    if (auto it = keys.find(k.name.substr(k.name.find('.') + 1)); it != keys.end()) k.value = it->second;
  const fs::path path = dir / (name + ".gguf");
  return qt::write_gguf(path.string(), *model) ? path : fs::path();
}

// A record loaded from `path`, released when the test ends.
struct Loaded {
  // Declared before ok because members are initialised in this order and the initialiser of ok
  // fills c. The destructor releases the record after a failed load too.
  wav2vec2_context c;
  bool ok;
  explicit Loaded(const fs::path& path) : ok(wav2vec2_init_from_file(path.c_str(), wav2vec2_default_hparams(&c))) {}
  ~Loaded() { wav2vec2_context_destroy(&c); }
};

// Amplitude stays within 0.7. The generator is seeded by the caller, so a test sees the same
// samples on each run of one build.
std::vector<float> noisy_tone(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.5f * std::sin(0.17f * static_cast<float>(i)) + u(rng);
  return pcm;
}

// The whole network in double precision, straight from the file's weights; the
// architecture comes from the loaded record. With q8 the matrices are q8_0, and their
// inputs are rounded as ggml rounds them.
Mat reference_logits(const fs::path& path, const wav2vec2_context& c, const std::vector<float>& pcm, bool q8) {
  auto W = ref::read_weights(path.string());
  // x is taken by value, so rounding it for q8_0 leaves the caller's matrix as it was. The weights
  // need no such step here, as they come from the file.
  auto lin = [&](Mat x, const Vec& w, const Vec* b) {
    if (q8) ref::round_q8_0(x);
    return ref::linear(x, w, b);
  };
  // Looks before indexing: W[n] on a missing name would add an empty entry, and a later count
  // would then report the tensor as present.
  auto opt = [&](const std::string& n) { return W.count(n) ? &W[n] : nullptr; };
  const wav2vec2_hparams& hp = c.hp;
  const double eps = hp.layer_norm_eps;
  Vec x(pcm.begin(), pcm.end());
  double mean = 0, sq = 0;
  for (double v : x) mean += v, sq += v * v;
  mean /= static_cast<double>(x.size());
  // The max catches a variance that rounding pushed just below zero, and the added 1e-7 keeps
  // silence from dividing by zero.
  const double var = std::max(sq / static_cast<double>(x.size()) - mean * mean, 0.0) + 1e-7;
  for (double& v : x) v = (v - mean) / std::sqrt(var);

  // The convolutions want one row per channel, the norms and products one row per frame. Each
  // transpose below switches between the two.
  Mat act = {x};  // channel rows
  for (uint32_t i = 0; i < hp.num_feat_extract_layers; ++i) {
    const std::string p = "cnn." + std::to_string(i) + ".";
    act = ref::conv1d(act, W[p + "conv.weight"], opt(p + "conv.bias"), static_cast<int>(hp.conv_dim[i]),
                      static_cast<int>(hp.conv_kernel[i]), static_cast<int>(hp.conv_stride[i]), 0);
    // The file decides whether a layer has a norm; the type in the record only decides along which
    // axis it runs.
    if (W.count(p + "norm.weight")) {
      const Vec &w = W[p + "norm.weight"], &b = W[p + "norm.bias"];
      // Type 1 normalises each frame over its channels, hence the transposes.
      if (hp.feat_extract_norm_type == 1) {
        act = transpose(act);
        ref::layer_norm(act, w, &b, eps);
        act = transpose(act);
      } else {
        // Here each channel is normalised over time on its own. Its single weight and bias are
        // spread over the row, because layer_norm takes one value per column.
        for (size_t ch = 0; ch < act.size(); ++ch) {
          Mat row = {act[ch]};
          const Vec bc(act[ch].size(), b[ch]);
          ref::layer_norm(row, Vec(act[ch].size(), w[ch]), &bc, eps);
          act[ch] = row[0];
        }
      }
    }
    ref::apply(act, ref::gelu_tanh);
  }
  Mat P = transpose(act);
  ref::layer_norm(P, W["feat_proj.ln.weight"], &W["feat_proj.ln.bias"], eps);
  P = lin(P, W["feat_proj.weight"], &W["feat_proj.bias"]);

  const int H = static_cast<int>(hp.hidden_size), T = static_cast<int>(P.size());
  // Channels per group: a width of 48 in 3 groups gives 16.
  const int Hg = H / static_cast<int>(hp.num_conv_pos_embedding_groups);
  Mat X = transpose(P);
  for (int part = 0; part < c.n_pos_conv_parts; ++part) {
    // The plain name is used only for a single part whose tensor exists under it. A stack, or a
    // single part stored the numbered way, reads "pos_conv.0." and so on.
    const std::string n =
        c.n_pos_conv_parts > 1 || !W.count("pos_conv.weight") ? "pos_conv." + std::to_string(part) + "." : "pos_conv.";
    const Vec& w = W[n + "weight"];
    const Vec* b = opt(n + "bias");
    // The kernel length follows from the weight's size, since it holds Hg * H * K values. The left
    // padding is (K - 1) / 2: 2 for a kernel of 5, and 7 for one of 16, which then reaches 8
    // frames to the right.
    const int K = static_cast<int>(w.size()) / (Hg * H), pl = (K - 1) / 2;
    Mat Y(static_cast<size_t>(H), Vec(static_cast<size_t>(T)));
    // A direct grouped convolution that keeps the T frames. Each output channel reads only its own
    // group: with Hg = 16, channel 20 has ch / Hg = 1 and reads inputs 16 to 31.
    for (int ch = 0; ch < H; ++ch)
      for (int t = 0; t < T; ++t) {
        double s = b ? (*b)[static_cast<size_t>(ch)] : 0.0;
        for (int i = 0; i < Hg; ++i)
          for (int k = 0; k < K; ++k) {
            const int src = t + k - pl;
            // Positions outside the signal count as zeros, so they are simply left out of the sum.
            if (src >= 0 && src < T) s += w[(static_cast<size_t>(ch) * Hg + i) * K + k] * X[(ch / Hg) * Hg + i][src];
          }
        Y[ch][t] = s;
      }
    // Only a stack normalises after each part, with unit weights and no bias, so the file holds no
    // norm tensors for it.
    if (c.n_pos_conv_parts > 1) {
      Y = transpose(Y);
      ref::layer_norm(Y, Vec(Y[0].size(), 1.0), nullptr, eps);
      Y = transpose(Y);
    }
    ref::apply(Y, ref::gelu_tanh);
    // Each part works on the previous part's output; the projected features P are added once,
    // after the last part.
    X = Y;
  }
  Mat h = P;
  ref::add(h, transpose(X));

  // The encoder norm is applied exactly once, either here or after the last layer.
  if (hp.global_ln_before_encoder) ref::layer_norm(h, W["enc.ln.weight"], &W["enc.ln.bias"], eps);
  const int nh = static_cast<int>(hp.num_attention_heads), d = H / nh;
  const bool pre = hp.do_stable_layer_norm != 0;
  for (uint32_t l = 0; l < hp.num_hidden_layers; ++l) {
    const std::string p = "enc." + std::to_string(l) + ".";
    auto w = [&](const std::string& n) { return &W[p + n]; };
    // The branch works on a copy, as h itself is needed for the residual sum.
    Mat s = h;
    if (pre) ref::layer_norm(s, *w("ln1.weight"), w("ln1.bias"), eps);
    const Mat q = lin(s, *w("attn.q.weight"), w("attn.q.bias"));
    const Mat k = lin(s, *w("attn.k.weight"), w("attn.k.bias"));
    const Mat v = lin(s, *w("attn.v.weight"), w("attn.v.bias"));
    // Heads for queries and for keys and values are the same number, and the mask admits every
    // pair, so each frame attends to the whole clip.
    const Mat att = ref::attention(q, k, v, nh, nh, d, 1.0 / std::sqrt(static_cast<double>(d)),
                                   [](size_t, size_t) { return true; });
    Mat a = h;
    ref::add(a, lin(att, *w("attn.out.weight"), w("attn.out.bias")));
    Mat f;
    // In the pre-norm form the feed-forward input is a normalised copy and the residual a stays
    // raw. In the post-norm form ln1 is applied to the sum itself, so the residual is normalised
    // as well.
    if (pre) {
      f = a;
      ref::layer_norm(f, *w("ln2.weight"), w("ln2.bias"), eps);
    } else {
      ref::layer_norm(a, *w("ln1.weight"), w("ln1.bias"), eps);
      f = a;
    }
    f = lin(f, *w("ffn.fc1.weight"), w("ffn.fc1.bias"));
    ref::apply(f, ref::gelu_tanh);
    h = a;
    ref::add(h, lin(f, *w("ffn.fc2.weight"), w("ffn.fc2.bias")));
    // The post-norm counterpart: ln2 closes the layer here, while the pre-norm form has already
    // used it before the feed-forward part.
    if (!pre) ref::layer_norm(h, *w("ln2.weight"), w("ln2.bias"), eps);
  }
  if (!hp.global_ln_before_encoder) ref::layer_norm(h, W["enc.ln.weight"], &W["enc.ln.bias"], eps);
  return lin(h, W["lm_head.weight"], opt("lm_head.bias"));
}

// A size mismatch returns infinity, so the caller's upper bound fails and nothing is compared past
// the end. Rows are joined frame by frame, the order in which the logits come out.
double max_diff(const std::vector<float>& got, const Mat& want) {
  Vec flat;
  for (const Vec& r : want) flat.insert(flat.end(), r.begin(), r.end());
  if (got.size() != flat.size()) return INFINITY;
  return ref::max_abs_diff(got.data(), flat);
}

// params holds only the departures from the synthetic model's defaults, so {} is the default
// architecture.
struct Variant {
  const char* name;
  qt::GgufParams params;
  bool exact_products = true;  // f32 products, which the host loops compute alike
};

// Every architecture choice of the family, each on a model of its own.
const std::vector<Variant>& variants() {
  // Built once and shared, so the reference test and the host-loop test walk the same list.
  static const std::vector<Variant> v = {
      {"group norm, pre-norm layers, encoder norm last", {}},
      {"layer norm, post-norm layers, encoder norm first",
       {{"feat_norm", "layer"}, {"stable", "0"}, {"ln_first", "1"}}},
      {"pre-norm layers, encoder norm first", {{"ln_first", "1"}}},
      {"post-norm layers, encoder norm last", {{"stable", "0"}}},
      {"no feature norm, three heads", {{"feat_norm", "none"}, {"hidden", "48"}, {"heads", "3"}, {"pos_groups", "3"}}},
      {"a stack of five positional convolutions, odd kernel", {{"pos_parts", "5"}, {"pos_kernel", "5"}}},
      {"no layers, no LM-head bias", {{"layers", "0"}, {"lm_bias", "0"}}},
      // ggml rounds the activations to f16 (to 8 bits for q8_0) inside these products
      {"f16 convolutions", {{"conv_type", "f16"}}, false},
      {"q8_0 matrices", {{"type", "q8_0"}}, false},
  };
  return v;
}

TEST(Wav2vec2, LogitsMatchTheReferenceInEveryVariant) {
  qt::TempDir dir;
  const std::vector<float> pcm = noisy_tone(4000, 3);
  // Each round overwrites the same file, and the record from the round before has been released by
  // then.
  for (const Variant& v : variants()) {
    const fs::path path = write_model(dir, "m", v.params);
    ASSERT_FALSE(path.empty()) << v.name;
    Loaded m(path);
    ASSERT_TRUE(m.ok) << v.name;
    const std::vector<float> got = wav2vec2_forward(&m.c, pcm.data(), static_cast<int>(pcm.size()), 2);
    ASSERT_EQ(got.size(), 12u * m.c.hp.vocab_size) << v.name;  // (4000 - 400) / 320 + 1 frames
    // Only the q8_0 entry sets "type". The f16 entry sets "conv_type" and is compared with the
    // unrounded reference, within the same tolerance.
    const bool q8 = v.params.count("type") > 0;
    EXPECT_LT(max_diff(got, reference_logits(path, m.c, pcm, q8)), 1e-3) << v.name;
  }
}

TEST(Wav2vec2, HostLoopsEqualTheGraphs) {
  qt::TempDir dir;
  const std::vector<float> pcm = noisy_tone(6000, 4);
  for (const Variant& v : variants()) {
    // Variants whose graphs round their inputs inside the product cannot agree with plain float
    // loops to this tolerance.
    if (!v.exact_products) continue;
    Loaded m(write_model(dir, "m", v.params));
    ASSERT_TRUE(m.ok) << v.name;
    const std::vector<float> graph = wav2vec2_forward(&m.c, pcm.data(), static_cast<int>(pcm.size()), 2);
    ASSERT_FALSE(graph.empty());
    // One seam at a time: the rest of the pass stays on the graphs, so a difference points at the
    // loop named in the message.
    for (unsigned seam : {kWav2vec2HostConv, kWav2vec2HostPosConv, kWav2vec2HostEncoder}) {
      m.c.force_host = seam;
      const std::vector<float> host = wav2vec2_forward(&m.c, pcm.data(), static_cast<int>(pcm.size()), 2);
      // Has to stop the test on a mismatch, because the loop below indexes both vectors by the
      // size of the first.
      ASSERT_EQ(host.size(), graph.size()) << v.name << " seam " << seam;
      double worst = 0;
      for (size_t i = 0; i < host.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(host[i] - graph[i])));
      // Ten times tighter than the bound against the reference, as both sides here compute in
      // single precision from the same weights.
      EXPECT_LT(worst, 1e-4) << v.name << " seam " << seam;
    }
  }
}

TEST(Wav2vec2, AFailingGraphEndsThePassWithALine) {
  qt::TempDir dir;
  Loaded m(write_model(dir, "m", {}));
  ASSERT_TRUE(m.ok);
  // Makes the graphs fail without a damaged model, so the load above still succeeds and the
  // failure falls within the pass.
  m.c.force_host = kWav2vec2FailGraphs;
  const std::vector<float> pcm = noisy_tone(4000, 5);
  testing::internal::CaptureStderr();
  // the feature projection has no host form: its output would be bias only
  EXPECT_TRUE(wav2vec2_forward(&m.c, pcm.data(), 4000, 2).empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[wav2vec2] feature projection failed"), std::string::npos);
}

TEST(Wav2vec2, LoadChecks) {
  qt::TempDir dir;
  // A case states what to take out or overwrite, whether the load succeeds, and which texts must
  // appear on standard error. Texts are matched as parts of the output, so other lines do not
  // disturb a case.
  struct Case {
    const char* name;
    qt::GgufParams params;
    std::vector<std::string> drop;
    bool opens;
    std::vector<std::string> lines;
    std::map<std::string, uint32_t> keys = {};  // written in place of the layout's
  };
  const Case cases[] = {
      {"a missing layer tensor",
       {},
       {"enc.0.ln2.bias"},
       false,
       {"[wav2vec2] required tensor 'enc.0.ln2.bias' not found"}},
      {"a norm weight without its bias",
       {},
       {"cnn.0.norm.bias"},
       false,
       {"[wav2vec2] required tensor 'cnn.0.norm.bias' not found"}},
      {"a stack stands in for the single convolution",
       {{"pos_parts", "5"}},
       {},
       true,
       {"[wav2vec2] required tensor 'pos_conv.weight' not found",
        "[wav2vec2] required tensor 'pos_conv.bias' not found"}},
      {"no positional convolution at all",
       {},
       {"pos_conv.weight", "pos_conv.bias"},
       false,
       {"'pos_conv.weight' not found"}},
      {"more than seven feature-encoder layers",
       {{"conv", "32,32,32,32,32,32,32,32"}, {"kernel", "2,2,2,2,2,2,2,2"}, {"stride", "1,1,1,1,1,1,1,1"}},
       {},
       false,
       {"num_feat_extract_layers"}},
      {"shapes the keys disagree with", {{"keys", "0"}, {"layers", "10"}}, {}, false, {"has shape"}},
      {"heads that do not divide the width", {{"heads", "5"}}, {}, false, {"num_attention_heads"}},
      {"more layers than the graph has room for",
       {},
       {},
       false,
       {"unusable num_hidden_layers"},
       {{"num_hidden_layers", 300}}},
      {"more layers than the file holds", {}, {}, false, {"200 layers exceed"}, {{"num_hidden_layers", 200}}},
      {"more positional groups than the graph has room for",
       {},
       {},
       false,
       {"unusable num_conv_pos_embedding_groups"},
       {{"num_conv_pos_embedding_groups", 2048}}},
      {"without LM-head bias and without vocabulary keys", {{"lm_bias", "0"}}, {}, true, {}},
  };
  for (const auto& c : cases) {
    const fs::path path = write_model(dir, "m", c.params, c.drop, c.keys);
    // Without this a file that could not be written would pass for a refused load.
    ASSERT_FALSE(path.empty()) << c.name;
    // The capture surrounds the load alone. It ends before the checks, so their own messages reach
    // the terminal.
    testing::internal::CaptureStderr();
    Loaded m(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.ok, c.opens) << c.name << "\n" << err;
    // Checked for loads that succeed as well: the stack opens although the search for the single
    // convolution printed its two lines first.
    for (const auto& line : c.lines)
      EXPECT_NE(err.find(line), std::string::npos) << c.name << ": " << line << "\n" << err;
  }
}

TEST(Wav2vec2, LoadBindsWhatTheFileHolds) {
  qt::TempDir dir;
  {
    Loaded m(write_model(dir, "stack", {{"pos_parts", "5"}}));
    ASSERT_TRUE(m.ok);
    // Five numbered parts bind as a stack and leave the single weight null. The block below checks
    // the reverse, where one tensor counts as one part.
    EXPECT_EQ(m.c.n_pos_conv_parts, 5);
    EXPECT_EQ(m.c.pos_w, nullptr);
  }
  {
    Loaded m(write_model(dir, "single", {{"feat_norm", "layer"}}));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.c.n_pos_conv_parts, 1);
    EXPECT_NE(m.c.pos_w, nullptr);
    // The default layout has seven feature-encoder layers, the most a load accepts.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(m.c.conv[i].has_norm) << i;
    EXPECT_EQ(m.c.vocab.size(), 8u);
    // The strides multiply to 320 samples, and 320 / 16000 is 0.02 s.
    EXPECT_FLOAT_EQ(wav2vec2_seconds_per_frame(&m.c, 16000), 0.02f);
  }
  // the default architecture, read without a single key of the family
  testing::internal::CaptureStderr();
  // With the keys left out, the numbers in the printed line have to come from the tensors' shapes
  // and the family's defaults.
  Loaded m(write_model(dir, "default", {{"shape", "default"}, {"keys", "0"}, {"type", "q8_0"}}));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m.ok) << err;
  EXPECT_NE(err.find("[wav2vec2] vocab=39  hidden=384  layers=10  heads=6  ffn=1536"), std::string::npos) << err;
  // With no key for it, the pad id is the last of the 39 ids.
  EXPECT_EQ(m.c.hp.pad_token_id, 38u);
  // With no strides to multiply the product is 1, so a frame lasts one sample. The record is
  // changed by hand because this looks only at the arithmetic.
  m.c.hp.num_feat_extract_layers = 0;
  EXPECT_FLOAT_EQ(wav2vec2_seconds_per_frame(&m.c, 16000), 1.0f / 16000.0f);
}

TEST(Wav2vec2, KeysOfAnyIntegerWidth) {
  qt::TempDir dir;
  auto model = qt::wav2vec2_model({});
  ASSERT_TRUE(model.ok());
  // The values are stored as a signed 64-bit and an unsigned 8-bit integer. The layer count has to
  // stay at the 2 the default file has tensors for, or the load would be refused for another
  // reason.
  for (auto& k : model->keys) {
    if (k.name == "wav2vec2.pad_token_id") k.value = int64_t{3};
    if (k.name == "wav2vec2.num_hidden_layers") k.value = uint8_t{2};
  }
  const fs::path path = dir / "typed.gguf";
  ASSERT_TRUE(qt::write_gguf(path.string(), *model).ok());
  Loaded m(path);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.c.hp.pad_token_id, 3u);
  EXPECT_EQ(m.c.layers.size(), 2u);
}

// Logits whose best ids are `best`.
std::vector<float> logits_of(const std::vector<int>& best, int V) {
  // Every other id scores 0, so the argmax is clear in each frame unless a test adds a tie.
  std::vector<float> l(best.size() * static_cast<size_t>(V), 0.0f);
  for (size_t t = 0; t < best.size(); ++t) l[t * static_cast<size_t>(V) + static_cast<size_t>(best[t])] = 3.0f;
  return l;
}

TEST(Wav2vec2, GreedyDecoding) {
  // Filled by hand, with no file behind it. vocab_size is 7 but there are six texts, which is what
  // gives id 6 a score and no text.
  wav2vec2_context c;
  c.hp.vocab_size = 7;
  c.hp.pad_token_id = 0;
  c.vocab = {"<pad>", "a", "b", "|", "<unk>", "<s>"};  // id 6 lies beyond the vocabulary
  struct Case {
    const char* name;
    std::vector<int> best;
    // Frame numbers are inclusive. In 1, 1, 0, 1 the first "a" covers frames 0 to 1; the blank at
    // 2 ends it, and the second starts and ends at 3.
    std::vector<std::tuple<std::string, int, int>> tokens;  // text, first, last
    bool tie = false;                                       // frame 0 scores ids 1 and 2 alike
  };
  const Case cases[] = {
      {"repeats collapse, a blank splits", {1, 1, 0, 1}, {{"a", 0, 1}, {"a", 3, 3}}},
      {"the separator becomes a space", {3, 3, 2}, {{" ", 0, 1}, {"b", 2, 2}}},
      {"unknown and sentence marks give nothing", {4, 4, 5, 0, 2}, {{"b", 4, 4}}},
      {"ids beyond the vocabulary are dropped", {6, 1}, {{"a", 1, 1}}},
      {"all blank", {0, 0, 0}, {}},
      {"a tie goes to the lower id", {2, 2}, {{"a", 0, 0}, {"b", 1, 1}}, true},
  };
  for (const auto& k : cases) {
    std::vector<float> l = logits_of(k.best, 7);
    // Raises id 1 to the 3.0 of id 2 in frame 0. Taking the lower id gives "a" there and "b" in
    // frame 1; the higher one would merge both frames into a single "b".
    if (k.tie) l[1] = l[2];
    std::vector<std::tuple<std::string, int, int>> got;
    for (const auto& t : wav2vec2_greedy_decode(&c, l.data(), static_cast<int>(k.best.size())))
      got.emplace_back(t.text, t.first, t.last);
    EXPECT_EQ(got, k.tokens) << k.name;
  }
  // the probability is the softmax of the run's first frame
  std::vector<float> l = {0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const auto tokens = wav2vec2_greedy_decode(&c, l.data(), 1);
  ASSERT_EQ(tokens.size(), 1u);
  // One score of 1 against six of 0: e / (e + 6) is about 0.312.
  EXPECT_NEAR(tokens[0].p, std::exp(1.0) / (std::exp(1.0) + 6.0), 1e-6);
  // A null block gives no tokens even though three frames are announced.
  EXPECT_EQ(core_ctc_greedy(nullptr, 3, 7, 0).size(), 0u);
}

TEST(Wav2vec2, LogitsCallLengthsAndTimeBase) {
  qt::TempDir dir;
  const fs::path path = write_model(dir, "m", {});
  struct Case {
    int n;
    // From (n - 400) / 320 + 1: 16000 samples give 48 + 1 = 49, and 400 are the shortest clip with
    // a frame.
    int frames;  // 0: no logits
  };
  for (const Case c : {Case{16000, 49}, Case{400, 1}, Case{399, 0}}) {
    const std::vector<float> pcm = noisy_tone(c.n, 6);
    // Starting at -1 shows that the call wrote the values, as none of the expected ones is
    // negative.
    int T = -1, V = -1, blank = -1;
    float spf = 0.0f;
    float* block = sonus_wav2vec2_logits(path.c_str(), pcm.data(), c.n, 2, &T, &V, &blank, &spf);
    if (c.frames == 0) {
      EXPECT_EQ(block, nullptr) << c.n;
      continue;
    }
    ASSERT_NE(block, nullptr) << c.n;
    EXPECT_EQ(T, c.frames);
    EXPECT_EQ(V, 8);
    // The pad id serves as the blank, here the last of the 8 ids.
    EXPECT_EQ(blank, 7);
    EXPECT_FLOAT_EQ(spf, 0.02f);
    // The block belongs to the caller and goes back through the engine's own release call.
    sonus_logits_free(block);
  }
}

// Bursts of the given tones with 0.2 s of silence around each; the bursts last 0.3 s.
std::vector<float> bursts(const std::vector<float>& hz) {
  // Silence comes before each burst and once more at the end. Three tones make 3 * 8000 + 3200 =
  // 27200 samples, or 1.7 s. Each burst starts at phase 0.
  std::vector<float> pcm;
  for (float f : hz) {
    pcm.resize(pcm.size() + 3200, 0.0f);
    for (int i = 0; i < 4800; ++i)
      pcm.push_back(0.5f * std::sin(2.0f * 3.14159265f * f * static_cast<float>(i) / 16000.0f));
  }
  pcm.resize(pcm.size() + 3200, 0.0f);
  return pcm;
}

TEST(Wav2vec2, ToneModelTranscribesItsBursts) {
  qt::TempDir dir;
  const fs::path path = write_model(dir, "tone", {{"model", "tone"}});
  sonus_session* s = sonus_session_open(path.c_str(), "wav2vec2", 2);
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = bursts({440.0f, 660.0f, 880.0f});
  // Both variables are set before the transcription that reads them and stay set until the test
  // ends, so the later calls run under them too.
  const qt::ScopedEnv dump("WAV2VEC2_DUMP_DIR", dir.path().string());
  const qt::ScopedEnv bench("WAV2VEC2_BENCH", std::string("1"));
  testing::internal::CaptureStderr();
  sonus_result* r = sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size()));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->segments.size(), 1u);
  const sonus_segment& seg = r->segments[0];
  EXPECT_EQ(seg.text, "甲乙丙");
  // Times are in hundredths of a second: the clip's 1.7 s are 170.
  EXPECT_EQ(seg.t1, 170);
  // each burst: 0.2 s of silence, then 0.3 s of tone
  const std::vector<sonus_token>& tokens = seg.pieces.empty() ? seg.tokens : seg.pieces;
  ASSERT_EQ(tokens.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The bursts start at 20, 70 and 120 and last 30 each, which gives the upper bound below.
    const int64_t start = 20 + 50 * static_cast<int64_t>(i);
    EXPECT_GE(tokens[i].t0, start - 1) << i;  // frame starts are a hair below their 20 ms steps
    EXPECT_LE(tokens[i].t1, start + 30) << i;
    EXPECT_GT(tokens[i].p, 0.9f);
  }
  const int T = (static_cast<int>(pcm.size()) - 400) / 320 + 1;
  // T is (27200 - 400) / 320 + 1 = 84 frames; with 5 ids of 4 bytes each the dump has 1680 bytes.
  EXPECT_EQ(fs::file_size(dir / "logits.bin"), static_cast<uintmax_t>(T) * 5 * 4);
  // The tone model has no encoder layers, so this line comes from a pass through the graphs with a
  // layer count of 0.
  EXPECT_NE(err.find("(0 layers, sched path)"), std::string::npos) << err;
  sonus_result_free(r);

  // silence alone is all blank: one segment without text or tokens
  const std::vector<float> quiet(8000, 0.0f);
  // Runs on the same session, so nothing of the first transcription may carry over into this one.
  r = sonus_session_transcribe(s, quiet.data(), 8000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->segments[0].text, "");
  EXPECT_TRUE(r->segments[0].tokens.empty());
  sonus_result_free(r);
  // too short for the feature encoder: no result
  EXPECT_EQ(sonus_session_transcribe(s, quiet.data(), 399), nullptr);
  sonus_session_close(s);
}

TEST(Wav2vec2, HostEncoderPrintsItsOwnReport) {
  qt::TempDir dir;
  Loaded m(write_model(dir, "m", {}));
  ASSERT_TRUE(m.ok);
  // Only the encoder is moved to the host loops, and the report for that path has its own wording,
  // which the finds below look for.
  m.c.force_host = kWav2vec2HostEncoder;
  const qt::ScopedEnv bench("WAV2VEC2_BENCH", std::string("1"));
  const std::vector<float> pcm = noisy_tone(4000, 7);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wav2vec2_forward(&m.c, pcm.data(), 4000, 2).empty());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("wav2vec2:  transformer"), std::string::npos) << err;
  // The count comes from the default model's two layers, unlike the tone model's 0.
  EXPECT_NE(err.find("(2 layers)"), std::string::npos) << err;
  EXPECT_NE(err.find("wav2vec2:  LN + LM head"), std::string::npos) << err;
}

}  // namespace
