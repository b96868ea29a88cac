// omniasr on small synthetic models: the load's checks, the encoder's stages and the CTC
// logits against a double-precision forward pass, the LLM prompt and steps against a
// one-pass reference, greedy CTC text, segments, markers and languages, hand-set models
// through the session, and the diagnostics.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "engine/core/sonus_log.h"
#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/families/omniasr/omniasr_impl.h"
#include "engine/sonus.h"
#include "testing/fixtures.h"
#include "testing/omniasr_model.h"
#include "testing/reference_ops.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::transpose;
using ref::Vec;

// The layout with `params`, without the tensors in `drop`, with the given tensors replaced
// by random ones of new shapes and the given keys set.
fs::path write_model(const qt::TempDir& dir, const std::string& name, const qt::GgufParams& params,
                     const std::vector<std::string>& drop = {},
                     const std::map<std::string, std::vector<int64_t>>& reshape = {},
                     const std::map<std::string, uint32_t>& keys = {}) {
  auto model = qt::omniasr_model(params);
  EXPECT_TRUE(model.ok()) << model.error();
  // EXPECT_TRUE records a failure but does not return, so this keeps *model from being read when
  // there is none.
  if (!model) return {};
  // Replaces the values of keys the layout already has; a name it lacks is passed over and no key
  // is added.
  for (auto& k : model->keys)
    if (auto it = keys.find(k.name); it != keys.end()) k.value = it->second;
  for (const auto& d : drop) std::erase_if(model->tensors, [&](const qt::GgufTensor& t) { return t.name == d; });
  for (auto& t : model->tensors)
    if (auto it = reshape.find(t.name); it != reshape.end()) {
      t.shape = it->second;
      // The old values were counted for the old shape; without them the writer fills the new one
      // itself.
      t.values.clear();
    }
  const fs::path path = dir / (name + ".gguf");
  EXPECT_TRUE(qt::write_gguf(path.string(), *model).ok());
  return path;
}

// Owns a context on the CPU with two threads. A refused load leaves c null, which the load tests
// expect and the others must check before use.
struct Ctx {
  omniasr_context* c = nullptr;
  explicit Ctx(const fs::path& path, int verbosity = 0, const char* language = nullptr) {
    omniasr_context_params p = omniasr_context_default_params();
    p.verbosity = verbosity;
    p.use_gpu = false;
    p.n_threads = 2;
    p.language = language;
    c = omniasr_init_from_file(path.c_str(), &p);
  }
  ~Ctx() { omniasr_free(c); }
};

// Every log line while it lives.
struct Captured {
  // The log sink is process-wide, so one of these should live at a time: the end of an inner one
  // would also silence an outer one. Create it before the call whose lines are wanted.
  std::string text;
  Captured() {
    // The sink is a plain function pointer, so the lambda captures nothing and gets the object
    // back through its last argument.
    sonus_log_set([](int, const char* line, void* self) { static_cast<Captured*>(self)->text += line; }, this);
  }
  ~Captured() { sonus_log_set(nullptr, nullptr); }
};

// Sets a variable for one scope. The destructor removes it and does not bring back a value it had
// before.
struct Env {
  std::string name;
  Env(const char* n, const std::string& value) : name(n) { setenv(n, value.c_str(), 1); }
  ~Env() { unsetenv(name.c_str()); }
};

// A slow sine of amplitude 0.5 with noise of up to 0.2 on top, so samples stay within about 0.7.
// The same length and seed repeat the same samples, which lets separate runs be compared.
std::vector<float> noisy_tone(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.5f * std::sin(0.013f * static_cast<float>(i)) + u(rng);
  return pcm;
}

// A file that cannot be opened gives an empty vector, which rel_diff then reports as a size
// mismatch; bytes short of a whole float at the end are dropped.
std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// The largest difference relative to the reference's largest magnitude (at least 1).
double rel_diff(const std::vector<float>& got, const Mat& rows) {
  // Against the reference 2, 4 the values 2, 4.1 give 0.1 / 4 = 0.025. The floor of 1 keeps a
  // reference of tiny numbers from inflating rounding noise.
  Vec flat;
  for (const Vec& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  // Infinity fails each EXPECT_LT, so a wrong length cannot pass as a small difference.
  if (got.size() != flat.size()) return INFINITY;
  double top = 1.0;
  for (double v : flat) top = std::max(top, std::abs(v));
  return ref::max_abs_diff(got.data(), flat) / top;
}

// The encoder's stages in double precision, straight from the file: each stage's output
// frame after frame.
struct RefEncoder {
  // The keys double as the file names of the engine's dumps, without ".bin".
  std::map<std::string, Mat> stages;  // cnn_out, proj_out, pos_conv_out, enc_layer_N, enc_out, logits
};

// Weights are read from the file, while strides, kernel sizes, group width and head count come
// from the loaded context, which must therefore belong to the same file.
RefEncoder reference_encoder(const fs::path& path, const omniasr_context* c, const std::vector<float>& pcm) {
  auto W = ref::read_weights(path.string());
  // Checks before indexing, because W[n] would insert an empty entry for an absent tensor and make
  // it look present. Pointers into the map stay valid when more entries are added.
  auto opt = [&](const std::string& n) -> const Vec* { return W.count(n) ? &W[n] : nullptr; };
  constexpr double eps = 1e-5;
  RefEncoder out;
  // Zero mean and unit variance over the whole input, with the variance divided by the full sample
  // count and 1e-5 under the root, so constant input does not divide by zero.
  double mean = 0.0, var = 0.0;
  for (float v : pcm) mean += v;
  mean /= static_cast<double>(pcm.size());
  for (float v : pcm) var += (v - mean) * (v - mean);
  var /= static_cast<double>(pcm.size());
  Vec x;
  for (float v : pcm) x.push_back((v - mean) / std::sqrt(var + 1e-5));
  // One row per channel here, as the convolution takes it. The layer norm runs over the channels
  // of a frame, hence the transposes to and fro in the loop.
  Mat act = {x};
  Mat frames;
  for (size_t i = 0; i < c->cnn.size(); ++i) {
    const std::string p = "cnn." + std::to_string(i) + ".";
    // ggml lists dimensions from the innermost out, so ne[0] is the kernel length and ne[2] the
    // number of output channels.
    const ggml_tensor* w = c->cnn[i].conv_w;
    act = ref::conv1d(act, W[p + "conv.weight"], opt(p + "conv.bias"), static_cast<int>(w->ne[2]),
                      static_cast<int>(w->ne[0]), c->cnn[i].stride, 0);
    frames = transpose(act);
    ref::layer_norm(frames, W[p + "ln.weight"], opt(p + "ln.bias"), eps);
    ref::apply(frames, ref::gelu_tanh);
    act = transpose(frames);
  }
  out.stages["cnn_out"] = frames;
  // Applied after cnn_out is stored, so that stage shows the features before this optional norm.
  if (W.count("post_extract_ln.weight"))
    ref::layer_norm(frames, W["post_extract_ln.weight"], opt("post_extract_ln.bias"), eps);
  Mat h = ref::linear(frames, W["proj.weight"], opt("proj.bias"));
  out.stages["proj_out"] = h;
  const int D = static_cast<int>(c->hp.d_model), T = static_cast<int>(h.size());
  if (W.count("pos_conv.weight") && W.count("pos_conv.bias")) {
    const Vec& w = W["pos_conv.weight"];
    const Vec& b = W["pos_conv.bias"];
    // cg is the number of channels in a group, read from the weight's second dimension; K / 2
    // centres the kernel on the frame.
    const int cg = static_cast<int>(c->pos_w->ne[1]), K = static_cast<int>(c->pos_w->ne[0]), pad = K / 2;
    Mat Y(static_cast<size_t>(T), Vec(static_cast<size_t>(D)));
    for (int ch = 0; ch < D; ++ch)
      for (int t = 0; t < T; ++t) {
        double s = b[static_cast<size_t>(ch)];
        for (int i = 0; i < cg; ++i)
          for (int k = 0; k < K; ++k) {
            // T frames come out for odd and even kernels alike: K = 5 reads frames t - 2 to t + 2,
            // K = 4 reads t - 2 to t + 1.
            const int src = t + k - pad;
            // Each channel reads only its own group: with cg = 4, channel 6 starts at (6 / 4) * 4
            // = 4 and reads channels 4 to 7. Frames outside the input count as zero.
            if (src >= 0 && src < T) s += w[(static_cast<size_t>(ch) * cg + i) * K + k] * h[src][(ch / cg) * cg + i];
          }
        Y[t][ch] = ref::gelu_tanh(s);
      }
    out.stages["pos_conv_out"] = Y;
    // The stored stage is the convolution's output alone; its sum with the projection is what
    // enters the first layer.
    ref::add(h, Y);
  }
  const int nh = static_cast<int>(c->hp.n_heads), d = D / nh;
  // Pre-norm layers: attention and feed-forward each work on a normalised copy, and their results
  // are added to the unnormalised h.
  for (size_t l = 0; l < c->enc.size(); ++l) {
    const std::string p = "enc." + std::to_string(l) + ".";
    Mat s = h;
    ref::layer_norm(s, W[p + "attn_ln.weight"], opt(p + "attn_ln.bias"), eps);
    const Mat q = ref::linear(s, W[p + "attn.q_proj.weight"], opt(p + "attn.q_proj.bias"));
    const Mat k = ref::linear(s, W[p + "attn.k_proj.weight"], opt(p + "attn.k_proj.bias"));
    const Mat v = ref::linear(s, W[p + "attn.v_proj.weight"], opt(p + "attn.v_proj.bias"));
    // The predicate allows every pair, so each frame attends to the whole input, later frames
    // included.
    const Mat a = ref::attention(q, k, v, nh, nh, d, 1.0 / std::sqrt(static_cast<double>(d)),
                                 [](size_t, size_t) { return true; });
    ref::add(h, ref::linear(a, W[p + "attn.out.weight"], opt(p + "attn.out.bias")));
    Mat f = h;
    ref::layer_norm(f, W[p + "ffn_ln.weight"], opt(p + "ffn_ln.bias"), eps);
    f = ref::linear(f, W[p + "ffn.up.weight"], opt(p + "ffn.up.bias"));
    ref::apply(f, ref::gelu_tanh);
    ref::add(h, ref::linear(f, W[p + "ffn.down.weight"], opt(p + "ffn.down.bias")));
    // Taken after both additions and before the final norm, which is applied once behind the last
    // layer.
    out.stages["enc_layer_" + std::to_string(l)] = h;
  }
  ref::layer_norm(h, W["enc_ln.weight"], opt("enc_ln.bias"), eps);
  out.stages["enc_out"] = h;
  // Present for CTC models alone; an LLM file has no such head, and its encoder ends at enc_out.
  if (W.count("ctc.weight")) out.stages["logits"] = ref::linear(h, W["ctc.weight"], opt("ctc.bias"));
  return out;
}

struct EncoderCase {
  const char* name;
  qt::GgufParams params;
  int samples;
};

// Runs each model through the public call with dumping switched on, then compares the files it
// wrote with the double-precision stages. A stage that drifts points to the step at fault, since
// the earlier ones are checked too.
TEST(OmniasrEncoder, StagesMatchTheReference) {
  const std::vector<EncoderCase> cases = {
      {"all optional tensors", {}, 16000},
      {"no biases, no post-extraction norm", {{"biases", "0"}, {"post_ln", "0"}}, 9000},
      {"odd positional kernel, four groups, three heads",
       {{"pos_kernel", "5"}, {"pos_groups", "4"}, {"d", "48"}, {"heads", "3"}},
       12000},
      {"no positional convolution", {{"pos_kernel", "0"}}, 6400},
      {"five layers (dumps of 0, 1, 4)", {{"layers", "5"}}, 4000},
      {"two convolutions of other strides", {{"conv", "24,16"}, {"kernel", "7,5"}, {"stride", "8,40"}}, 3000},
      // 312 frames: the feature encoder's chunks, two whole and a short one, the last with
      // samples past its last frame's reach, and the attention's blocks of queries ending in
      // a short one
      {"three chunks and a short block of queries", {}, 100000},
      {"three chunks of other kernels and strides", {{"conv", "24,16"}, {"kernel", "7,5"}, {"stride", "8,40"}}, 90000},
      // 624 frames: two encoder blocks, the second taking the rest, whose positional
      // convolution reads the frames of the block before
      {"two encoder blocks", {{"layers", "1"}}, 200000},
  };
  for (const EncoderCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    qt::TempDir dir;
    const fs::path path = write_model(dir, "m", tc.params);
    Ctx m(path);
    ASSERT_NE(m.c, nullptr);
    const std::vector<float> pcm = noisy_tone(tc.samples, 7);
    const RefEncoder want = reference_encoder(path, m.c, pcm);
    const fs::path dumps = dir / "dumps";
    fs::create_directories(dumps);
    char* text = nullptr;
    {
      // The variable is needed during this call alone; the inner scope removes it straight
      // afterwards.
      Env env("OMNIASR_DUMP_DIR", dumps.string());
      text = omniasr_transcribe(m.c, pcm.data(), tc.samples);
    }
    std::free(text);
    // the normalised samples are the reference's first step
    Mat norm_rows = {Vec()};
    {
      double mean = 0, var = 0;
      for (float v : pcm) mean += v;
      mean /= tc.samples;
      for (float v : pcm) var += (v - mean) * (v - mean);
      var /= tc.samples;
      for (float v : pcm) norm_rows[0].push_back((v - mean) / std::sqrt(var + 1e-5));
    }
    // The bound is a hundred times tighter than for the stages below, as no network arithmetic has
    // added rounding yet.
    EXPECT_LT(rel_diff(read_floats(dumps / "pcm_norm.bin"), norm_rows), 1e-5);
    for (const auto& [stage, rows] : want.stages) {
      // Not looked for among the dumps; PrefillAndStepsMatchOnePass compares this stage with the
      // encoder's returned frames.
      if (stage == "enc_out") continue;
      // "enc_layer_" has ten characters, so substr(10) of "enc_layer_4" is "4". Other stages get
      // -1 and are expected in every dump.
      const int layer = stage.rfind("enc_layer_", 0) == 0 ? std::stoi(stage.substr(10)) : -1;
      const bool dumped = layer < 0 || omniasr_dumped_layer(layer, static_cast<int>(m.c->enc.size()));
      // Checks absence as well as presence: with five layers, files for 2 and 3 would be a
      // failure.
      ASSERT_EQ(fs::exists(dumps / (stage + ".bin")), dumped) << stage;
      if (dumped) {
        EXPECT_LT(rel_diff(read_floats(dumps / (stage + ".bin")), rows), 1e-3) << stage;
      }
    }
    // The loop above looks only at stages the reference has, so a positional dump from a model
    // without that convolution would go unnoticed there.
    EXPECT_EQ(fs::exists(dumps / "pos_conv_out.bin"), m.c->pos_w != nullptr);
  }
}

// The encoder run a block at a time against one run over the whole input (a block past it):
// the same bytes, on another thread count, for inputs of one block, of whole blocks, and of
// a last block taking the rest, with kernels odd and even and no positional convolution.
TEST(OmniasrEncoder, BlocksGiveTheBytesOfOneRun) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    int frames;
  };
  const std::vector<Case> cases = {
      {"inside one block", {}, 200},
      {"two whole blocks", {{"pos_kernel", "6"}}, 512},
      {"a last block taking the rest", {{"pos_kernel", "5"}}, 1000},
      {"no positional convolution", {{"pos_kernel", "0"}, {"kind", "llm"}}, 800},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    qt::TempDir dir;
    const fs::path path = write_model(dir, "m", tc.params);
    // The stride is 320 samples, and the 200 beyond whole strides give the last frame its reach
    // without starting another: 200 frames take 64200 samples. The check on T below confirms it.
    const int n = tc.frames * 320 + 200;
    const std::vector<float> pcm = noisy_tone(n, 5);
    std::vector<float> out[2];
    // Pass 0 uses the model's own block size on three threads, pass 1 a single block on two, so
    // the comparison covers both the cutting and the thread count.
    for (int whole = 0; whole < 2; ++whole) {
      omniasr_context_params p = omniasr_context_default_params();
      p.verbosity = 0;
      p.use_gpu = false;
      p.n_threads = whole ? 2 : 3;
      omniasr_context* c = omniasr_init_from_file(path.c_str(), &p);
      ASSERT_NE(c, nullptr);
      // 2^40 frames is far more than any input here, so everything falls into one block.
      if (whole) c->encoder_block = int64_t{1} << 40;
      omniasr_bench bench;
      int T = 0;
      out[whole] = omniasr_encode(c, omniasr_normalize(pcm.data(), n), &T, bench);
      EXPECT_EQ(T, tc.frames);
      omniasr_free(c);
    }
    // Two empty outputs would compare equal, so a failed encode has to be caught first.
    ASSERT_FALSE(out[0].empty());
    ASSERT_EQ(out[0].size(), out[1].size());
    // Compares bits, with no tolerance: even a zero of the other sign would count as a difference.
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);
  }
}

// Past thirty seconds at the real widths, q8_0 weights with an f32 positional convolution
// (whose products over a block's frames took the BLAS path and other bits than over the
// whole input's) and f16 weights throughout: the blocks give the bytes of one run over the
// whole input (logits and text of a CTC head).
TEST(OmniasrEncoder, BlocksPastThirtySecondsGiveTheBytesOfOneRun) {
  qt::TempDir dir;
  for (const auto& [type, pos_type] : {std::pair{"q8_0", "f32"}, std::pair{"f16", "f16"}}) {
    SCOPED_TRACE(type);
    const fs::path path = write_model(dir, type,
                                      {{"conv", "512,512,512,512,512,512,512"},
                                       {"d", "1024"},
                                       {"heads", "16"},
                                       {"ffn", "4096"},
                                       {"layers", "1"},
                                       {"vocab", "9812"},
                                       {"pos_kernel", "128"},
                                       {"pos_groups", "16"},
                                       {"pos_type", pos_type},
                                       {"type", type}});
    // 54 s are 864000 samples, or 2700 strides of 320. The last frame's reach would run past the
    // end, which leaves the 2699 frames expected below.
    const int n = 54 * 16000;
    const std::vector<float> pcm = noisy_tone(n, 11);
    std::vector<float> logits[2];
    std::string text[2];
    for (int whole = 0; whole < 2; ++whole) {
      Ctx m(path);
      ASSERT_NE(m.c, nullptr);
      if (whole) m.c->encoder_block = int64_t{1} << 40;
      omniasr_bench bench;
      int T = 0;
      logits[whole] = omniasr_encode(m.c, omniasr_normalize(pcm.data(), n), &T, bench);
      ASSERT_EQ(T, 2699);
      char* t = omniasr_ctc_text(m.c, logits[whole].data(), T, 9812);
      // No text becomes an empty string, so the two passes can be compared; the last check of the
      // loop rules out that both were empty.
      text[whole] = t ? t : "";
      std::free(t);
    }
    ASSERT_EQ(logits[0].size(), logits[1].size());
    size_t differ = 0;
    // Counting the values that differ, rather than comparing the buffers at once, tells a stray
    // bit from a wholly different result. As bytes are compared, equal NaNs would match.
    for (size_t i = 0; i < logits[0].size(); ++i)
      differ += std::memcmp(&logits[0][i], &logits[1][i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u) << "of " << logits[0].size() << " values";
    EXPECT_EQ(text[1], text[0]);
    EXPECT_FALSE(text[0].empty());
  }
}

// Names of the decoder's tensors as the shared reference reads them.
std::map<std::string, Vec> as_reference_decoder(std::map<std::string, Vec> w, int layers) {
  // Left is the name in the model file, right the name the reference looks up under "blk.N.".
  const std::pair<const char*, const char*> parts[] = {
      {"attn_ln.weight", "attn_norm.weight"},    {"attn.q_proj.weight", "attn_q.weight"},
      {"attn.k_proj.weight", "attn_k.weight"},   {"attn.v_proj.weight", "attn_v.weight"},
      {"attn.out.weight", "attn_output.weight"}, {"ffn_ln.weight", "ffn_norm.weight"},
      {"ffn.gate.weight", "ffn_gate.weight"},    {"ffn.up.weight", "ffn_up.weight"},
      {"ffn.down.weight", "ffn_down.weight"}};
  // Entries are copied under the second name and the first stays, so tables such as tok_emb.weight
  // are still found. at() throws if a tensor is missing instead of adding an empty one.
  for (int l = 0; l < layers; ++l)
    for (const auto& [from, to] : parts)
      w["blk." + std::to_string(l) + "." + to] = w.at("dec." + std::to_string(l) + "." + from);
  w["output_norm.weight"] = w.at("dec_ln.weight");
  return w;
}

struct LlmCase {
  const char* name;
  qt::GgufParams params;
  const char* language;
};

// The engine computes each row from its cache; the reference recomputes the whole sequence for
// each. Agreement shows that the prompt's order, the positions and the cached keys and values are
// right.
TEST(OmniasrLlm, PrefillAndStepsMatchOnePass) {
  const std::vector<LlmCase> cases = {
      {"plain prompt", {{"kind", "llm"}}, nullptr},
      {"language rows", {{"kind", "llm"}, {"langs", "20"}}, "de"},
      {"streaming: a segment marker", {{"kind", "llm"}, {"streaming", "1"}, {"biases", "0"}}, nullptr},
      {"three heads of 8, wider feed-forward",
       {{"kind", "llm"}, {"heads_dec", "3"}, {"head_dim_dec", "8"}, {"ffn_dec", "80"}},
       nullptr},
  };
  for (const LlmCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    qt::TempDir dir;
    const fs::path path = write_model(dir, "m", tc.params);
    Ctx m(path, 0, tc.language);
    ASSERT_NE(m.c, nullptr);
    const std::vector<float> pcm = noisy_tone(8000, 3);
    const RefEncoder want = reference_encoder(path, m.c, pcm);
    omniasr_bench bench;
    int T = 0;
    const std::vector<float> enc = omniasr_encode(m.c, omniasr_normalize(pcm.data(), 8000), &T, bench);
    ASSERT_EQ(T, 24);
    // Checks the encoder by itself first, so a failure further down can be put down to the decoder
    // or its prompt.
    EXPECT_LT(rel_diff(enc, want.stages.at("enc_out")), 1e-3);

    const std::vector<int32_t> feed = {5, 7, 4};
    const std::vector<std::vector<float>> got = omniasr_llm_logits(m.c, enc.data(), T, feed);
    // One row for the prompt and one after each of the three fed tokens: four in all.
    ASSERT_EQ(got.size(), feed.size() + 1);
    // the prompt rows from the engine's own frames, so only the decoder is compared
    auto W = as_reference_decoder(ref::read_weights(path.string()), 2);
    Mat frames;
    // The models here have a width of 32, so frame t is the slice from 32t up to 32(t + 1).
    for (int t = 0; t < T; ++t) frames.emplace_back(enc.begin() + t * 32, enc.begin() + (t + 1) * 32);
    auto Wp = W.count("enc_proj.bias") ? &W["enc_proj.bias"] : nullptr;
    Mat rows = ref::linear(frames, W["enc_proj.weight"], Wp);
    const int Dd = static_cast<int>(m.c->hp.d_dec), V = static_cast<int>(m.c->hp.vocab_size);
    // Cuts one row out of a flat table: id 2 is the range from 2 * Dd up to 3 * Dd.
    auto emb = [&](const std::string& table, int id) {
      const Vec& t = W.at(table);
      return Vec(t.begin() + static_cast<ptrdiff_t>(id) * Dd, t.begin() + static_cast<ptrdiff_t>(id + 1) * Dd);
    };
    if (tc.language) {
      // The marker that announces a language is the first row behind the vocabulary.
      rows.push_back(emb("tok_emb.weight", V));
      rows.push_back(emb("lang_emb.weight", 2));  // "deu_Latn" is the second code
    }
    // The engine was given one segment, which counts as the last and so takes the marker V + 1.
    if (m.c->streaming()) rows.push_back(emb("tok_emb.weight", V + 1));
    rows.push_back(emb("tok_emb.weight", 0));
    ref::DecoderShape s;
    s.layers = 2;
    // As many key and value heads as query heads, so none are shared between queries.
    s.heads = s.kv_heads = static_cast<int>(m.c->hp.n_heads_dec);
    s.head_dim = static_cast<int>(m.c->hp.head_dim_dec);
    s.eps = 1e-5;
    s.attn_scale = 1.0 / std::sqrt(static_cast<double>(s.head_dim));
    s.neox = false;
    s.output = "lm_head.weight";
    // Before each later row the token fed at that step is appended, so row k covers the prompt and
    // the first k tokens, the same context the engine had.
    for (size_t k = 0; k <= feed.size(); ++k) {
      if (k > 0) rows.push_back(emb("tok_emb.weight", feed[k - 1]));
      const Vec logits = ref::decoder_logits(W, rows, s);
      // the cache holds keys and values as f16
      EXPECT_LT(rel_diff(got[k], {logits}), 2e-3) << "row " << k;
    }
  }
}

// One way to spoil a model: tensors left out, tensors given another shape, or keys given another
// value, on top of the layout's parameters.
struct RefusedCase {
  const char* name;
  qt::GgufParams params;
  std::vector<std::string> drop;
  std::map<std::string, std::vector<int64_t>> reshape;
  std::map<std::string, uint32_t> keys;
};

TEST(OmniasrLoad, RefusesIncompleteAndMisshapenModels) {
  // Where numbers decide: with a vocabulary of 8 the streaming markers are rows 9 and 10, so a
  // table of 10 rows lacks the last. Strides of 2 and 2 make a frame of 4 samples, a quarter of a
  // millisecond at 16 kHz.
  const std::vector<RefusedCase> cases = {
      {"no CTC head", {}, {"ctc.weight"}, {}, {}},
      {"an encoder projection missing", {}, {"enc.1.attn.k_proj.weight"}, {}, {}},
      {"no final encoder norm", {}, {"enc_ln.weight"}, {}, {}},
      {"a convolution missing", {}, {"cnn.3.conv.weight"}, {}, {}},
      {"projection of the wrong width", {}, {}, {{"proj.weight", {16, 24}}}, {}},
      {"positional convolution not over d_model", {}, {}, {{"pos_conv.weight", {4, 16, 24}}}, {}},
      {"positional group width not dividing d_model", {}, {}, {{"pos_conv.weight", {4, 12, 32}}}, {}},
      {"a decoder layer's down projection missing", {{"kind", "llm"}}, {"dec.1.ffn.down.weight"}, {}, {}},
      {"no token embedding", {{"kind", "llm"}}, {"tok_emb.weight"}, {}, {}},
      {"no encoder projection", {{"kind", "llm"}}, {"enc_proj.weight"}, {}, {}},
      {"streaming without the rows of its markers",
       {{"kind", "llm"}, {"streaming", "1"}, {"emb_rows", "10"}},
       {},
       {},
       {}},
      {"frames finer than 10 ms", {{"conv", "8,8"}, {"kernel", "4,4"}, {"stride", "2,2"}}, {}, {}, {}},
      {"BOS outside the embedding table", {{"kind", "llm"}}, {}, {}, {{"omniasr.bos_id", 9}}},
      {"heads that do not divide the width", {}, {}, {}, {{"omniasr.n_heads", 3}}},
      {"more layers than the file holds", {}, {}, {}, {{"omniasr.n_enc_layers", 40}}},
  };
  for (const RefusedCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    qt::TempDir dir;
    // Set up before the model is opened, as the lines to check are written during the load.
    Captured log;
    Ctx m(write_model(dir, "m", tc.params, tc.drop, tc.reshape, tc.keys));
    EXPECT_EQ(m.c, nullptr);
    // Refusing is not enough: the load must also have logged a line that names the family.
    EXPECT_NE(log.text.find("omniasr"), std::string::npos);
  }
}

TEST(OmniasrLoad, KeysDefaultsAndStreamingDetection) {
  qt::TempDir dir;
  {
    // no head_dim key: d_model / n_heads
    Ctx m(write_model(dir, "wide",
                      {{"d", "1280"},
                       {"heads", "20"},
                       {"layers", "0"},
                       {"pos_groups", "16"},
                       {"conv", "8,8"},
                       {"kernel", "10,8"},
                       {"stride", "5,64"}}));
    ASSERT_NE(m.c, nullptr);
    // 1280 / 20 = 64, worked out by the load because the file has no key for it.
    EXPECT_EQ(m.c->hp.head_dim, 64u);
  }
  {
    Ctx m(write_model(dir, "strides", {{"strides_key", "0"}}));
    ASSERT_NE(m.c, nullptr);
    // The file does not state its strides here, so 320 shows that the defaults were filled in.
    EXPECT_EQ(m.c->frame_samples(), 320);
    // The vocabulary has 8 entries, so 8 is the first id past its end; like -1 below, it gives an
    // empty text instead of a null pointer.
    EXPECT_STREQ(omniasr_token_text(m.c, 8), "");
    // A single token keeps its word mark. The literal is in two parts because a hex escape takes
    // in every hex digit that follows, and "\x81a" would be read as one escape.
    EXPECT_STREQ(omniasr_token_text(m.c, 4),
                 "\xE2\x96\x81"
                 "a");
    EXPECT_STREQ(omniasr_token_text(m.c, -1), "");
    for (int n : {0, -3}) {
      // A width below one is raised to one, which means greedy decoding.
      omniasr_set_beam_size(m.c, n);
      EXPECT_EQ(m.c->params.beam_size, 1);
    }
    // a CTC model gives no token result
    const std::vector<float> pcm = noisy_tone(4000, 1);
    EXPECT_EQ(omniasr_transcribe_tokens(m.c, pcm.data(), 4000), nullptr);
  }
  struct Detect {
    int rows;
    bool streaming;
  };
  // With a vocabulary of 8, 11 rows are vocab + 3 and mark a streaming model; 10 rows do not, and
  // the model still loads as an ordinary one.
  for (const Detect d : {Detect{11, true}, Detect{10, false}}) {
    Captured log;
    Ctx m(
        write_model(dir, "detect",
                    {{"kind", "llm"}, {"streaming", "1"}, {"special_key", "0"}, {"emb_rows", std::to_string(d.rows)}}),
        1);
    ASSERT_NE(m.c, nullptr);
    EXPECT_EQ(m.c->streaming(), d.streaming) << d.rows;
    // The comparison works both ways: the line must appear for the streaming model and must be
    // absent for the other.
    EXPECT_EQ(log.text.find("omniasr: auto-detected streaming variant (tok_emb=11 = vocab+3)") != std::string::npos,
              d.streaming);
  }
}

TEST(OmniasrCtc, GreedyTextOfFrameArgmaxes) {
  qt::TempDir dir;
  Ctx m(write_model(dir, "m", {}));
  ASSERT_NE(m.c, nullptr);
  // Swapped in after the load, so that the ids used below have readable pieces.
  m.c->vocab = {"<s>", "<pad>", "</s>", "<unk>", "\xE2\x96\x81hello", "\xE2\x96\x81world", "x"};
  struct Case {
    const char* name;
    std::vector<int> best;  // per frame
    int V;
    const char* text;  // null: no text
  };
  // In the first case 0 4 4 0 4 5 5 collapses to 0 4 0 4 5, and without the blanks 4 4 5 remains.
  // In the second the pad between the 6s makes them two separate tokens, while the 6 6 at the end
  // is one.
  const std::vector<Case> cases = {
      {"repeats collapse, a blank separates them", {0, 4, 4, 0, 4, 5, 5}, 7, "hello hello world"},
      {"a pad frame separates repeats and is dropped", {6, 1, 6, 6}, 7, "xx"},
      {"only special tokens", {0, 1, 2, 3, 3}, 7, nullptr},
      {"ids beyond the vocabulary", {7, 7, 8}, 9, nullptr},
      {"word marks become spaces, the first trimmed", {5, 0, 6}, 7, "worldx"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each frame is a row of zeros with a single 1, so its argmax is the id listed in the case.
    std::vector<float> logits(tc.best.size() * static_cast<size_t>(tc.V), 0.0f);
    for (size_t t = 0; t < tc.best.size(); ++t)
      logits[t * static_cast<size_t>(tc.V) + static_cast<size_t>(tc.best[t])] = 1.0f;
    char* text = omniasr_ctc_text(m.c, logits.data(), static_cast<int>(tc.best.size()), tc.V);
    if (tc.text == nullptr) {
      // When nothing printable is left the function returns null, not an empty string.
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, tc.text);
    }
    std::free(text);
  }
}

TEST(OmniasrLlm, SegmentsMarkersAndLanguages) {
  qt::TempDir dir;
  Ctx plain(write_model(dir, "plain", {{"kind", "llm"}, {"langs", "420"}}));
  Ctx streaming(write_model(dir, "streaming", {{"kind", "llm"}, {"streaming", "1"}}));
  ASSERT_NE(plain.c, nullptr);
  ASSERT_NE(streaming.c, nullptr);
  using Segs = std::vector<std::pair<int, int>>;
  // A segment holds 750 frames, so 1000 leave a second one of 250.
  EXPECT_EQ(omniasr_segments(plain.c, 1000), (Segs{{0, 750}, {750, 250}}));
  EXPECT_EQ(omniasr_segments(plain.c, 500), (Segs{{0, 500}}));
  EXPECT_EQ(omniasr_segments(plain.c, 1), (Segs{{0, 1}}));
  // A streaming model keeps segments of 750, but the last is cut to what is there, so short input
  // again gives one segment.
  EXPECT_EQ(omniasr_segments(streaming.c, 500), (Segs{{0, 500}}));
  EXPECT_EQ(omniasr_segments(streaming.c, 1600), (Segs{{0, 750}, {750, 750}, {1500, 100}}));
  const int V = 8;
  // A lone segment is also the last, so it takes the final marker and not the one for segments
  // with more to come.
  EXPECT_EQ(omniasr_segment_marker(streaming.c, 0, 1), V + 1);
  for (int s : {0, 1}) EXPECT_EQ(omniasr_segment_marker(streaming.c, s, 3), V + 2);
  EXPECT_EQ(omniasr_segment_marker(streaming.c, 2, 3), V + 1);

  struct Lang {
    const char* language;
    int index;
  };
  // Indices count from 1, so "x20_Test" at offset 20 is 21. Unknown, empty and null names, and
  // "DE" in capitals, fall back to the default 417.
  for (const Lang l : {Lang{"de", 2}, Lang{"deu_Latn", 2}, Lang{"sv", 16}, Lang{"x20_Test", 21}, Lang{"xx", 417},
                       Lang{"", 417}, Lang{nullptr, 417}, Lang{"DE", 417}})
    EXPECT_EQ(omniasr_language_index(plain.c, l.language), l.index) << (l.language ? l.language : "(null)");
}

// The hand-set models through the session, as `qdev engine transcribe` runs them.
std::string session_text(const fs::path& model, const char* backend, const std::vector<float>& pcm, int beam,
                         std::vector<sonus_token>* tokens = nullptr) {
  sonus_session* s = sonus_session_open(model.c_str(), backend, 2);
  // Each kind of failure returns its own text in brackets, so a failed comparison shows how far
  // the call got.
  if (s == nullptr) return "(no session)";
  s->beam_size = beam;
  sonus_result* r = sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size()));
  std::string text = r == nullptr ? "(no result)" : r->segments.empty() ? "(no segment)" : r->segments[0].text;
  // Copied out before the result that owns the pieces is freed.
  if (r && tokens && !r->segments.empty()) *tokens = r->segments[0].pieces;  // the decoder's own tokens
  sonus_result_free(r);
  sonus_session_close(s);
  return text;
}

// These weights are set by hand so that the output does not depend on the sound: one model writes
// "a", the other spells "h", "i" and stops.
TEST(OmniasrSession, HandSetModelsWriteTheirText) {
  qt::TempDir dir;
  const fs::path letter = write_model(dir, "letter", {{"select", "a"}});
  const fs::path chain = write_model(dir, "chain", {{"kind", "llm"}, {"chain", "hi"}, {"vocab", "16"}});
  const std::vector<float> tone = noisy_tone(16000, 5), silence(16000, 0.0f);
  EXPECT_EQ(session_text(letter, "omniasr", tone, 1), "a");
  EXPECT_EQ(session_text(letter, "omniasr", silence, 1), "a");
  // Width 1 takes the greedy loop and 2 the beam search; both must give the same text and the same
  // two tokens.
  for (int beam : {1, 2}) {
    std::vector<sonus_token> tokens;
    EXPECT_EQ(session_text(chain, "omniasr-llm", tone, beam, &tokens), "hi") << beam;
    ASSERT_EQ(tokens.size(), 2u) << beam;
    EXPECT_EQ(tokens[0].text, "h");
    EXPECT_EQ(tokens[1].text, "i");
    // The chain leaves little doubt at each step, so the probability must be well above that of a
    // guess among 16 tokens.
    for (const sonus_token& t : tokens) EXPECT_GT(t.p, 0.5f);
  }
  // silence normalises to zeros, not NaN
  Ctx m(letter);
  ASSERT_NE(m.c, nullptr);
  // Mean and variance are both 0, so each sample becomes 0 / sqrt(1e-5) = 0.
  const std::vector<float> norm = omniasr_normalize(silence.data(), 16000);
  for (float v : norm) ASSERT_EQ(v, 0.0f);
  // shorter than the first kernel: no graph over no frames
  Captured log;
  EXPECT_EQ(omniasr_transcribe(m.c, tone.data(), 9), nullptr);
  EXPECT_NE(log.text.find("omniasr: 9 samples are shorter"), std::string::npos);
}

TEST(OmniasrSession, LongAudioIsDecodedInSegments) {
  qt::TempDir dir;
  const fs::path chain =
      write_model(dir, "chain", {{"kind", "llm"}, {"chain", "hi"}, {"vocab", "16"}, {"layers", "1"}});
  // Verbosity 1 is needed for the line about splitting that is checked at the end.
  Ctx m(chain, 1);
  ASSERT_NE(m.c, nullptr);
  const std::vector<float> pcm = noisy_tone(1000 * 320 + 80, 9);  // 1000 frames
  Captured log;
  // 1000 frames are cut into 750 and 250, and each part is decoded from an empty cache, so the
  // chain starts afresh in the second.
  char* text = omniasr_transcribe(m.c, pcm.data(), static_cast<int>(pcm.size()));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "hihi");  // each segment writes the chain; no separator
  std::free(text);
  EXPECT_NE(log.text.find("omniasr-llm: splitting into 2 segments (750 frames each, non-streaming, length-forced)"),
            std::string::npos)
      << log.text;
}

TEST(OmniasrDiagnostics, DumpsAndReport) {
  // Of 24 layers the first two, each multiple of four and the last are dumped. The lambda is
  // called on the spot to collect them in order.
  EXPECT_EQ(std::vector<int>({0, 1, 4, 8, 12, 16, 20, 23}), [] {
    std::vector<int> v;
    for (int i = 0; i < 24; ++i)
      if (omniasr_dumped_layer(i, 24)) v.push_back(i);
    return v;
  }());
  qt::TempDir dir;
  Ctx m(write_model(dir, "m", {{"select", "a"}}));
  ASSERT_NE(m.c, nullptr);
  const std::vector<float> pcm = noisy_tone(8000, 2);
  const fs::path dumps = dir / "dumps";
  fs::create_directories(dumps);
  {
    Env env("OMNIASR_DUMP_DIR", "");
    std::free(omniasr_transcribe(m.c, pcm.data(), 8000));
    EXPECT_TRUE(fs::is_empty(dumps));
  }
  {
    Env env("OMNIASR_BENCH", "1");
    Captured log;
    // 8000 samples at 16 kHz are the 0.50 s the report must show. The realtime line is checked
    // without its number, which depends on the machine.
    std::free(omniasr_transcribe(m.c, pcm.data(), 8000));
    for (const char* line : {"omniasr: =========== performance report ===========\n",
                             "omniasr:  audio             0.50 s\n", "omniasr:  realtime "})
      EXPECT_NE(log.text.find(line), std::string::npos) << line << log.text;
  }
  // statistics of a tensor shorter than five values
  ggml_init_params ip{16 * ggml_tensor_overhead() + ggml_graph_overhead() + 64, nullptr, false};
  // The context allocates tensor data in its own memory, so the values can be written directly and
  // no backend is needed.
  ggml_context* g = ggml_init(ip);
  ggml_tensor* t = ggml_new_tensor_1d(g, GGML_TYPE_F32, 3);
  float* d = static_cast<float*>(t->data);
  d[0] = 1.5f, d[1] = -2.0f, d[2] = 0.25f;
  ggml_set_name(t, "three");
  ggml_cgraph* gf = ggml_new_graph(g);
  // Adds the tensor to the graph although no operation produces it, so that it can be found by
  // name.
  ggml_build_forward_expand(gf, t);
  Captured log;
  omniasr_tensor_stats(gf, "three");
  omniasr_tensor_stats(gf, "absent");
  ggml_free(g);
  // Five values are printed whatever the length, the missing two as zeros, and an unknown name is
  // reported instead of being read.
  EXPECT_EQ(log.text, "  three: ne=[3,1], data[:5]=[1.5000,-2.0000,0.2500,0.0000,0.0000]\n  absent: NOT FOUND\n");
}

}  // namespace
