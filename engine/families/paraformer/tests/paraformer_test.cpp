// paraformer on small synthetic models: what the load reports and refuses, each stage
// against the double-precision reference (CMVN features, encoder, CIF weights, decoder;
// flash attention on and off), the text-joining rules, and hand-set models through the
// session interface.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/paraformer/paraformer_impl.h"
#include "engine/sonus.h"
#include "testing/reference_sanm.h"
#include "testing/sanm_model.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;

// Nothing reads this pointer. Initialising it refers to qt::paraformer_model from this translation
// unit, and the used attribute keeps the compiler from dropping the variable and the reference
// with it.
[[gnu::used]] auto* const keep_layout = &qt::paraformer_model;

// The defaults have to be filled in first, because p starts uninitialised and the call would
// overwrite the two fields set here. Verbosity stays 0 unless a test asks for load lines, which
// lets the load test demand an empty stderr from a complete model.
paraformer_context* open(const fs::path& path, int verbosity = 0) {
  paraformer_context_params p;
  paraformer_context_default_params(&p);
  p.n_threads = 2;
  p.verbosity = verbosity;
  return paraformer_init_from_file(path.c_str(), p);
}

// A failed write is recorded but does not stop the caller, which then gets the empty path. The
// edit runs on top of the layout that params select, so a case can combine both.
fs::path write_model(const std::string& name, const qt::GgufParams& params, const ModelEdit& edit = {}) {
  const fs::path path = write_edited("paraformer", name, params, edit);
  EXPECT_FALSE(path.empty());
  return path;
}

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Paraformer, LoadReportsAndRefuses) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    std::function<void(qt::GgufModel&)> edit;
    bool loads;
    std::string line;
    size_t missing;  // "missing tensor" lines
  };
  // Loading and the number of missing tensors are judged separately. Without the post block seven
  // tensors are reported and the model still loads, while a single absent CIF weight refuses it. A
  // tensor that is present with a bad shape refuses the load with zero "missing tensor" lines.
  const Case cases[] = {
      {"the complete model", {}, {}, true, "", 0},
      {"without the post block", {{"post", "0"}}, {}, true, "'paraformer.dec.post.norm1.w'", 7},
      {"without CMVN", {{"cmvn", "0"}}, {}, true, "'paraformer.cmvn_shift'", 2},
      {"without a CIF weight", {}, drop_tensor("paraformer.cif.conv.w"), false, "'paraformer.cif.conv.w'", 1},
      {"without a decoder norm",
       {},
       drop_tensor("paraformer.dec.blk.1.norm3.b"),
       false,
       "'paraformer.dec.blk.1.norm3.b'",
       1},
      {"a CMVN vector shorter than a row",
       {},
       reshape_tensor("paraformer.cmvn_scale", {559}),
       false,
       "'paraformer.cmvn_scale' must hold 560 f32 values",
       0},
      {"an even decoder kernel", {{"dec_kernel", "4"}}, {}, false, "fsmn.w' has an even kernel", 0},
      {"an even encoder kernel", {{"kernel", "4"}}, {}, false, "paraformer: sanm_kernel must be odd", 0},
      {"an encoder projection of another width",
       {},
       reshape_tensor("paraformer.enc.blk.0.attn.qkv.w", {16, 32}),
       false,
       "paraformer.enc.blk.0.attn.qkv.w",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file name, so each model is opened, checked and freed before the next
    // one is written.
    const fs::path path = write_model("load", c.params, c.edit);
    testing::internal::CaptureStderr();
    paraformer_context* ctx = open(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx != nullptr, c.loads) << err;
    EXPECT_EQ(count_of(err, "paraformer: missing tensor '"), c.missing) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // At verbosity 0 a load with nothing to report must print nothing at all, which the substring
    // check above cannot prove.
    if (c.loads && c.missing == 0) {
      EXPECT_EQ(err, "");
    }
    // Refused cases pass null here, so freeing null has to be harmless.
    paraformer_free(ctx);
  }
  testing::internal::CaptureStderr();
  paraformer_context* c = open(write_model("verbose", {}), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("paraformer: loaded "), std::string::npos);
  ASSERT_NE(c, nullptr);
  // The synthetic vocabulary has 12 entries, the same width the decoder logits are cut to in the
  // stage test.
  EXPECT_EQ(c->vocab.size(), 12u);
  paraformer_free(c);
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  paraformer_free(nullptr);
}

// Cuts a flat row-major buffer into the nested rows the reference code takes. Width must be
// positive, since the loop advances by it. A partial row at the end is dropped: 35 values at width
// 16 give two rows and lose three values, so callers pass whole rows.
ref::Mat rows_of(const std::vector<float>& v, size_t width) {
  ref::Mat m;
  for (size_t i = 0; i + width <= v.size(); i += width)
    m.emplace_back(v.begin() + static_cast<ptrdiff_t>(i), v.begin() + static_cast<ptrdiff_t>(i + width));
  return m;
}

// The tolerance is relative for values above 1 in magnitude and absolute below that: with tol 1e-3
// a reference value of 50 may be off by 0.05, and one of 0.01 by 0.001.
void expect_near(const std::vector<float>& got, const ref::Mat& want, double tol) {
  size_t i = 0;
  for (const ref::Vec& r : want)
    for (double v : r) {
      // A fatal assertion leaves only this helper, not the test that called it. It keeps a short
      // result from being read past its end.
      ASSERT_LT(i, got.size());
      EXPECT_NEAR(got[i], v, tol * std::max(1.0, std::abs(v))) << i;
      ++i;
    }
  // Catches a result longer than the reference, which the loop alone would accept.
  EXPECT_EQ(i, got.size());
}

TEST(Paraformer, StagesMatchTheReference) {
  const std::vector<float> pcm = noisy_tone(16000);
  // CIF weights of another type are converted, not left at zero
  for (const char* cif_type : {"f32", "bf16"}) {
    SCOPED_TRACE(cif_type);
    const fs::path path = write_model(std::string("ref_") + cif_type, {{"cif_type", cif_type}});
    paraformer_context* c = open(path);
    ASSERT_NE(c, nullptr);
    // The reference reads its weights from the very file the context loaded, so both sides compute
    // from the same numbers.
    const ref::Weights w = ref::read_weights(path.string());

    int T = 0, D = 0;
    testing::internal::CaptureStderr();
    const std::vector<float> feats = paraformer_compute_features(c, pcm.data(), 16000, &T, &D);
    // The byte count and the width agree: 560 floats of 4 bytes are 2240 bytes.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("paraformer: CMVN shift nbytes=2240, D_lfr=560, expect=2240"),
              std::string::npos);
    ASSERT_EQ(T, 17);
    ASSERT_EQ(D, 560);
    // The same front end without normalisation. The loop below uses it to pin the order of the
    // CMVN step, shift added first and scale multiplied after, with i % 560 picking the column:
    // value 561 is column 1 of the second row.
    std::vector<float> plain = sanm_compute_features(c->hp.front, pcm.data(), 16000, &T, &D);
    const ref::Vec& shift = w.at("paraformer.cmvn_shift");
    const ref::Vec& scale = w.at("paraformer.cmvn_scale");
    for (size_t i = 0; i < plain.size(); ++i)
      ASSERT_NEAR(feats[i], (plain[i] + shift[i % 560]) * scale[i % 560], 1e-4 * std::max(1.0f, std::abs(feats[i])));

    const std::vector<float> enc = paraformer_encode(c, feats, T);
    // Each reference stage is fed the output of the tested stage before it, not its own, so an
    // error shows up in the stage that caused it and does not spread into later comparisons.
    const ref::Mat want_enc = ref::paraformer_encoder(w, rows_of(feats, 560), 1, 2, 2, 3);
    expect_near(enc, want_enc, 1e-3);
    // The plain attention path is compared with the flash result, not with the reference, and
    // under a ten times tighter tolerance. The flag is restored because the same context goes on
    // to the decoder.
    c->flash_attn = false;
    expect_near(paraformer_encode(c, feats, T), rows_of(enc, 16), 1e-4);
    c->flash_attn = true;

    // the firing weights show in the embeddings: with all-ones frames each is its sum
    const ref::Vec alphas = ref::cif_alphas(w, want_enc);
    double total = 0;
    for (double a : alphas) {
      total += a;
      // The sigmoid of zero is 0.5, so a frame at exactly that value would let weights left at
      // zero pass for converted ones.
      EXPECT_NE(a, 0.5);
    }
    int n_tokens = 0;
    const std::vector<float> embeds = paraformer_cif_predict(c, enc.data(), T, 16, &n_tokens);
    ASSERT_GT(n_tokens, 0);
    // The count is the whole part of the summed alphas, plus one when the remainder exceeds 0.45:
    // a sum of 8.5 gives 9 tokens, a sum of 8.3 gives 8.
    EXPECT_EQ(n_tokens, static_cast<int>(std::floor(total)) + (total - std::floor(total) > 0.45 ? 1 : 0));

    // One token is the shortest sequence the decoder can be given, so it is run beside the
    // predicted length, using the first n embedding rows of 16 values.
    for (int n : {n_tokens, 1}) {
      SCOPED_TRACE(n);
      const std::vector<float> e(embeds.begin(), embeds.begin() + n * 16);
      const std::vector<float> logits = paraformer_decode(c, e, n, enc, T);
      const ref::Mat want = ref::paraformer_decoder(w, rows_of(e, 16), rows_of(enc, 16), 2, 2);
      expect_near(logits, want, 1e-3);
      c->flash_attn = false;
      expect_near(paraformer_decode(c, e, n, enc, T), rows_of(logits, 12), 1e-4);
      c->flash_attn = true;
    }
    paraformer_free(c);
  }
}

TEST(Paraformer, TextRules) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string text;
  };
  // A space goes only between two pieces made of letters: "lo" and "world" are separated, while a
  // digit or a Chinese character on either side suppresses it. A trailing @@ is removed and glues
  // its piece to the next.
  const Case cases[] = {
      {"a continuation mark joins", {"hel@@", "lo", "world"}, "hello world"},
      {"Chinese characters touch", {"\xE4\xBD\xA0", "\xE5\xA5\xBD"}, "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"a letter after a Chinese character", {"\xE4\xBD\xA0", "ok"}, "\xE4\xBD\xA0ok"},
      {"a Chinese character after a word", {"ok", "\xE4\xBD\xA0"}, "ok\xE4\xBD\xA0"},
      {"digits are not letters", {"a", "1", "b"}, "a1b"},
      {"a bare mark", {"@@", "x"}, "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(paraformer_join_pieces(c.pieces), c.text) << c.name;

  // Turning ids into text needs only the vocabulary and its size, so a context without weights is
  // enough.
  paraformer_context ctx;
  ctx.hp.vocab_size = 12;
  ctx.vocab = qt::paraformer_layout_vocab();
  struct Ids {
    const char* name;
    std::vector<int> ids;
    std::string text;
  };
  // Special ids vanish without breaking a pending join: id 2 sits between "hel@@" and "lo" and the
  // word still closes. Id 40 lies beyond the 12 entries and is skipped.
  const Ids id_cases[] = {
      {"special ids keep the continuation", {3, 2, 4}, "hello"},
      {"every special id", {0, 1, 2, 11}, ""},
      {"past the vocabulary", {3, 40, 4, 5}, "hello world"},
  };
  for (const Ids& c : id_cases) EXPECT_EQ(paraformer_text(&ctx, c.ids), c.text) << c.name;
  // Two rows of three. In the first, the tie between columns 1 and 2 goes to the lower one. In the
  // second, values as low as -1e31 must still yield a valid index, 0.
  const float logits[6] = {1, 3, 3, -1e31f, -1e31f, -1e31f};
  EXPECT_EQ(paraformer_pick(logits, 2, 3), (std::vector<int>{1, 0}));
}

// The bracketed markers keep a missing session or result apart from a transcription that is
// legitimately empty. Text is returned only when the result has exactly one segment, and err
// receives just the lines printed while transcribing.
std::string session_text(const fs::path& path, const std::vector<float>& pcm, std::string* err = nullptr) {
  sonus_session* s = sonus::open_session(path.c_str(), "paraformer", 2, 0);
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return "<no session>";
  testing::internal::CaptureStderr();
  sonus_result* r = sonus_session_transcribe_ex(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  const std::string lines = testing::internal::GetCapturedStderr();
  if (err) *err = lines;
  std::string text = "<no result>";
  if (r != nullptr && r->segments.size() == 1) text = r->segments[0].text;
  sonus_result_free(r);
  sonus_session_close(s);
  return text;
}

TEST(Paraformer, HandSetModelThroughTheSession) {
  // alpha 0.5 on every frame and the output picking "hello"
  const std::vector<float> pcm = tone(16000);
  std::string err;
  // The 17 rows at alpha 0.5 sum to 8.5, and the remainder 0.5 is above 0.45, which makes nine
  // tokens.
  const std::string nine = "hello hello hello hello hello hello hello hello hello";
  EXPECT_EQ(session_text(write_model("hand", {{"pick", "8"}}), pcm, &err), nine);
  EXPECT_NE(err.find("paraformer: CIF predicted 9 tokens from T_lfr=17\n"), std::string::npos) << err;
  EXPECT_EQ(session_text(write_model("hand_post", {{"pick", "8"}, {"post", "0"}}), pcm), nine);
  // Id 3 is "hel@@", so every piece joins the next and the mark on the last one disappears as
  // well.
  EXPECT_EQ(session_text(write_model("hand_pieces", {{"pick", "3"}}), pcm), "helhelhelhelhelhelhelhelhel");
  // A file without a token list still produces a result with one segment, only its text is empty.
  EXPECT_EQ(session_text(write_model("hand_no_tokens", {{"pick", "8"}, {"tokens", "0"}}), pcm), "");

  paraformer_context* c = open(write_model("hand", {{"pick", "8"}}));
  ASSERT_NE(c, nullptr);
  testing::internal::CaptureStderr();
  // one LFR row: alpha 0.5 is a tail above 0.45; no frame at all: no row
  for (auto [n, want] : {std::pair{400, "hello"}, {399, ""}}) {
    const std::vector<float> few = tone(n);
    // The string belongs to the caller and is released with std::free. Too little audio yields an
    // empty string, whereas the invalid arguments further down yield null.
    char* text = paraformer_transcribe(c, few.data(), n);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, want);
    std::free(text);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(paraformer_transcribe(c, nullptr, 400), nullptr);
  EXPECT_EQ(paraformer_transcribe(c, pcm.data(), 0), nullptr);
  paraformer_free(c);
}

}  // namespace
