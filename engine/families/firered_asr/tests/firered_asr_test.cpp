// firered-asr on small synthetic models: the front end, subsampler, encoder, decoder steps
// and CTC logits against a double-precision reference; the load's refusals; the greedy and
// beam searches, the CTC fallback and the text they make, through the family and through
// the session; the limits of the input; and graph failures that must end the run.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/firered_asr/firered_asr_impl.h"
#include "testing/firered_asr_model.h"
#include "testing/reference_fastconformer.h"
#include "testing/reference_ops.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;
using Weights = std::map<std::string, Vec>;

// keeps the layout registered in this program
[[gnu::used]] auto* const keep_layout = &qt::firered_asr_model;

fs::path write_model(const std::string& name, const qt::GgufParams& params, const ModelEdit& edit = {}) {
  return write_edited("firered_asr", name, params, edit);
}

// Returns null when the load is refused; otherwise the caller frees the context with
// firered_asr_free. Tests that look for progress lines pass verbosity 1.
firered_asr_context* open(const fs::path& path, int verbosity = 0) {
  firered_asr_context_params p = firered_asr_context_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  return firered_asr_init_from_file(path.c_str(), p);
}

// Cuts a flat frame-major array into rows and widens the floats to double. A tail shorter than
// width is dropped, so 1216 values at width 608 make two rows.
Mat rows_of(const std::vector<float>& v, size_t width) {
  Mat m;
  for (size_t i = 0; i + width <= v.size(); i += width) m.emplace_back(v.begin() + i, v.begin() + i + width);
  return m;
}

// Null stands for a tensor the file does not have, which lets one reference serve models with and
// without biases. The pointer refers into w and lasts no longer than the map.
const Vec* optional(const Weights& w, const std::string& name) {
  const auto it = w.find(name);
  return it == w.end() ? nullptr : &it->second;
}

// ---- the double-precision reference ----

// Povey-windowed 25 ms frames every 10 ms, DC removed, pre-emphasis 0.97, 512-point power
// spectrum, 80 triangles linear in Hz between mel-spaced edges from 20 Hz to 8 kHz.
Mat reference_fbank(const std::vector<float>& pcm) {
  // Whole windows only, so pcm must hold at least 400 samples: 16000 samples give 15600 / 160 + 1
  // = 98 frames.
  const int n = static_cast<int>(pcm.size()), T = (n - 400) / 160 + 1;
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  // 80 triangles need 82 edges, because triangle j rises from edge j to j + 1 and falls to j + 2.
  // Edge 0 is 20 Hz and edge 81 is 8000 Hz.
  std::vector<double> edge(82);
  for (int k = 0; k < 82; ++k)
    edge[k] = 700.0 * (std::exp((mel(20.0) + k * (mel(8000.0) - mel(20.0)) / 81.0) / 1127.0) - 1.0);
  Mat out;
  for (int t = 0; t < T; ++t) {
    std::vector<double> x(400);
    double mean = 0;
    for (int i = 0; i < 400; ++i) {
      const int at = 160 * t + i;
      // Samples in −1 to 1 are scaled to the 16-bit integer range, which Kaldi's features are
      // computed on. Without it every log energy would be shifted by a constant.
      x[i] = at < n ? pcm[static_cast<size_t>(at)] * 32768.0 : 0.0;
      mean += x[i] / 400.0;
    }
    for (double& v : x) v -= mean;
    // Runs from the end so that x[i − 1] is still the value before pre-emphasis. Going forwards
    // would feed each result into the next.
    for (int i = 399; i >= 1; --i) x[i] -= 0.97 * x[i - 1];
    // The first sample has no predecessor and uses itself, which leaves 0.03 of it.
    x[0] -= 0.97 * x[0];
    // The Povey window is a Hann window raised to the power 0.85.
    for (int i = 0; i < 400; ++i) x[i] *= std::pow(0.5 - 0.5 * std::cos(2 * M_PI * i / 399.0), 0.85);
    std::vector<double> power(257);
    // A plain Fourier sum, slow but easy to check. Stopping at 400 samples while dividing by 512
    // is the same as zero-padding the frame, and bins 0 to 256 are the distinct half of a real
    // signal's spectrum.
    for (int k = 0; k < 257; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < 400; ++i) {
        re += x[i] * std::cos(2 * M_PI * k * i / 512.0);
        im -= x[i] * std::sin(2 * M_PI * k * i / 512.0);
      }
      power[k] = re * re + im * im;
    }
    Vec row(80);
    for (int j = 0; j < 80; ++j) {
      double sum = 0;
      for (int k = 0; k < 257; ++k) {
        // Bins lie 31.25 Hz apart, so bin 32 is at 1000 Hz. The weights are linear in Hz although
        // the edges are spaced in mel.
        const double f = k * 16000.0 / 512.0, l = edge[j], c = edge[j + 1], r = edge[j + 2];
        // The centre belongs to the rising side only; a bin exactly on it would otherwise be
        // counted twice.
        if (f > l && f <= c) sum += power[k] * (f - l) / (c - l);
        if (f > c && f < r) sum += power[k] * (r - f) / (r - c);
      }
      // The floor keeps a triangle that gathered no power from giving log(0); such a band comes
      // out near −15.94.
      row[j] = std::log(std::max(sum, 1.1920929e-7));
    }
    out.push_back(row);
  }
  return out;
}

// Normalised features and six zero frames through the two convolutions: T_sub rows of 608.
Mat reference_subsampler(const Weights& w, const Mat& fbank) {
  const int T = static_cast<int>(fbank.size()) + 6;
  // The plane starts as zeros and only the real frames are written, so the six extra rows stay
  // zero and are not normalised, as in firered_asr_subsampler_input.
  Vec plane(static_cast<size_t>(T) * 80, 0.0);
  for (size_t t = 0; t < fbank.size(); ++t)
    for (size_t f = 0; f < 80; ++f) {
      double v = fbank[t][f];
      // A model without statistics has no cmvn tensors, and its features pass through unchanged.
      if (w.count("cmvn.mean")) v = (v - w.at("cmvn.mean")[f]) / w.at("cmvn.std")[f];
      plane[t * 80 + f] = v;
    }
  int h1 = 0, w1 = 0, h2 = 0, w2 = 0;
  // Kernel 3, stride 2 and no padding: 98 frames make a 104 × 80 plane, which becomes 51 × 39 here
  // and 25 × 19 after the second convolution.
  Vec a = ref::conv2d(plane, 1, T, 80, w.at("enc.preproc.conv.0.weight"), optional(w, "enc.preproc.conv.0.bias"), 32, 3,
                      2, 0, &h1, &w1);
  for (double& v : a) v = std::max(v, 0.0);
  Vec b = ref::conv2d(a, 32, h1, w1, w.at("enc.preproc.conv.2.weight"), optional(w, "enc.preproc.conv.2.bias"), 32, 3,
                      2, 0, &h2, &w2);
  Mat out(static_cast<size_t>(h2), Vec(static_cast<size_t>(32 * w2)));
  // Turns channel, time, frequency order into one row per frame with the channels laid end to end:
  // channel 2 at frequency 5 lands at 2 · 19 + 5 = 43. The second ReLU is applied during the copy.
  for (int c = 0; c < 32; ++c)
    for (int t = 0; t < h2; ++t)
      for (int f = 0; f < w2; ++f)
        out[t][static_cast<size_t>(c * w2 + f)] = std::max(b[(static_cast<size_t>(c) * h2 + t) * w2 + f], 0.0);
  return out;
}

// x is taken by value, so the caller keeps the unnormalised input that its residual still needs.
Mat norm(const Weights& w, const std::string& name, Mat x) {
  ref::layer_norm(x, w.at(name + ".weight"), optional(w, name + ".bias"), 1e-5);
  return x;
}

Mat linear(const Weights& w, const std::string& name, const Mat& x) {
  return ref::linear(x, w.at(name + ".weight"), optional(w, name + ".bias"));
}

// Adds half of the feed-forward output to x in place. The norm works on a copy, so the residual is
// the input as it was before normalisation.
void half_ffn(const Weights& w, const std::string& g, Mat& x) {
  Mat h = linear(w, g + ".net.1", norm(w, g + ".net.0", x));
  ref::apply(h, ref::silu);
  h = linear(w, g + ".net.4", h);
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < x[i].size(); ++j) x[i][j] += 0.5 * h[i][j];
}

Mat reference_encoder(const Weights& w, const Mat& sub, int d, int H, int K, int layers) {
  Mat x = linear(w, "enc.preproc.out", sub);
  const int T = static_cast<int>(x.size());
  const Vec& table = w.at("enc.pe.pe");
  // The table is stored flat, d values a row.
  const int R = static_cast<int>(table.size()) / d;
  Mat window;
  // Takes 2T − 1 rows centred on the table's middle, the same window that build views: with 255
  // rows and T = 25, rows 103 to 151.
  for (int r = R / 2 - T + 1; r <= R / 2 + T - 1; ++r)
    window.emplace_back(table.begin() + static_cast<ptrdiff_t>(r) * d,
                        table.begin() + static_cast<ptrdiff_t>(r + 1) * d);
  for (int l = 0; l < layers; ++l) {
    const std::string b = "enc." + std::to_string(l) + ".", a = b + "mhsa";
    half_ffn(w, b + "ffn1", x);
    // Queries, keys and values each have their own norm, all applied to the same x before the
    // attention's residual is added.
    const Mat q = linear(w, a + ".w_qs", norm(w, a + ".ln_q", x));
    const Mat k = linear(w, a + ".w_ks", norm(w, a + ".ln_k", x));
    const Mat v = linear(w, a + ".w_vs", norm(w, a + ".ln_v", x));
    const Mat p = linear(w, a + ".lin_pos", window);
    ref::add(x, linear(w, a + ".fc",
                       ref::rel_pos_attention(q, k, v, p, w.at(a + ".pos_bias_u"), w.at(a + ".pos_bias_v"), H, false)));
    // The gated linear unit halves the width that pw1 produced: one half of the channels gates the
    // other.
    Mat c = ref::glu(linear(w, b + "conv.pw1", norm(w, b + "conv.pre_ln", x)));
    // Despite its name, bn is applied as a layer norm over each frame, so no running statistics
    // are involved.
    c = norm(w, b + "conv.bn", ref::depthwise_conv_time(c, w.at(b + "conv.dw.weight"), K));
    ref::apply(c, ref::silu);
    ref::add(x, linear(w, b + "conv.pw2", c));
    half_ffn(w, b + "ffn2", x);
    // The closing norm replaces x and has no residual around it.
    x = norm(w, b + "ln", x);
  }
  return x;
}

// The decoder's logits at every position of `ids`, the first at position 0.
Mat reference_decoder(const Weights& w, const Mat& enc, const std::vector<int32_t>& ids, int d, int H, int layers) {
  const Vec &emb = w.at("dec.emb.weight"), &pe = w.at("dec.pe.pe");
  Mat x;
  // Embeddings are scaled by √d before the position row is added. The row index is the token's
  // place in ids, so this reference can only start from position 0.
  for (size_t i = 0; i < ids.size(); ++i) {
    Vec r(static_cast<size_t>(d));
    for (int j = 0; j < d; ++j)
      r[j] = std::sqrt(static_cast<double>(d)) * emb[static_cast<size_t>(ids[i]) * d + j] + pe[i * d + j];
    x.push_back(r);
  }
  const int hd = d / H;
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  for (int l = 0; l < layers; ++l) {
    const std::string b = "dec." + std::to_string(l) + ".";
    Mat h = norm(w, b + "sattn_norm", x);
    // The rule k <= q lets a position see itself and what came before it. That is what makes
    // feeding one token at a time through the cache comparable with this single pass.
    const Mat s =
        ref::attention(linear(w, b + "sattn.w_qs", h), linear(w, b + "sattn.w_ks", h), linear(w, b + "sattn.w_vs", h),
                       H, H, hd, scale, [](size_t q, size_t k) { return k <= q; });
    ref::add(x, linear(w, b + "sattn.fc", s));
    h = norm(w, b + "xattn_norm", x);
    // Keys and values come from the encoder output without a norm, and every frame is open. They
    // do not depend on the tokens, which is why the engine can compute them once, at the end of
    // the encoder graph.
    const Mat c =
        ref::attention(linear(w, b + "xattn.w_qs", h), linear(w, b + "xattn.w_ks", enc),
                       linear(w, b + "xattn.w_vs", enc), H, H, hd, scale, [](size_t, size_t) { return true; });
    ref::add(x, linear(w, b + "xattn.fc", c));
    Mat u = linear(w, b + "mlp.w_1", norm(w, b + "mlp_norm", x));
    ref::apply(u, ref::gelu_tanh);
    ref::add(x, linear(w, b + "mlp.w_2", u));
  }
  // The output projection is applied without a bias.
  return ref::linear(norm(w, "dec.norm_out", x), w.at("dec.prj.weight"));
}

// Builds one line of the attention mask: 0 leaves a row's score as it is and −infinity removes it
// in the softmax. Each index in open must be below n_rows.
std::vector<ggml_fp16_t> open_rows(int n_rows, const std::vector<int>& open) {
  std::vector<ggml_fp16_t> line(static_cast<size_t>(n_rows), ggml_fp32_to_fp16(-INFINITY));
  for (int r : open) line[static_cast<size_t>(r)] = ggml_fp32_to_fp16(0.0f);
  return line;
}

// Takes over the malloc'd logits and frees them. A null from a failed step becomes an empty
// vector.
std::vector<float> take(float* p, size_t n) {
  std::vector<float> v(p, p + (p ? n : 0));
  std::free(p);
  return v;
}

// ---- tests ----

TEST(FireredAsr, FrontEndEncoderDecoderAndCtcMatchTheReference) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    int samples;
  };
  // The sizes are chosen to reach different branches: defaults, unequal head counts with no
  // statistics, and a long input. In the last, 112000 samples give 698 feature frames and 175
  // after subsampling, beyond the 128 that the default 255-row table could serve, hence the larger
  // pe_maxlen.
  const Case cases[] = {
      {"one layer each side", {}, 16000},
      {"two layers, four decoder heads, no statistics",
       {{"enc_layers", "2"}, {"dec_layers", "2"}, {"dec_heads", "4"}, {"cmvn", "0"}, {"kernel", "3"}},
       16000},
      // 175 frames: the attention's queries in a whole block and a short one
      {"two blocks of queries", {{"pe_maxlen", "256"}}, 112000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<float> pcm = noisy_tone(k.samples);
    const fs::path path = write_model("ref", k.params);
    firered_asr_context* c = open(path);
    ASSERT_NE(c, nullptr);
    // Read from the very file the engine opened, so both sides compute with the same weights.
    const Weights w = ref::read_weights(path.string());
    const firered_hparams& h = c->hp;

    int T = 0;
    const std::vector<float> fbank = firered_asr_fbank(c, pcm.data(), static_cast<int>(pcm.size()), &T);
    const Mat want_fbank = reference_fbank(pcm);
    ASSERT_EQ(T, static_cast<int>(want_fbank.size()));
    EXPECT_LT(ref::rel_diff(fbank, want_fbank), 1e-3);

    firered_encoding e;
    // the engine's features go on, so the stages after the front end are compared alone
    ASSERT_TRUE(firered_asr_encode(c, firered_asr_subsampler_input(c, fbank, T), T, e, true));
    const Mat want_sub = reference_subsampler(w, rows_of(fbank, 80));
    ASSERT_EQ(e.T_sub, static_cast<int>(want_sub.size()));
    EXPECT_LT(ref::rel_diff(e.sub, want_sub), 1e-3);
    // Here too the reference starts from the engine's previous stage, e.sub, and the decoder below
    // starts from e.out. A mismatch therefore points at one stage instead of carrying over to the
    // later ones.
    const Mat want_enc = reference_encoder(w, rows_of(e.sub, 608), h.d_model, h.n_head, h.kernel_size, h.n_layers_enc);
    EXPECT_LT(ref::rel_diff(e.out, want_enc), 1e-3);

    const Mat enc = rows_of(e.out, static_cast<size_t>(h.d_model));
    // Token 7 appears twice, so its two rows can differ only through position and context.
    const std::vector<int32_t> ids = {h.sos_id, 7, 250, 7};
    const Mat want_dec = reference_decoder(w, enc, ids, h.d_model, h.n_head_dec, h.n_layers_dec);
    // Must follow firered_asr_encode, which fills the cross-attention cache. The test uses cache
    // rows 0 to 5 and positions 0 to 3, within the 8 of each asked for here.
    ASSERT_TRUE(firered_asr_decoder_begin(c, 8, 8));
    // Step i feeds one token at position i into cache row i, with rows 0 to i open. Its logits
    // must equal row i of the reference, which recomputes the whole sequence.
    for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
      std::vector<int> seen;
      for (int r = 0; r <= i; ++r) seen.push_back(r);
      const std::vector<float> got =
          take(firered_asr_decoder_rows(c, {ids[i]}, {i}, {i}, open_rows(i + 1, seen), i + 1), h.odim);
      EXPECT_LT(ref::rel_diff(got, {want_dec[i]}), 1e-3) << "step " << i;
    }
    // two branches side by side after the first three tokens, as the beam search feeds them
    const std::vector<float> both = take(firered_asr_decoder_rows(
                                             c, {11, 12}, {3, 3}, {4, 5},
                                             [&] {
                                               // Both branches share rows 0 to 2 and sit at
                                               // position 3, in rows 4 and 5. Row 3 still holds the
                                               // fourth token of the loop above, so it stays
                                               // closed, and neither branch may see the other's
                                               // row.
                                               std::vector<ggml_fp16_t> m = open_rows(6, {0, 1, 2, 4});
                                               const std::vector<ggml_fp16_t> b = open_rows(6, {0, 1, 2, 5});
                                               // The mask is one line of 6 rows per token, laid end
                                               // to end in token order.
                                               m.insert(m.end(), b.begin(), b.end());
                                               return m;
                                             }(),
                                             6),
                                         2 * static_cast<size_t>(h.odim));
    // Each branch is recomputed from scratch as a sequence of four, so only its last row, index 3,
    // is compared.
    const Mat a = reference_decoder(w, enc, {h.sos_id, 7, 250, 11}, h.d_model, h.n_head_dec, h.n_layers_dec);
    const Mat b = reference_decoder(w, enc, {h.sos_id, 7, 250, 12}, h.d_model, h.n_head_dec, h.n_layers_dec);
    EXPECT_LT(ref::rel_diff(both, {a[3], b[3]}), 1e-3);

    EXPECT_LT(ref::rel_diff(firered_asr_ctc_logits(c, e), ref::linear(enc, w.at("ctc.weight"), &w.at("ctc.bias"))),
              1e-3);
    firered_asr_decoder_end(c);
    firered_asr_free(c);
  }
}

TEST(FireredAsr, LoadRefusesWhatCannotRun) {
  struct Case {
    const char* name;
    ModelEdit edit;
    std::string line;  // empty: the model loads
  };
  // Gives the named tensor another type. The returned edit captures by value because it runs after
  // this call has ended.
  auto retype = [](const std::string& name, ggml_type t) -> ModelEdit {
    return [=](qt::GgufModel& m) {
      for (auto& x : m.tensors)
        if (x.name == name) x.type = t;
    };
  };
  // Applies a, then b, for cases that need two changes in one file.
  auto both = [](ModelEdit a, ModelEdit b) -> ModelEdit {
    return [=](qt::GgufModel& m) {
      a(m);
      b(m);
    };
  };
  // Each refusal changes one thing in a model that otherwise loads, except where the decoder must
  // go as well. For the position table, pe_maxlen = 200 needs 2 · 200 − 1 = 399 rows. Token ids
  // run from 0 to 299, so a start token of 300 is the first one outside.
  const Case cases[] = {
      {"a complete model", {}, ""},
      {"a missing encoder tensor", drop_tensor("enc.0.mhsa.w_ks.weight"),
       "firered_asr: required tensor 'enc.0.mhsa.w_ks.weight' not found in GGUF"},
      {"a missing decoder-layer weight", drop_tensor("dec.0.mlp.w_1.weight"),
       "required tensor 'dec.0.mlp.w_1.weight' not found"},
      {"optional biases absent", both(drop_tensor("enc.0.mhsa.ln_q.bias"), drop_tensor("dec.0.sattn.w_qs.bias")), ""},
      {"no decoder and no CTC head", both(drop_tensor("dec.emb.weight"), drop_tensor("ctc.weight")),
       "required tensor 'ctc.weight' not found"},
      {"a decoder without a CTC head", drop_tensor("ctc.weight"), ""},
      {"features of another width", set_key("firered.idim", 64), "firered_asr: idim=64, but the front end gives 80"},
      {"a position table too short for pe_maxlen", set_key("firered.pe_maxlen", 200),
       "enc.pe.pe has 255 rows, pe_maxlen=200 needs 399"},
      {"a norm of a type with no float reading", retype("enc.0.ln.weight", GGML_TYPE_F16),
       "tensor 'enc.0.ln.weight' has type f16, which this model cannot use"},
      {"heads that do not divide the width", set_key("firered.n_head", 3), "model dimensions out of range"},
      {"an even kernel", set_key("firered.kernel_size", 4), "model dimensions out of range"},
      {"more layers than tensors", set_key("firered.n_layers_enc", 100000), "model dimensions out of range"},
      {"a start token outside the vocabulary", set_key("firered.sos_id", 300), "sos_id=300 is outside"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path path = write_model("load", {}, k.edit);
    ASSERT_FALSE(path.empty());
    // Captured around the load alone, so the text searched below comes from this model.
    testing::internal::CaptureStderr();
    firered_asr_context* c = open(path);
    const std::string err = testing::internal::GetCapturedStderr();
    // An empty line means that the model must load; any other must both refuse it and print that
    // text somewhere in the output.
    EXPECT_EQ(c != nullptr, k.line.empty()) << err;
    if (!k.line.empty()) {
      EXPECT_NE(err.find(k.line), std::string::npos) << err;
    }
    firered_asr_free(c);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("firered_asr: failed to open '"), std::string::npos);
}

TEST(FireredAsr, KeysVocabularyAndSetters) {
  // a short tokenizer array leaves the tail empty; n_head_dec falls back to n_head
  const fs::path path = write_model("keys", {}, [](qt::GgufModel& m) {
    // Cuts the tokenizer to 20 entries while the model keeps 300 outputs, so ids 20 to 299 exist
    // without a text.
    for (auto& k : m.keys)
      if (k.name == "tokenizer.ggml.tokens") k.value = qt::firered_asr_layout_vocab(20);
  });
  firered_asr_context* c = open(path);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->hp.n_head_dec, c->hp.n_head);
  // The raw token text keeps the word mark U+2581, which turns into a space only when a transcript
  // is put together.
  EXPECT_STREQ(firered_asr_token_text(c, 5), "\xE2\x96\x81hello");
  // Ids 20 and 299 are the ends of the unnamed range and give an empty string; 300 and −1 are
  // outside the vocabulary and give null.
  EXPECT_STREQ(firered_asr_token_text(c, 20), "");
  EXPECT_STREQ(firered_asr_token_text(c, 299), "");
  EXPECT_EQ(firered_asr_token_text(c, 300), nullptr);
  EXPECT_EQ(firered_asr_token_text(c, -1), nullptr);
  EXPECT_EQ(c->beam_size, 3);
  // A width below 1 is raised to 1, the greedy search.
  firered_asr_set_beam_size(c, 0);
  EXPECT_EQ(c->beam_size, 1);
  firered_asr_set_beam_size(nullptr, 2);
  firered_asr_free(c);
  firered_asr_free(nullptr);
  EXPECT_EQ(firered_asr_token_text(nullptr, 0), nullptr);
}

// result is kept apart from text because an empty transcript can still be a success.
struct Outcome {
  bool result = false;
  std::string text;
  std::vector<int> ids;
  std::vector<float> probs;
  std::string log;
};

// Opens, transcribes once and frees. A beam of 0 leaves the context's default, and a failing_alloc
// of 0 makes nothing fail.
Outcome run(const fs::path& path, int n_samples, int beam = 0, int verbosity = 0, int failing_alloc = 0) {
  Outcome out;
  firered_asr_context* c = open(path, verbosity);
  EXPECT_NE(c, nullptr);
  if (c == nullptr) return out;
  if (beam > 0) firered_asr_set_beam_size(c, beam);
  // Set after the load, so the count concerns the graphs of the transcription.
  c->rt.failing_alloc = failing_alloc;
  const std::vector<float> pcm = noisy_tone(n_samples);
  // Capturing starts after opening, which keeps the load's own lines out of log.
  testing::internal::CaptureStderr();
  sonus_token_result* r = firered_asr_transcribe(c, pcm.data(), n_samples);
  out.log = testing::internal::GetCapturedStderr();
  out.result = r != nullptr;
  if (r) {
    // Text, ids and probabilities are copied because r is freed before the function returns.
    out.text = r->text;
    out.ids.assign(r->ids, r->ids + r->count);
    out.probs.assign(r->probs, r->probs + r->count);
  }
  sonus_token_result_free(r);
  firered_asr_free(c);
  return out;
}

TEST(FireredAsr, SearchesAndTheCtcFallback) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    ModelEdit edit;
    int beam;  // 0: the context's default of 3
    std::string text;
    std::vector<int> ids;
    bool greedy_probs;
    std::string line;
  };
  // A chain lists the tokens the decoder gives one after another before the end token: 5.6 yields
  // ids 5 and 6. Results that come from CTC carry no ids. The 25 frames that all say token 7
  // collapse to one word of 4 characters with its leading space, which the final text has lost.
  const Case cases[] = {
      {"the successor decoder, default beam",
       {{"chain", "5.6"}},
       {},
       0,
       "hello world",
       {5, 6},
       false,
       "firered_asr: decoder starting (max_len=25, beam=3, layers=1)"},
      {"the successor decoder, beam 2", {{"chain", "5.6"}}, {}, 2, "hello world", {5, 6}, false, "beam=2"},
      {"width 1 searches greedily", {{"chain", "5.6"}}, {}, 1, "hello world", {5, 6}, true, "beam=1"},
      {"a blank token is text for the decoder", {{"chain", "7.0.8"}}, {}, 3, "the<blank>s", {7, 0, 8}, false, ""},
      {"only word marks make an empty text, not a CTC decode", {{"chain", "9"}}, {}, 3, "", {9}, false, ""},
      {"the end token first falls back to CTC",
       {{"chain", ""}, {"ctc", "7"}},
       {},
       3,
       "the",
       {},
       false,
       "firered_asr: CTC decoded 25 frames \xE2\x86\x92 4 chars"},
      {"no token table: CTC",
       {{"ctc", "8"}},
       drop_tensor("dec.emb.weight"),
       3,
       "s",
       {},
       false,
       "  CTC first 20 argmax: [8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,]"},
      {"no decoder layers: CTC", {{"ctc", "6"}, {"dec_layers", "0"}}, {}, 3, "world", {}, false, ""},
      {"a small vocabulary gives one entry as it is",
       {{"chain", "5.6"}, {"odim", "256"}},
       {},
       3,
       "\xE2\x96\x81hello",
       {},
       false,
       "firered_asr: decoder starting (max_len=2, beam=1,"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path path = write_model("search", k.params, k.edit);
    ASSERT_FALSE(path.empty());
    // Verbosity 1 is needed because the expected lines are progress messages.
    const Outcome r = run(path, 16000, k.beam, 1);
    ASSERT_TRUE(r.result) << r.log;
    EXPECT_EQ(r.text, k.text);
    EXPECT_EQ(r.ids, k.ids);
    // The greedy search reports exactly 1 for each token, while the beam search gives a real
    // probability strictly below 1. Cases without tokens skip the loop.
    for (float p : r.probs) {
      if (k.greedy_probs) {
        EXPECT_EQ(p, 1.0f);
      } else {
        EXPECT_GT(p, 0.5f);
        EXPECT_LT(p, 1.0f);
      }
    }
    EXPECT_NE(r.log.find(k.line), std::string::npos) << r.log;
  }
  // the end token first and no CTC head: heard nothing, an empty text
  const Outcome silent = run(write_model("silent", {{"chain", ""}}, drop_tensor("ctc.weight")), 16000);
  ASSERT_TRUE(silent.result) << silent.log;
  EXPECT_EQ(silent.text, "");
}

TEST(FireredAsr, CtcCollapsesRunsAndKeepsRepeatsAcrossBlanks) {
  firered_asr_context* c = open(write_model("ctc", {}));
  ASSERT_NE(c, nullptr);
  struct Case {
    std::vector<int> frames;
    std::string text;
  };
  // In the first case the run 5, 5 counts once and the blank 0 lets the next 5 count again. The
  // leading spaces remain because this function does not trim.
  const Case cases[] = {
      {{5, 5, 0, 5}, " hello hello"},
      {{5, 6, 6, 0}, " hello world"},
      {{3, 4, 2, 0}, ""},  // start, end and pad tokens say nothing
      {{9, 8}, " s"},
  };
  for (const Case& k : cases) {
    // One-hot logits over the 300 outputs make the wanted token the argmax of each frame.
    std::vector<float> logits(k.frames.size() * 300, 0.0f);
    for (size_t t = 0; t < k.frames.size(); ++t) logits[t * 300 + static_cast<size_t>(k.frames[t])] = 1.0f;
    EXPECT_EQ(firered_asr_ctc_text(c, logits.data(), static_cast<int>(k.frames.size())), k.text);
  }
  firered_asr_free(c);
}

TEST(FireredAsr, InputLengths) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    int samples;
    bool result;
    std::vector<std::string> lines;
  };
  // 64000 samples give 398 feature frames, and with the zero frames 404 rows, then 201, then 100.
  // 16000 samples give 25 frames, tried against a limit of exactly 25 and of 10. The message
  // prints 10 · 0.04 = 0.4 s without decimals, hence "<0 s".
  const Case cases[] = {
      {"4 s",
       {{"chain", "5"}},
       64000,
       true,
       {"firered_asr: 398 fbank frames\n", "firered_asr: subsampled to 100 frames (608-dim)\n"}},
      {"241 samples make one frame",
       {{"chain", "5"}},
       241,
       true,
       {"firered_asr: 1 fbank frames\n", "subsampled to 1 frames"}},
      {"240 samples make none", {{"chain", "5"}}, 240, false, {}},
      {"T_sub at pe_maxlen", {{"chain", "5"}, {"pe_maxlen", "25"}}, 16000, true, {"subsampled to 25 frames"}},
      {"longer than pe_maxlen",
       {{"chain", "5"}, {"pe_maxlen", "10"}},
       16000,
       false,
       {"firered_asr: input too long (T_sub=25 > pe_maxlen=10; ~1.0 s of audio after subsampling). Split into <0 s "
        "segments or rely on --vad chunking. Aborting.\n"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome r = run(write_model("len", k.params), k.samples, 0, 1);
    EXPECT_EQ(r.result, k.result) << r.log;
    if (k.result) {
      EXPECT_EQ(r.text, "hello");
    }
    for (const std::string& line : k.lines) EXPECT_NE(r.log.find(line), std::string::npos) << r.log;
  }
}

TEST(FireredAsr, GraphFailuresEndTheRun) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    ModelEdit edit;
    int failing_alloc;
    std::string line;
  };
  // failing_alloc picks which graph allocation fails, counted from 1. The encoder is the first;
  // the second is the first decoder step, or the CTC head in a model without a decoder. The fourth
  // falls inside the beam search, after steps that succeeded.
  const Case cases[] = {
      {"the encoder", {{"chain", "5.6"}}, {}, 1, "firered_asr: failed to alloc encoder graph"},
      {"the first decoder step", {{"chain", "5.6"}}, {}, 2, "firered_asr: failed to alloc decoder graph"},
      {"a later beam step", {{"chain", "5.6"}}, {}, 4, "firered_asr: failed to alloc decoder graph"},
      {"the CTC head", {{"ctc", "7"}}, drop_tensor("dec.emb.weight"), 2, "firered_asr: failed to alloc CTC graph"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path path = write_model("fail", k.params, k.edit);
    const Outcome r = run(path, 16000, 0, 0, k.failing_alloc);
    EXPECT_FALSE(r.result) << r.text;
    EXPECT_NE(r.log.find(k.line), std::string::npos) << r.log;
    // Opens the same file again without a failure, which shows that the refusal came from the
    // allocation and not from the model.
    EXPECT_TRUE(run(path, 16000).result);  // the same model runs when nothing fails
  }
}

struct Transcript {
  bool result = false;
  std::string text;
  std::vector<sonus_token> tokens;
};

Transcript transcribe(const fs::path& model, const std::vector<float>& pcm, int beam) {
  Transcript out;
  sonus_session* s = sonus::open_session(model.c_str(), "firered-asr", 2, 0);
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return out;
  s->beam_size = beam;
  sonus_result* r = sonus_session_transcribe_ex(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  out.result = r != nullptr;
  if (r && !r->segments.empty()) {
    out.text = r->segments[0].text;
    // Pieces are preferred when the segment has them; otherwise its tokens are taken.
    out.tokens = r->segments[0].pieces.empty() ? r->segments[0].tokens : r->segments[0].pieces;
    // Segment times are in hundredths of a second: 32000 samples at 16 kHz end at 200.
    EXPECT_EQ(r->segments[0].t1, static_cast<int64_t>(pcm.size()) * 100 / 16000);
  }
  // Everything needed has been copied by now, and the result is freed before the session is
  // closed.
  sonus_result_free(r);
  sonus_session_close(s);
  return out;
}

TEST(FireredAsrSession, TokensCarryTheirTextsAndProbabilities) {
  const fs::path chain = write_model("session", {{"chain", "5.6"}});
  const std::vector<float> pcm = noisy_tone(32000);
  for (int beam : {1, 2, 4}) {
    SCOPED_TRACE(beam);
    const Transcript t = transcribe(chain, pcm, beam);
    ASSERT_TRUE(t.result);
    EXPECT_EQ(t.text, "hello world");
    ASSERT_EQ(t.tokens.size(), 2u);
    // A token keeps the space before its word, while the transcript as a whole starts without one.
    EXPECT_EQ(t.tokens[0].text, " hello");
    EXPECT_EQ(t.tokens[1].text, " world");
    for (const sonus_token& tk : t.tokens) {
      // −1 marks a token without a time.
      EXPECT_EQ(tk.t0, -1);
      EXPECT_EQ(tk.t1, -1);
      EXPECT_GT(tk.p, 0.5f);
      EXPECT_LT(tk.p, 1.0f);  // beam 1 keeps the context's width of 3
    }
  }
  // The decoder ends at once here, so the text comes from CTC and there are no tokens to report.
  const Transcript ctc = transcribe(write_model("session_ctc", {{"chain", ""}, {"ctc", "6"}}), pcm, 1);
  ASSERT_TRUE(ctc.result);
  EXPECT_EQ(ctc.text, "world");
  EXPECT_TRUE(ctc.tokens.empty());
  // The shorter family name opens the same kind of model.
  sonus_session* s = sonus::open_session(chain.c_str(), "firered", 2, 0);
  ASSERT_NE(s, nullptr);
  // The description is a malloc'd string that the caller frees.
  char* about = s->ops->describe(s->ctx);
  ASSERT_NE(about, nullptr);
  EXPECT_NE(std::string(about).find("\"odim\":300"), std::string::npos) << about;
  EXPECT_NE(std::string(about).find("\"decoder\":true,\"ctc\":true"), std::string::npos) << about;
  std::free(about);
  sonus_session_close(s);
}

}  // namespace
