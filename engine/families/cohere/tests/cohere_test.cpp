// cohere-transcribe on small synthetic models: the load's checks, features, encoder (with
// the batch norm folded, checked against the stored statistics), cross-attention keys and
// values and decoder steps against the double-precision reference; the splitter, token
// texts and times; and whole transcriptions of the hand-set chain model through the
// session interface.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/core/conformer.h"
#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/cohere/cohere_impl.h"
#include "testing/cohere_model.h"
#include "testing/reference_fastconformer.h"
#include "testing/reference_ops.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;
using Weights = std::map<std::string, Vec>;

// keeps the layout registered in this program
[[gnu::used]] auto* const keep_layout = &qt::cohere_model;

// Params override the layout's defaults by name, e.g. {"max_ctx", "32"}, and drop names tensors to
// leave out. The returned path serves both sides of a comparison: the engine loads it and
// ref::read_weights reads the same stored tensors.
fs::path write_model(const std::string& name, const qt::GgufParams& params, const std::vector<std::string>& drop = {}) {
  return write_layout("cohere", name, params, drop);
}

// Returns null when the load is refused, which the load tests rely on. The caller owns the context
// and releases it with cohere_free. Verbosity stays 0 except where the load's report itself is
// tested.
cohere_context* open(const fs::path& path, int verbosity = 0) {
  cohere_context_params p = cohere_context_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  return cohere_init_from_file(path.c_str(), p);
}

// Copies a row-major buffer of rows × width floats into doubles, so the result outlives the
// engine's vector. The cast to size_t comes before the multiplication, which keeps the offset out
// of int range limits.
Mat rows_of(const float* data, int rows, int width) {
  Mat m;
  for (int i = 0; i < rows; ++i)
    m.emplace_back(data + static_cast<size_t>(i) * width, data + static_cast<size_t>(i + 1) * width);
  return m;
}

// Largest difference relative to the reference's largest magnitude (at least 1).
double rel_diff(const std::vector<float>& got, const Mat& want) {
  // Starting top at 1 keeps a small reference from inflating the ratio. With a largest magnitude
  // of 0.5 an error of 0.001 counts as 0.001; with 20 an error of 0.01 counts as 0.0005.
  double worst = 0, top = 1;
  size_t i = 0;
  for (const Vec& r : want)
    for (double v : r) {
      top = std::max(top, std::abs(v));
      // at() throws when got is shorter than the reference, so a short result fails the test
      // instead of reading past the end. The size check after the loop catches a longer one.
      worst = std::max(worst, std::abs(got.at(i++) - v));
    }
  EXPECT_EQ(i, got.size());
  return worst / top;
}

// ---- the double-precision reference ----

Mat reference_features(const Weights& w, const std::vector<float>& pcm, int n_mels, int n_fft, int hop) {
  return ref::fastconformer_mel(w.at("fe.mel_fb"), w.at("fe.window"), pcm, n_mels, n_fft, hop);
}

// The encoder's output [T, dec_d]; the batch norm from the file's stored statistics.
Mat reference_encoder(const Weights& w, const Mat& mel, int d, int H, int K) {
  Mat h = ref::fastconformer_subsampling(w, "enc.pre.", mel, 256);
  // Built after the subsampling because its length follows the reduced frame count, not the number
  // of mel rows.
  const Mat pos = ref::rel_pos_rows(d, static_cast<int>(h.size()));
  // Suffixes put after "enc.blk.N.". The order is positional and must match the fields of
  // ConformerNames. The four conv.bn entries make the reference apply the batch norm as a step of
  // its own, which is what tests the engine's folded weights.
  const ref::ConformerNames names{"ff1.norm",        "ff1.up",       "ff1.down",    "attn.norm", "attn.q",
                                  "attn.k",          "attn.v",       "attn.out",    "attn.pos",  "attn.pos_bias_u",
                                  "attn.pos_bias_v", "conv.norm",    "conv.pw1",    "conv.dw",   "conv.bn.weight",
                                  "conv.bn.bias",    "conv.bn.mean", "conv.bn.var", "conv.pw2",  "ff2.norm",
                                  "ff2.up",          "ff2.down",     "out_norm"};
  // The layer count comes from the file: the loop ends at the first index without an attn.q
  // weight, so the layers have to be numbered from 0 without gaps.
  for (int l = 0; w.count("enc.blk." + std::to_string(l) + ".attn.q.weight"); ++l)
    ref::conformer_block(h, w, "enc.blk." + std::to_string(l) + ".", names, pos, H, K, false);
  return ref::linear(h, w.at("enc.proj.weight"), &w.at("enc.proj.bias"));
}

// Positional like the encoder names. There is no cross_k or cross_v here because the reference
// decoder is handed ready keys and values, one matrix per layer.
const ref::CrossDecoderNames kDecoderNames{
    "dec.emb", "dec.pos.weight", "dec.emb_ln", "dec.out_ln", "dec.head", "dec.blk.", "attn_ln", "attn_q",  "attn_k",
    "attn_v",  "attn_o",         "cross_ln",   "cross_q",    "cross_o",  "ffn_ln",   "ffn_up",  "ffn_down"};

// [head_dim, T, heads] values as T rows of heads·head_dim.
Mat head_rows(const std::vector<float>& v, int hd, int T, int H) {
  // Moves the head axis from outermost to inside the row, the layout a plain linear projection
  // gives. With hd = 8 and H = 2, head 1 at frame 0 starts at v[T · 8] and lands in m[0][8]. The
  // input must hold hd · T · H values, as the indexing is unchecked.
  Mat m(static_cast<size_t>(T), Vec(static_cast<size_t>(hd * H)));
  for (int h = 0; h < H; ++h)
    for (int t = 0; t < T; ++t)
      for (int e = 0; e < hd; ++e) m[t][static_cast<size_t>(h * hd + e)] = v[(static_cast<size_t>(h) * T + t) * hd + e];
  return m;
}

std::vector<float> tensor_floats(const ggml_tensor* t) {
  // EXPECT rather than ASSERT, since gtest's fatal assertions return void and can't be used in a
  // function with a result.
  std::vector<float> out;
  EXPECT_TRUE(core_tensor_float_values(t, out));
  return out;
}

// ---- tests ----

TEST(Cohere, LoadChecksAndReports) {
  // One load attempt. The params change the layout, drop and drop_key then remove tensors or one
  // metadata key from it, and line must appear somewhere in stderr whether the load succeeds or
  // not.
  struct Case {
    const char* name;
    qt::GgufParams params;
    std::vector<std::string> drop;
    bool loads;
    std::string line;
    const char* drop_key = nullptr;
  };
  // The two n_fft cases separate the checks: 400 fits the 400-sample window but is no power of
  // two, while 256 is a power of two but too short for the window. A missing vocabulary size has
  // to be reported as zero; the space after "vocab=0" ends the number.
  const Case cases[] = {
      {"the report at verbosity 1", {}, {}, true, "cohere: BN folded into conv_dw weights for 2 layers\n"},
      {"a missing tensor",
       {},
       {"dec.blk.1.cross_v.weight"},
       false,
       "cohere: required tensor 'dec.blk.1.cross_v.weight' not found in GGUF\n"},
      {"n_fft not a power of two", {{"n_fft", "400"}}, {}, false, "cohere: n_fft=400 is not a power of two\n"},
      {"a window longer than n_fft",
       {{"n_fft", "256"}},
       {},
       false,
       "cohere: win_length=400 must be at most n_fft=256\n"},
      {"without the decoder's max_ctx",
       {},
       {},
       false,
       "cohere: model dimensions missing or out of range",
       "cohere_transcribe.decoder.max_ctx"},
      {"without the vocabulary size", {}, {}, false, "vocab=0 ", "cohere_transcribe.vocab_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because the erasures below edit it in place. Everything not named
    // by the case stays valid, so a refusal can be traced to that one change.
    auto model = qt::gguf_layout("cohere", c.params);
    ASSERT_TRUE(model.ok()) << model.error();
    for (const auto& d : c.drop) std::erase_if(model->tensors, [&](const qt::GgufTensor& t) { return t.name == d; });
    if (c.drop_key) std::erase_if(model->keys, [&](const qt::GgufKey& k) { return k.name == c.drop_key; });
    const fs::path path = temp_dir() / "load.gguf";
    ASSERT_TRUE(qt::write_gguf(path.string(), *model).ok());
    testing::internal::CaptureStderr();
    cohere_context* ctx = open(path, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx != nullptr, c.loads);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Reached with null for the refused loads too, so cohere_free has to accept null.
    cohere_free(ctx);
  }
  // a filterbank, window or batch-norm statistic of another type than f32 or f16 is refused
  for (const char* name : {"fe.mel_fb", "fe.window", "enc.blk.1.conv.bn.var"}) {
    SCOPED_TRACE(name);
    auto model = qt::gguf_layout("cohere", {});
    ASSERT_TRUE(model.ok());
    // The type is changed before writing, so the file itself declares bf16. The error must then
    // name the tensor, which shows that the refusal came from this one and not from another check.
    for (auto& t : model->tensors)
      if (t.name == name) t.type = GGML_TYPE_BF16;
    const fs::path path = temp_dir() / "type.gguf";
    ASSERT_TRUE(qt::write_gguf(path.string(), *model).ok());
    testing::internal::CaptureStderr();
    cohere_context* ctx = open(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(err.find(name), std::string::npos) << err;
    cohere_free(ctx);
  }
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  cohere_set_beam_size(nullptr, 3);  // null contexts are ignored
}

TEST(Cohere, FeaturesEncoderAndDecoderMatchTheReference) {
  auto guard = scoped_env("SONUS_KV_QUANT", "f32");  // the self-attention cache exact, so only the graphs differ
  // A cache of 32 positions makes 32 the first position out of range, which the last decoder call
  // below uses.
  const fs::path path = write_model("ref", {{"max_ctx", "32"}});
  cohere_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // Read from the file and not from the context, whose convolution weights already have the batch
  // norm folded in.
  const Weights w = ref::read_weights(path.string());
  const cohere_hparams& h = c->hp;
  // 8000 samples at a hop of 160 give the 50 mel frames expected below.
  const std::vector<float> pcm = noisy_tone(8000);

  // features
  std::vector<float> fb, win;
  // The feature function takes the filterbank and window as plain floats, so both are converted
  // from the context's tensors first.
  ASSERT_TRUE(cohere_tensor_floats(c->w.mel_fb, fb));
  ASSERT_TRUE(cohere_tensor_floats(c->w.window, win));
  int T_mel = 0;
  const std::vector<float> mel = cohere_compute_features(c, pcm.data(), 8000, fb.data(), win.data(), &T_mel);
  const Mat want_mel = reference_features(w, pcm, 16, 512, 160);
  ASSERT_EQ(T_mel, static_cast<int>(want_mel.size()));
  EXPECT_EQ(T_mel, 50);
  EXPECT_LT(rel_diff(mel, want_mel), 1e-3);

  // the encoder on the engine's own features, its batch norm folded at load
  const Mat want_enc = reference_encoder(w, rows_of(mel.data(), T_mel, 16), 16, 2, 5);
  // The frame count has to be known before the graph runs, since the position table is sized from
  // it: 2T − 1 rows of width 16. Agreement with the reference's subsampling is therefore asserted
  // first.
  const int T = cohere_encoder_frames(T_mel);
  ASSERT_EQ(T, static_cast<int>(want_enc.size()));
  {
    // The braces end this graph's lifetime before cohere_encode and the decoder run their own on
    // the same runtime.
    core_graph g(c->rt, 8192);
    cohere_build_encoder(c, g.ctx, g.gf, T_mel);
    const std::vector<float> pos = core_rel_pos_sinusoids(16, T);
    // Inputs are bound by tensor name, with sizes in bytes. The names must match those given in
    // cohere_build_encoder.
    ASSERT_TRUE(core_runtime_compute(
        c->rt, g.gf,
        {{"mel", mel.data(), mel.size() * sizeof(float)}, {"pos_enc", pos.data(), pos.size() * sizeof(float)}},
        "encoder"));
    EXPECT_LT(rel_diff(tensor_floats(ggml_graph_get_tensor(g.gf, "enc_out")), want_enc), 1e-3);
    // The encoder graph also projects its output into each decoder layer's cross-attention keys
    // and values. The expected ones come from the reference's encoder output, so an encoder error
    // would show here as well.
    for (int l = 0; l < 2; ++l) {
      const std::string b = "dec.blk." + std::to_string(l) + ".";
      const Mat k = ref::linear(want_enc, w.at(b + "cross_k.weight"), &w.at(b + "cross_k.bias"));
      const Mat v = ref::linear(want_enc, w.at(b + "cross_v.weight"), &w.at(b + "cross_v.bias"));
      const std::string kn = "ck_" + std::to_string(l), vn = "cv_" + std::to_string(l);
      // 8 values per head times 2 heads make rows of 16, the width of the reference projection.
      // The rows are flattened again below because rel_diff takes a flat vector on the engine's
      // side.
      const Mat got_k = head_rows(tensor_floats(ggml_graph_get_tensor(g.gf, kn.c_str())), 8, T, 2);
      const Mat got_v = head_rows(tensor_floats(ggml_graph_get_tensor(g.gf, vn.c_str())), 8, T, 2);
      std::vector<float> fk, fv;
      for (const Vec& r : got_k) fk.insert(fk.end(), r.begin(), r.end());
      for (const Vec& r : got_v) fv.insert(fv.end(), r.begin(), r.end());
      EXPECT_LT(rel_diff(fk, k), 1e-3) << kn;
      EXPECT_LT(rel_diff(fv, v), 1e-3) << vn;
    }
  }

  // decoder: the prompt pass over a fresh cache, then one cached step, against the whole
  // sequence at once over the cross cache the engine keeps (f16)
  int T_enc = 0;
  // Fills c->cross, which the decoder reads, so it has to come before any decoder call.
  ASSERT_TRUE(cohere_encode(c, mel.data(), T_mel, &T_enc));
  std::vector<Mat> ck, cv;
  // Giving the reference the engine's own cached keys and values keeps their f16 rounding out of
  // the comparison, leaving just the decoder's arithmetic.
  for (size_t l = 0; l < 2; ++l) {
    ck.push_back(head_rows(tensor_floats(c->cross.k[l]), 8, T_enc, 2));
    cv.push_back(head_rows(tensor_floats(c->cross.v[l]), 8, T_enc, 2));
  }
  ggml_backend_buffer_clear(c->kv.buffer, 0);
  const std::vector<int32_t> prompt = {2, 3, 4, 5, 7};
  // The last argument is the position of the first token. The prompt pass returns logits for all
  // five positions, not just the last, and each row is compared.
  const std::vector<float> first = cohere_decoder_forward(c, prompt.data(), 5, 0);
  std::vector<int32_t> seq = prompt;
  seq.push_back(200);
  // The reference runs all six tokens without a cache. Causal attention makes rows 0 to 4 match
  // the prompt pass, and row 5 must match the single step that takes its earlier keys and values
  // from the cache.
  const Mat want_dec = ref::cross_decoder_logits(w, kDecoderNames, seq, ck, cv, 2);
  EXPECT_LT(rel_diff(first, Mat(want_dec.begin(), want_dec.begin() + 5)), 1e-3);
  // One token at position 5, directly after the prompt's 0 to 4. A wrong offset would pick another
  // position embedding and leave a gap or an overwrite in the cache.
  const std::vector<float> next = cohere_decoder_forward(c, &seq[5], 1, 5);
  EXPECT_LT(rel_diff(next, Mat(want_dec.begin() + 5, want_dec.end())), 1e-3);
  EXPECT_EQ(h.vocab_size, next.size());
  // positions past the cache are refused, not written
  testing::internal::CaptureStderr();
  // Valid positions are 0 to 31, so one token at 32 is the smallest overrun. Refusal shows as an
  // empty result.
  EXPECT_TRUE(cohere_decoder_forward(c, &seq[5], 1, 32).empty());
  testing::internal::GetCapturedStderr();
  cohere_free(c);
}

// COHERE_DEBUG's lines name the graph's stages and print their own values: the first five
// of row 0 after emb_ln, after layer 0's self-attention and after its cross-attention.
TEST(Cohere, DebugLinesShowTheGraphsTensors) {
  auto kv = scoped_env("SONUS_KV_QUANT", "f32");
  // Set before the context is opened and held to the end of the test, so it covers the load as
  // well as the encoder and decoder calls.
  auto debug = scoped_env("COHERE_DEBUG", "1");
  const fs::path path = write_model("debug", {{"max_ctx", "32"}});
  cohere_context* c = open(path);
  ASSERT_NE(c, nullptr);
  const Weights w = ref::read_weights(path.string());
  const std::vector<float> pcm = noisy_tone(8000);
  std::vector<float> fb, win;
  ASSERT_TRUE(cohere_tensor_floats(c->w.mel_fb, fb));
  ASSERT_TRUE(cohere_tensor_floats(c->w.window, win));
  testing::internal::CaptureStdout();
  int T_mel = 0, T_enc = 0;
  const std::vector<float> mel = cohere_compute_features(c, pcm.data(), 8000, fb.data(), win.data(), &T_mel);
  ASSERT_TRUE(cohere_encode(c, mel.data(), T_mel, &T_enc));
  const std::vector<int32_t> prompt = {2, 3, 4, 5, 7};
  // Kept in a bool and asserted after the capture ends; gtest writes failures to stdout, where the
  // capture would swallow the message.
  const bool decoded = !cohere_decoder_forward(c, prompt.data(), 5, 0).empty();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(decoded);
  // Labels are padded to 25 columns before the colon: "Qcur" is followed by 21 spaces. The padding
  // also stops a longer name that merely begins with the label from matching.
  for (const char* name : {"after_flatten", "Qcur", "Kcur", "Vcur", "layer_0_out"})
    EXPECT_NE(out.find(std::string(name) + std::string(25 - std::strlen(name), ' ') + ": shape ["), std::string::npos)
        << name << "\n"
        << out;

  std::vector<Mat> ck, cv, trace;
  for (size_t l = 0; l < 2; ++l) {
    ck.push_back(head_rows(tensor_floats(c->cross.k[l]), 8, T_enc, 2));
    cv.push_back(head_rows(tensor_floats(c->cross.v[l]), 8, T_enc, 2));
  }
  // The logits are ignored; the call is made for trace, which collects the hidden states. Entry 0
  // is the normalised embedding, 1 and 2 follow layer 0's self- and cross-attention.
  ref::cross_decoder_logits(w, kDecoderNames, prompt, ck, cv, 2, &trace);
  const std::pair<const char*, size_t> stages[] = {{"emb_ln", 0}, {"sa_li0", 1}, {"ca_li0", 2}};
  for (const auto& [label, at] : stages) {
    const std::string key = std::string("cohere: step 0 (prompt) h[0] after ") + label + ": [";
    const size_t p = out.find(key);
    ASSERT_NE(p, std::string::npos) << label << "\n" << out;
    // Reads from just behind the opening bracket. Each round takes a number and the one character
    // after it, be it a comma or the closing bracket.
    std::istringstream line(out.substr(p + key.size()));
    for (size_t i = 0; i < 5; ++i) {
      double v = 0;
      char sep = 0;
      line >> v >> sep;
      EXPECT_NEAR(v, trace[at][0][i], 2e-3) << label << " value " << i;
    }
  }
  cohere_free(c);
}

TEST(Cohere, RelativePositionTable) {
  // A single frame needs just relative position 0, where each pair is sin 0 = 0 and cos 0 = 1.
  EXPECT_EQ(core_rel_pos_sinusoids(4, 1), (std::vector<float>{0, 1, 0, 1}));
  // Two frames need offsets from 1 down to −1, hence 3 rows of 4 values. Row 1 is position 0, and
  // in row 2 the sine changes sign.
  const std::vector<float> t = core_rel_pos_sinusoids(4, 2);
  ASSERT_EQ(t.size(), 12u);
  // rows for positions 1, 0, -1; the second pair turns at 1/100 the rate
  EXPECT_FLOAT_EQ(t[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(t[1], std::cos(1.0f));
  EXPECT_NEAR(t[2], std::sin(0.01f), 1e-7);
  EXPECT_EQ((std::vector<float>(t.begin() + 4, t.begin() + 8)), (std::vector<float>{0, 1, 0, 1}));
  EXPECT_FLOAT_EQ(t[8], -std::sin(1.0f));
  EXPECT_EQ(core_rel_pos_sinusoids(3, 1), (std::vector<float>{0, 1, 0}));  // odd width: last column stays 0
}

TEST(Cohere, SplitterCutsAtTheQuietestWindow) {
  struct Case {
    const char* name;
    // All four are in samples. A chunk of 0 turns splitting off.
    int64_t count, chunk, search, window;
    std::vector<int64_t> quiet;  // starts of silent stretches of one window
    std::vector<int64_t> cuts;   // chunk starts after the first
  };
  // Each search covers the last search samples before the nominal end. In the third case it is 70
  // to 100 and finds silence at 80; the next chunk then ends nominally at 180, so 150 to 180 is
  // searched and 170 found. The remaining 80 samples fit one chunk. With no silence the cut falls
  // at the span's start: 70, 140, 210. A span of 8 is too short for a window of 10, so 92 to 100
  // is cut at 96.
  const Case cases[] = {
      {"short audio is one chunk", 100, 100, 20, 5, {}, {}},
      {"no chunk length is one chunk", 1000, 0, 20, 5, {}, {}},
      {"the quiet window in the search span", 250, 100, 30, 10, {80, 170}, {80, 170}},
      {"equal windows: the first wins", 250, 100, 30, 10, {}, {70, 140, 210}},
      {"a span no longer than the window is cut in its middle", 250, 100, 8, 10, {}, {96, 192}},
      // the quiet window at the start of the next search is no cut: the nominal end is taken
      {"a search as long as the chunk searches from the start", 250, 100, 100, 10, {20}, {20, 120, 220}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A constant level gives all windows the same energy apart from the silent stretches, so the
    // expected cuts are exact.
    std::vector<float> pcm(static_cast<size_t>(c.count), 0.5f);
    for (int64_t q : c.quiet) std::fill_n(pcm.begin() + q, c.window, 0.0f);
    const std::vector<cohere_chunk> chunks = cohere_split_chunks(pcm.data(), c.count, c.chunk, c.search, c.window);
    ASSERT_FALSE(chunks.empty());
    std::vector<int64_t> starts;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i) {
        starts.push_back(chunks[i].start);
        // Chunks must join without gap or overlap; together with the checks on the first start and
        // last end this proves that each sample is covered once.
        EXPECT_EQ(chunks[i].start, chunks[i - 1].end);
      }
      EXPECT_LE(chunks[i].end - chunks[i].start, c.chunk ? c.chunk : c.count);
    }
    EXPECT_EQ(chunks.front().start, 0);
    EXPECT_EQ(chunks.back().end, c.count);
    EXPECT_EQ(starts, c.cuts);
  }
  // Empty input gives no chunk at all, unlike short audio, and the null pointer must not be read.
  EXPECT_TRUE(cohere_split_chunks(nullptr, 0, 10, 2, 1).empty());
}

TEST(Cohere, TokenTextsAndTimes) {
  const fs::path path = write_model("texts", {});
  cohere_context* c = open(path);
  ASSERT_NE(c, nullptr);
  auto id = [&](const std::string& t) { return cohere_token_id(c, t); };
  const std::string seventy(70, 'x');
  // The three bytes are U+2581, the word-start mark that turns into a space. The cases below still
  // look this token up as "a", so the lookup has to keep answering with the same id after its text
  // changes.
  c->vocab[id("a")] = "\xE2\x96\x81" + seventy;  // a long word in place of "a"
  struct Tok {
    int id;
    std::string text;
    float p;
  };
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::vector<float> probs;
    std::string text;
    std::vector<Tok> tokens;
  };
  const int E4 = id("<0xE4>"), BD = id("<0xBD>"), A0 = id("<0xA0>"), hello = id("\xE2\x96\x81hello");
  // A merged character takes the first byte's id and the lowest of its probabilities: 0.9, 0.4 and
  // 0.7 give 0.4. The leading space is trimmed from the whole text but kept in the token's. The
  // long word keeps its 70 letters in the text, while its token record stops at 63 characters, the
  // space and 62 letters.
  const Case cases[] = {
      {"bytes merge into one character", {E4, BD, A0}, {0.9f, 0.4f, 0.7f}, "你", {{E4, "你", 0.4f}}},
      {"a lone continuation byte is dropped", {BD, hello}, {0.5f, 0.8f}, "hello", {{hello, " hello", 0.8f}}},
      {"specials: speakers and turns",
       {id("<|spk0|>") + 3, id("<|spkchange|>"), id("<|spk0|>") + 16, id("<|endoftext|>")},
       {1, 1, 1, 1},
       "[Speaker 3] [SPEAKER_TURN]",
       {{id("<|spk0|>") + 3, " [Speaker 3]", 1}, {id("<|spkchange|>"), " [SPEAKER_TURN]", 1}}},
      {"ids outside the vocabulary are skipped", {-1, 99999, hello}, {1, 1, 0.5f}, "hello", {{hello, " hello", 0.5f}}},
      {"a long text is cut in the record only",
       {id("a")},
       {1},
       seventy,
       {{id("a"), std::string(" ").append(seventy, 0, 62), 1}}},
      {"a byte run cut by a word is dropped", {E4, BD, hello}, {1, 1, 1}, "hello", {{hello, " hello", 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Without captured attention rows the times are interpolated over the piece, which starts at
    // 100 and lasts 200.
    c->captured.clear();
    cohere_result* r = cohere_make_result(c, k.ids, k.probs, 100, 200);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, k.text.c_str());
    ASSERT_EQ(r->n_tokens, static_cast<int>(k.tokens.size()));
    // Starts may be equal but must not go back, and none may lie before the piece's offset.
    int64_t last = 100;
    for (int i = 0; i < r->n_tokens; ++i) {
      EXPECT_EQ(r->tokens[i].id, k.tokens[i].id);
      EXPECT_EQ(std::string(r->tokens[i].text), k.tokens[i].text);
      EXPECT_FLOAT_EQ(r->tokens[i].p, k.tokens[i].p);
      EXPECT_GE(r->tokens[i].t0, last);
      EXPECT_GE(r->tokens[i].t1, r->tokens[i].t0);
      last = r->tokens[i].t0;
    }
    if (r->n_tokens) {
      EXPECT_EQ(r->tokens[r->n_tokens - 1].t1, 300);  // interpolation reaches the end
    }
    cohere_result_free(r);
  }
  // a three-byte character keeps the third byte's index: its time comes from that row
  c->captured = {std::vector<float>(8, 0.0f), std::vector<float>(8, 0.0f), std::vector<float>(8, 0.0f)};
  // Each captured row holds heads × frames values, so 2 × 4 matches the vectors of 8 above.
  c->capture_T = 4;
  c->capture_heads = 2;
  cohere_result* r = cohere_make_result(c, {E4, BD, A0}, {1, 1, 1}, 500, 40);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->n_tokens, 1);
  // one token: the centred matrix is all zeros and the token spans the piece
  EXPECT_EQ(r->tokens[0].t0, 500);
  EXPECT_EQ(r->tokens[0].t1, 540);
  cohere_result_free(r);
  cohere_free(c);
}

TEST(Cohere, AlignmentFollowsTheAttention) {
  const fs::path path = write_model("align", {});
  cohere_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // three tokens whose attention peaks at frames 1, 3 and 6 of 8, one head
  c->capture_T = 8;
  c->capture_heads = 1;
  c->captured.clear();
  for (int peak : {1, 3, 6}) {
    std::vector<float> row(8, 0.01f);
    row[static_cast<size_t>(peak)] = 0.9f;
    c->captured.push_back(row);
  }
  const int a = cohere_token_id(c, "a"), b = cohere_token_id(c, "b");
  // token k takes the row of step k − 1 (token 0 borrows row 0)
  cohere_result* r = cohere_make_result(c, {a, b, a}, {1, 1, 1}, 0, 100);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->n_tokens, 3);
  // A frame counts as 8 time units. Tokens 0 and 1 both use row 0 with its peak at frame 1, giving
  // 8; token 2 uses row 1 with its peak at frame 3, giving 24. Each token ends where the next
  // starts, and the last ends at the piece's 100. The peak at frame 6 belongs to a step after the
  // last token and sets no time.
  const int64_t want[3][2] = {{8, 8}, {8, 24}, {24, 100}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r->tokens[i].t0, want[i][0]) << i;
    EXPECT_EQ(r->tokens[i].t1, want[i][1]) << i;
  }
  cohere_result_free(r);
  cohere_free(c);
}

// ---- whole transcriptions through the session interface ----

struct Transcript {
  std::string text;
  std::vector<sonus_token> tokens;  // the decoder's tokens
  int64_t t1 = 0;
};

// Opens and closes a session per call, so no state carries over between transcriptions. Failures
// are recorded with EXPECT and an empty Transcript is returned, which the caller's own checks then
// reject.
Transcript transcribe(const fs::path& model, const std::vector<float>& pcm, int beam = 1) {
  Transcript out;
  sonus_session* s = sonus::open_session(model.c_str(), "cohere", 2, 0);
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return out;
  s->beam_size = beam;
  sonus_result* r = sonus_session_transcribe_ex(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  EXPECT_NE(r, nullptr);
  if (r) {
    EXPECT_EQ(r->segments.size(), 1u);
    out.text = r->segments[0].text;
    // Pieces hold the decoder's tokens when the segment has them; otherwise tokens does. The
    // strings are copied here, before the result is freed.
    out.tokens = r->segments[0].pieces.empty() ? r->segments[0].tokens : r->segments[0].pieces;
    out.t1 = r->segments[0].t1;
  }
  sonus_result_free(r);
  sonus_session_close(s);
  return out;
}

TEST(CohereTranscribe, ChainModelWritesItsText) {
  const fs::path path = write_model("chain", {{"chain", "你"}});
  const std::vector<float> pcm = noisy_tone(32000);
  // Greedy and beam search must agree, since the chain model steers the decoder along one
  // sequence.
  for (int beam : {1, 3}) {
    SCOPED_TRACE(beam);
    const Transcript t = transcribe(path, pcm, beam);
    EXPECT_EQ(t.text, "你");
    // The chain spells the character as three byte tokens, which have to arrive as one.
    ASSERT_EQ(t.tokens.size(), 1u);
    EXPECT_EQ(t.tokens[0].text, "你");
    EXPECT_GT(t.tokens[0].p, 0.0f);
    EXPECT_LT(t.tokens[0].p, 1.0f);
    EXPECT_EQ(t.tokens[0].t1, 200);  // the last token ends at the duration
  }
  // the byte tokens' probabilities rise along the chain, so the character carries the first's
  cohere_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // Called on the family's own interface to see the token id, which must be that of the first
  // byte, 0xE4, as in the hand-made results above.
  cohere_result* r = cohere_transcribe_ex(c, pcm.data(), static_cast<int>(pcm.size()), "en", 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->n_tokens, 1);
  EXPECT_EQ(r->tokens[0].id, cohere_token_id(c, "<0xE4>"));
  cohere_result_free(r);
  cohere_free(c);

  const Transcript spk = transcribe(write_model("spk", {{"chain", "hi<|spk3|>"}}), pcm);
  // The speaker token brings its own leading space, so the text needs no separator added after
  // "hi".
  EXPECT_EQ(spk.text, "hi [Speaker 3]");
  int64_t last = 0;
  for (const sonus_token& tk : spk.tokens) {
    EXPECT_GE(tk.t0, last);
    EXPECT_GE(tk.t1, tk.t0);
    last = tk.t0;
  }
  ASSERT_FALSE(spk.tokens.empty());
  EXPECT_EQ(spk.tokens.back().t1, 200);
}

TEST(CohereTranscribe, LongAudioIsCutAndJoined) {
  const fs::path path = write_model("long", {{"chain", "ab"}});
  // 31 s at 16 kHz is one second more than a single piece may hold, so exactly one cut is needed.
  std::vector<float> pcm = noisy_tone(31 * 16000);
  const fs::path dump = temp_dir() / "attn.bin";
  // A dump left by an earlier run would otherwise pass for this one's.
  fs::remove(dump);
  auto guard = scoped_env("COHERE_DUMP_ATTN", dump.c_str());
  const Transcript t = transcribe(path, pcm);
  // Each piece is decoded from the start and writes the whole chain, "ab". The two texts are
  // joined with a space.
  EXPECT_EQ(t.text, "ab ab");
  ASSERT_EQ(t.tokens.size(), 4u);
  // the second piece's times start at its offset
  EXPECT_GE(t.tokens[2].t0, 2500);
  EXPECT_GE(t.tokens[2].t0, t.tokens[1].t1);
  EXPECT_EQ(t.tokens[3].t1, 3100);
  // the dump holds the last piece: header, then 2 tokens × 2 heads × T frames
  std::ifstream in(dump, std::ios::binary);
  // Zeroed so that a dump that can't be opened or read fails the checks below instead of comparing
  // stray values.
  int32_t header[3] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  EXPECT_EQ(header[0], 2);
  EXPECT_EQ(header[1], 2);
  // Three 4-byte integers make the 12-byte header; the values are 4-byte floats, so T frames add 2
  // · 2 · T · 4 = 16T bytes.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dump)), 12 + int64_t{header[0]} * header[1] * header[2] * 4);

  // exactly 30 s is one piece
  pcm.resize(30 * 16000);
  EXPECT_EQ(transcribe(path, pcm).text, "ab");
}

TEST(CohereTranscribe, LimitsAndShortInput) {
  // The chain is longer than the limit set below, so "ab" shows that the limit ended the text and
  // not the model's own end token.
  const fs::path path = write_model("limits", {{"chain", "abab"}});
  cohere_context* c = open(path);
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = noisy_tone(16000);
  cohere_set_max_new_tokens(c, 2);
  cohere_result* r = cohere_transcribe_ex(c, pcm.data(), 16000, nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "ab");
  cohere_result_free(r);
  // The limit of 2 remains set on the context, so this run checks that beam search obeys it too.
  cohere_set_beam_size(c, 2);
  r = cohere_transcribe_ex(c, pcm.data(), 16000, nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "ab");
  cohere_result_free(r);
  // shorter than one hop: no features, an empty transcript
  r = cohere_transcribe_ex(c, pcm.data(), 100, nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "");
  EXPECT_EQ(r->n_tokens, 0);
  cohere_result_free(r);
  // A null context gives a null result, whereas input that is too short gives a valid empty one
  // that still has to be freed.
  EXPECT_EQ(cohere_transcribe_ex(nullptr, pcm.data(), 10, nullptr, 0), nullptr);
  cohere_free(c);
}

}  // namespace
