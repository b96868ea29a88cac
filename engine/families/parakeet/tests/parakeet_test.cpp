// parakeet on small synthetic models: the load's checks and messages, features, encoder
// (batch norm folded at load, checked against the stored statistics), prediction and joint
// networks against the double-precision reference; the three greedy decoders on hand-set
// models; word building; and a whole transcription through the session interface.

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/parakeet/parakeet_impl.h"
#include "testing/parakeet_model.h"
#include "testing/reference_fastconformer.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

// keeps the layout registered in this program
[[gnu::used]] auto* const keep_layout = &qt::parakeet_model;

// Ids 0 to 9 are pieces, so an embedding needs 11 rows to include the blank's. The reference
// comparison feeds this id to the prediction network first.
constexpr int kPieces = 10;  // the layout's vocabulary; the blank is 10

// Loads on the CPU whatever the machine has, so results do not hang on a GPU. Gives null when the
// load is refused; otherwise the caller frees the context.
parakeet_context* open(const fs::path& path, int threads = 2) {
  parakeet_context_params p = parakeet_context_default_params();
  p.n_threads = threads;
  p.use_gpu = 0;
  return parakeet_init_from_file(path.c_str(), p);
}

// Outcome of one load: the context, null if refused, and what the load wrote to stderr.
struct Opened {
  parakeet_context* ctx = nullptr;
  std::string err;
};

// Builds the layout's model, removes the tensors named in drop, lets edit change what is left,
// writes it out and loads it. The path is the same for each call, so a later call overwrites the
// earlier file. The caller frees the context.
Opened open_layout(const qt::GgufParams& params, const std::vector<std::string>& drop = {},
                   const std::function<void(qt::GgufModel&)>& edit = {}) {
  auto model = qt::gguf_layout("parakeet", params);
  EXPECT_TRUE(model.ok()) << model.error();
  for (const auto& d : drop) std::erase_if(model->tensors, [&](const qt::GgufTensor& t) { return t.name == d; });
  if (edit) edit(*model);
  const fs::path path = temp_dir() / "load.gguf";
  EXPECT_TRUE(qt::write_gguf(path.string(), *model).ok());
  // Capture begins after the file is written, so err holds the output of the load alone.
  testing::internal::CaptureStderr();
  Opened o;
  o.ctx = open(path);
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// Largest difference relative to the reference's largest magnitude (at least 1).
double rel_diff(const float* got, size_t n, const Mat& want) {
  double worst = 0, top = 1;
  size_t i = 0;
  for (const Vec& r : want)
    for (double v : r) {
      top = std::max(top, std::abs(v));
      // The bound keeps a short result from being read past its end; the count check below then
      // reports the difference in size, while the loop still finds the reference's largest
      // magnitude.
      if (i < n) worst = std::max(worst, std::abs(got[i] - v));
      ++i;
    }
  EXPECT_EQ(i, n);
  return worst / top;
}

// Splits a flat row-major array into rows and widens the values to double, the form the reference
// functions take.
Mat rows_of(const float* data, int rows, int width) {
  Mat m;
  for (int i = 0; i < rows; ++i)
    m.emplace_back(data + static_cast<size_t>(i) * width, data + static_cast<size_t>(i + 1) * width);
  return m;
}

Mat reference_encoder(const ref::Weights& w, const Mat& mel, int d, int H, int K, int layers) {
  return ref::fastconformer_encoder(w, mel, 4, d, H, K, layers, true);
}

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Two LSTM layers from zero state over `tokens`; gives the last layer's output.
Vec reference_predictor(const ref::Weights& w, const std::vector<int>& tokens, int H) {
  // Hidden and cell state of both layers start at zero, as the test does for the engine's own
  // state, and carry over from token to token.
  Vec h[2] = {Vec(H, 0.0), Vec(H, 0.0)}, c[2] = {Vec(H, 0.0), Vec(H, 0.0)};
  const Vec& emb = w.at("decoder.embed.weight");
  for (int tok : tokens) {
    // Row tok of the embedding, H values wide. With H = 8, token 3 reads values 24 to 31.
    Vec x(emb.begin() + tok * H, emb.begin() + (tok + 1) * H);
    for (int l = 0; l < 2; ++l) {
      const std::string b = "decoder.lstm." + std::to_string(l) + ".";
      const Mat g = ref::linear({x}, w.at(b + "w_ih"), &w.at(b + "b_ih"));
      const Mat r = ref::linear({h[l]}, w.at(b + "w_hh"), &w.at(b + "b_hh"));
      for (int k = 0; k < H; ++k) {
        // The four gates lie one after another in blocks of H: input, forget, candidate, output.
        // With H = 8, value 2 of the forget gate is at 1 * 8 + 2 = 10. The input and recurrent
        // products each bring their own bias, and the two are added.
        auto gate = [&](int i) { return g[0][i * H + k] + r[0][i * H + k]; };
        c[l][k] = sigmoid(gate(1)) * c[l][k] + sigmoid(gate(0)) * std::tanh(gate(2));
        // The cell must be updated first, because the output is taken from its new value.
        // Overwriting x is fine here: g was computed before the loop, and x now serves as this
        // layer's hidden state and as the next layer's input.
        x[k] = sigmoid(gate(3)) * std::tanh(c[l][k]);
      }
      h[l] = x;
    }
  }
  return h[1];
}

// Projects the encoder frame and the prediction output to the joint width, adds them, sets
// negative sums to zero and applies the output layer. The result is raw logits, with no softmax.
Vec reference_joint(const ref::Weights& w, const Vec& frame, const Vec& pred) {
  Mat a = ref::linear({frame}, w.at("joint.enc.weight"), &w.at("joint.enc.bias"));
  const Mat p = ref::linear({pred}, w.at("joint.pred.weight"), &w.at("joint.pred.bias"));
  for (size_t m = 0; m < a[0].size(); ++m) a[0][m] = std::max(0.0, a[0][m] + p[0][m]);
  return ref::linear(a, w.at("joint.out.weight"), &w.at("joint.out.bias"))[0];
}

// ---- tests ----

TEST(Parakeet, LoadChecksAndReports) {
  // Gives an edit that changes the type of one tensor and leaves its shape.
  auto retype = [](const char* name, ggml_type t) {
    return [=](qt::GgufModel& m) {
      for (auto& x : m.tensors)
        if (x.name == name) x.type = t;
    };
  };
  // Gives an edit that changes the shape of one tensor or of two. The pair is for the joint
  // output, whose weight and bias must agree with each other so that the load gets as far as the
  // check on their common size.
  auto reshape = [](const char* name, std::vector<int64_t> shape, const char* name2 = "",
                    std::vector<int64_t> shape2 = {}) {
    return [=](qt::GgufModel& m) {
      for (auto& x : m.tensors) {
        if (x.name == name) x.shape = shape;
        if (x.name == name2) x.shape = shape2;
      }
    };
  };
  // One load: the layout's parameters, the tensors to drop, an edit, whether a context must come
  // back, and pieces of text that must all appear in stderr. use_ctc is compared only when the
  // model loads.
  struct Case {
    const char* name;
    qt::GgufParams params;
    std::vector<std::string> drop;
    std::function<void(qt::GgufModel&)> edit;
    bool loads;
    std::vector<std::string> lines;
    bool use_ctc = false;
  };
  // Ends before the file name, since the path lies in a temporary directory and is not fixed.
  const std::string refused = "parakeet: failed to load '";
  // The expected shapes follow from the small layout. An LSTM weight has 32 rows, four gates of 8
  // units; the embedding needs 11 rows, ten pieces and the blank; the CTC head likewise has 11
  // outputs. The cases cover both refusals and faults that a load works around, such as a CTC head
  // that lacks its bias.
  const Case cases[] = {
      {"the complete model",
       {},
       {},
       {},
       true,
       {"parakeet: vocab=10  d_model=16  n_layers=2  n_heads=2  ff=32  pred=8  joint=8\n",
        "parakeet: BN folded into conv_dw weights for 2 layers\n"}},
      {"without layer 1's variance",
       {},
       {"encoder.layers.1.conv.bn.running_var"},
       {},
       false,
       {"parakeet: required tensor 'encoder.layers.1.conv.bn.running_var' not found in GGUF\n", refused}},
      {"without a joint tensor",
       {},
       {"joint.pred.bias"},
       {},
       false,
       {"parakeet: required tensor 'joint.pred.bias' not found in GGUF\n", refused}},
      {"an f16 depthwise weight", {{"dw_type", "f16"}}, {}, {}, true, {"BN folded into conv_dw weights for 2 layers"}},
      {"a bf16 depthwise weight",
       {},
       {},
       retype("encoder.layers.0.conv.dw.weight", GGML_TYPE_BF16),
       false,
       {"tensor 'encoder.layers.0.conv.dw.weight' has type bf16", refused}},
      {"an LSTM weight narrower than pred_hidden",
       {},
       {},
       reshape("decoder.lstm.1.w_hh", {4, 32}),
       false,
       {"tensor 'decoder.lstm.1.w_hh' has shape [4, 32, 1, 1], expected [8, 32]", refused}},
      {"a pointwise convolution with its kernel dimension",
       {},
       {},
       reshape("encoder.layers.0.conv.pw1.weight", {1, 16, 32}),
       true,
       {"BN folded into conv_dw weights for 2 layers"}},
      {"a feed-forward weight with a kernel dimension",
       {},
       {},
       reshape("encoder.layers.0.ff1.linear1.weight", {1, 16, 32}),
       false,
       {"tensor 'encoder.layers.0.ff1.linear1.weight' has shape [1, 16, 32, 1]", refused}},
      {"an embedding without the blank's row",
       {},
       {},
       reshape("decoder.embed.weight", {8, 10}),
       false,
       {"decoder.embed.weight has 10 rows, blank_id+1=11 are read", refused}},
      {"a joint output without the durations",
       {},
       {},
       reshape("joint.out.bias", {13}, "joint.out.weight", {8, 13}),
       false,
       {"joint output of 13 values", refused}},
      {"more durations than the table",
       {},
       {},
       [](qt::GgufModel& m) {
         // The key alone is raised to 6, one past the five entries of the model's duration table,
         // so the load has to refuse it rather than index beyond the table.
         for (auto& k : m.keys)
           if (k.name == "parakeet.n_tdt_durations") k.value = uint32_t{6};
       },
       false,
       {"n_tdt_durations=6 exceeds the 5 known durations", refused}},
      {"n_fft not a power of two", {{"n_fft", "400"}}, {}, {}, false, {"n_fft=400 must be a power of two", refused}},
      {"a single LSTM with a CTC head",
       {{"pred_layers", "1"}, {"ctc", "1"}},
       {},
       {},
       true,
       {"parakeet: CTC head loaded (vocab=11)\n",
        "parakeet: single-LSTM predictor + CTC head detected \xE2\x86\x92 defaulting to CTC decode\n"},
       true},
      {"two LSTMs with a CTC head", {{"ctc", "1"}}, {}, {}, true, {"parakeet: CTC head loaded (vocab=11)\n"}},
      {"a CTC head without its bias",
       {{"ctc", "1"}},
       {"ctc.bias"},
       {},
       true,
       {"parakeet: has_ctc=true but ctc tensors missing \xE2\x80\x94 falling back to TDT\n"}},
      {"a single LSTM without a CTC head",
       {{"pred_layers", "1"}, {"ctc", "1"}},
       {"ctc.bias"},
       {},
       false,
       {"falling back to TDT", "pred_layers=1 without a CTC head cannot be decoded", refused}},
      {"a CTC head narrower than its key",
       {{"ctc", "1"}},
       {},
       reshape("ctc.bias", {10}),
       false,
       {"tensor 'ctc.bias' has shape [10, 1, 1, 1], expected [11]", refused}},
  };
  // Substring matching lets a case name just the lines it is about, and the whole captured text is
  // printed when one is absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = open_layout(c.params, c.drop, c.edit);
    EXPECT_EQ(o.ctx != nullptr, c.loads);
    for (const auto& line : c.lines) EXPECT_NE(o.err.find(line), std::string::npos) << line << "\n" << o.err;
    if (o.ctx) {
      EXPECT_EQ(o.ctx->use_ctc, c.use_ctc);
    }
    // Refused loads reach this call with a null context, so the loop also relies on parakeet_free
    // accepting null.
    parakeet_free(o.ctx);
  }
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  parakeet_free(nullptr);
}

// A thread count below 1 falls back to 4; other counts are kept as asked.
TEST(Parakeet, ThreadsAndBackends) {
  const fs::path path = write_layout("parakeet", "threads", {});
  for (int asked : {0, 1, 3}) {
    parakeet_context* c = open(path, asked);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->n_threads, asked < 1 ? 4 : asked);
    // without the GPU: two CPU backends of their own
    EXPECT_TRUE(ggml_backend_is_cpu(c->rt.main));
    EXPECT_NE(c->rt.main, c->rt.cpu);
    parakeet_free(c);
  }
}

// Compares each stage with the double-precision reference, for both depthwise weight types. The
// encoder's reference is given the engine's features and the joint the engine's encoder frame, so
// an error in an earlier stage does not blur the check of a later one.
TEST(Parakeet, FeaturesEncoderPredictorAndJointMatchTheReference) {
  for (const char* dw : {"f32", "f16"}) {
    SCOPED_TRACE(dw);
    const fs::path path = write_layout("parakeet", std::string("ref_") + dw, {{"dw_type", dw}});
    parakeet_context* c = open(path);
    ASSERT_NE(c, nullptr);
    const ref::Weights w = ref::read_weights(path.string());
    const std::vector<float> pcm = noisy_tone(16000);

    int T = 0;
    const std::vector<float> mel = parakeet_compute_mel(c, pcm.data(), 16000, &T);
    const Mat want_mel =
        ref::fastconformer_mel(w.at("preprocessor.fb"), w.at("preprocessor.window"), pcm, 16, 512, 160);
    // One second at a hop of 160 samples gives 16000 / 160 + 1 = 101 centred frames, and the last
    // one is dropped.
    ASSERT_EQ(T, 100);
    ASSERT_EQ(want_mel.size(), 100u);
    EXPECT_LT(rel_diff(mel.data(), mel.size(), want_mel), 1e-3);

    // the encoder on the engine's own features
    int T_enc = 0;
    const std::vector<float> enc = parakeet_run_encoder(c, mel.data(), 16, T, &T_enc);
    // One encoder frame stands for eight feature frames, rounded up: 100 / 8 = 12.5 gives 13.
    ASSERT_EQ(T_enc, 13);
    const Mat want_enc = reference_encoder(w, rows_of(mel.data(), T, 16), 16, 2, 5, 2);
    EXPECT_LT(rel_diff(enc.data(), enc.size(), want_enc), 1e-3);
    testing::internal::CaptureStderr();
    // A width other than the model's must give an empty result and exactly one line. The true
    // width is 16, so the buffer is larger than the call claims.
    EXPECT_TRUE(parakeet_run_encoder(c, mel.data(), 15, T, &T_enc).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "parakeet: mel feature mismatch (15 vs 16)\n");

    // prediction network after the blank and two tokens, then the joint on frame 5
    parakeet_cache_predictor(c);
    // The caches have to be filled before the steps below; joint.V, which sizes the logits, is 0
    // until then.
    parakeet_cache_joint(c);
    parakeet_pred_state s;
    // Each layer needs its 8 hidden and 8 cell values set to zero by the caller before the first
    // step.
    for (int l = 0; l < 2; ++l) s.h[l] = s.c[l] = std::vector<float>(8, 0.0f);
    // The state is updated in place, so the order of the tokens matters and must match the list
    // given to the reference.
    for (int tok : {kPieces, 3, 7}) parakeet_predictor_step(c, tok, s);
    const Vec want_pred = reference_predictor(w, {kPieces, 3, 7}, 8);
    EXPECT_LT(rel_diff(s.out.data(), s.out.size(), {want_pred}), 1e-3);
    std::vector<float> a(8), logits(static_cast<size_t>(c->joint.V));
    // Frames are 16 values wide, so frame 5 begins at value 80.
    parakeet_joint_encoder_proj(c->joint, enc.data() + 5 * 16, a.data());
    parakeet_joint_logits(c->joint, a.data(), s.out.data(), logits.data());
    // The reference joint takes the reference's prediction output, not the engine's, so the
    // tolerance has to cover the error of both networks together.
    const Vec want_logits = reference_joint(w, Vec(enc.begin() + 5 * 16, enc.begin() + 6 * 16), want_pred);
    EXPECT_LT(rel_diff(logits.data(), logits.size(), {want_logits}), 1e-3);
    parakeet_free(c);
  }
}

// Input that cannot be transcribed gives null: too few samples, no samples, no context, or a model
// without its filterbank.
TEST(Parakeet, FrontEndEdges) {
  const fs::path path = write_layout("parakeet", "edges", {});
  parakeet_context* c = open(path);
  ASSERT_NE(c, nullptr);
  int T = 0;
  // fewer samples than a hop: one centred frame, dropped as the last
  const std::vector<float> short_pcm(100, 0.1f);
  // 100 samples are less than the hop of 160, so T stays 0 and the transcription below stops
  // before the encoder.
  EXPECT_TRUE(parakeet_compute_mel(c, short_pcm.data(), 100, &T).empty());
  EXPECT_EQ(T, 0);
  EXPECT_EQ(parakeet_transcribe(c, short_pcm.data(), 100, 0), nullptr);
  EXPECT_EQ(parakeet_transcribe(c, nullptr, 100, 0), nullptr);
  EXPECT_EQ(parakeet_transcribe(nullptr, short_pcm.data(), 100, 0), nullptr);
  parakeet_free(c);
  // without the filterbank the front end reports it and the transcription gives nothing
  const fs::path bare = write_layout("parakeet", "bare", {}, {"preprocessor.fb"});
  c = open(bare);
  // The load accepts a model without the filterbank; its absence shows up at the first use.
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(16000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(parakeet_transcribe(c, pcm.data(), 16000, 0), nullptr);
  // Compared whole, so the transcription may add no second line of its own after the front end's.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "parakeet: missing preprocessor.fb or preprocessor.window in GGUF\n");
  parakeet_free(c);
}

TEST(Parakeet, GreedyDecodersOnHandSetModels) {
  // tokens is the full count, while t0 and t1 may list fewer, checked from the first token on.
  // Times are in centiseconds, 8 to an encoder frame.
  struct Case {
    const char* name;
    qt::GgufParams params;
    int tokens;
    std::vector<int64_t> t0, t1;  // of the first tokens
    const char* text_start;
  };
  // All four run over 13 encoder frames. With duration 4, tokens start at frames 0, 4, 8 and 12,
  // and the last end, 12 + 4 = 16, is held to 13, hence 104 cs. Where the decoder stays on a
  // frame, the limit of ten gives 13 * 10 = 130 tokens. CTC merges the same id on every frame into
  // one token that starts and ends on frame 0.
  const Case cases[] = {
      // a token every 4 frames; the last ends at the 13th frame
      {"TDT, duration index 4", {{"favour", "7"}}, 4, {0, 32, 64, 96}, {32, 64, 96, 104}, "\xE3\x81\xA1\xE3\x81\xA1"},
      // a token with duration 0 stays on its frame for ten steps, then the frame moves on
      {"TDT, duration index 0", {{"favour", "7"}, {"dur", "0"}}, 130, {0, 0, 0}, {0, 0, 0}, "\xE3\x81\xA1"},
      {"RNNT: ten tokens a frame", {{"favour", "1"}, {"durations", "0"}}, 130, {0, 0, 0}, {0, 0, 0}, "hello hello"},
      {"CTC: one run over every frame", {{"pred_layers", "1"}, {"ctc", "1"}, {"pick", "2"}}, 1, {0}, {0}, "world"},
  };
  const std::vector<float> pcm = tone(16000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_layout("parakeet", "hand", c.params);
    parakeet_context* ctx = open(path);
    ASSERT_NE(ctx, nullptr);
    parakeet_result* r = parakeet_transcribe(ctx, pcm.data(), 16000, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->n_tokens, c.tokens);
    // Bounded by both counts, so a result that is too short fails on the count above instead of
    // reading past its tokens.
    for (size_t i = 0; i < c.t0.size() && static_cast<int>(i) < r->n_tokens; ++i) {
      EXPECT_EQ(r->tokens[i].t0, c.t0[i]) << i;
      EXPECT_EQ(r->tokens[i].t1, c.t1[i]) << i;
    }
    // rfind from position 0 can match nowhere but at the start, which makes this a test for the
    // prefix.
    EXPECT_EQ(std::string(r->text).rfind(c.text_start, 0), 0u) << r->text;
    if (std::string(c.name).rfind("RNNT", 0) == 0 && r->n_tokens == 130) {
      // Ten tokens share each frame: token 25 belongs to frame 25 / 10 = 2 and starts at 16 cs.
      for (int i = 0; i < 130; ++i) ASSERT_EQ(r->tokens[i].t0, 8 * (i / 10)) << i;
    }
    // greedy: the same samples give the same result
    parakeet_result* again = parakeet_transcribe(ctx, pcm.data(), 16000, 0);
    // The second run uses the same context, so prediction state left over from the first decode
    // would show up as a different text or other times.
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->text, r->text);
    ASSERT_EQ(again->n_tokens, r->n_tokens);
    for (int i = 0; i < r->n_tokens; ++i) EXPECT_EQ(again->tokens[i].t1, r->tokens[i].t1);
    parakeet_result_free(again);
    parakeet_result_free(r);
    parakeet_free(ctx);
  }
}

// Runs one context twice, with the variable set and then without it, and expects each line in the
// first run and none in the second. The setting must therefore be read again for each
// transcription, not once for the process.
TEST(Parakeet, DebugLinesWhenAsked) {
  const fs::path path = write_layout("parakeet", "debug", {{"favour", "7"}});
  parakeet_context* c = open(path);
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(16000);
  // set first: the embedding line comes with the first fill of the decoder caches
  for (const char* value : {"1", static_cast<const char*>(nullptr)}) {
    auto guard = scoped_env("PARAKEET_DEBUG", value);
    testing::internal::CaptureStderr();
    parakeet_result_free(parakeet_transcribe(c, pcm.data(), 16000, 0));
    const std::string err = testing::internal::GetCapturedStderr();
    // The comparison works both ways: a line must be there when a value is given and must be
    // missing when it is not.
    for (const char* line : {"parakeet: mel OK (100 frames)\n", "parakeet: encoder OK (13 frames)\n",
                             "parakeet: TDT decode OK (4 tokens)\n", "parakeet: t=0 step=0 best=7 ",
                             "parakeet: embed[blank=10]  L2=0.0000"})
      EXPECT_EQ(err.find(line) != std::string::npos, value != nullptr) << line << "\n" << err;
  }
  parakeet_free(c);
}

TEST(Parakeet, CtcCollapsesRunsAcrossBlanks) {
  const fs::path path = write_layout("parakeet", "ctc", {{"pred_layers", "1"}, {"ctc", "1"}, {"pick", "2"}});
  parakeet_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // the head reads frame value k as a vote for id k
  std::vector<float> w(16 * 11, 0.0f), b(11, 0.0f);
  // Row k of the 16-wide weight has its single 1 in column k, so with a zero bias the 11 logits
  // are the first 11 values of the frame.
  for (int k = 0; k < 11; ++k) w[static_cast<size_t>(k) * 16 + k] = 1.0f;
  // Written straight into the loaded tensors before the first decode, in place of the values from
  // the file.
  ggml_backend_tensor_set(c->model.ctc_w, w.data(), 0, w.size() * sizeof(float));
  ggml_backend_tensor_set(c->model.ctc_b, b.data(), 0, b.size() * sizeof(float));
  struct Case {
    std::vector<int> frames;                // argmax per frame; 10 is the blank
    std::vector<std::pair<int, int>> want;  // id, frame
  };
  // In 4 4 10 4 the second 4 belongs to the first run and is dropped, while the blank ends that
  // run, so the last 4 is a new token at frame 3. A change of id, as from 5 to 6, needs no blank
  // between.
  const Case cases[] = {
      {{4, 4, 10, 4}, {{4, 0}, {4, 3}}},
      {{4, 4}, {{4, 0}}},
      {{10, 5, 6, 6, 10}, {{5, 1}, {6, 2}}},
  };
  for (const auto& cs : cases) {
    std::vector<float> enc(cs.frames.size() * 16, 0.0f);
    // The chosen id gets 3 and the other ten ids 0.
    for (size_t t = 0; t < cs.frames.size(); ++t) enc[t * 16 + static_cast<size_t>(cs.frames[t])] = 3.0f;
    const auto em = parakeet_decode_ctc(c, enc.data(), static_cast<int>(cs.frames.size()), 16);
    ASSERT_EQ(em.size(), cs.want.size());
    for (size_t i = 0; i < em.size(); ++i) {
      EXPECT_EQ(em[i].id, cs.want[i].first);
      EXPECT_EQ(em[i].start, cs.want[i].second);
      // A CTC emission marks a single frame, the first of its run, so its end equals its start.
      EXPECT_EQ(em[i].end, cs.want[i].second);
      // Softmax over 11 logits, one of 3 and ten of 0: 20.09 / 30.09 is about 0.668.
      EXPECT_NEAR(em[i].p, std::exp(3.0) / (std::exp(3.0) + 10), 1e-5);
    }
  }
  parakeet_free(c);
}

// Feeds hand-made emissions to parakeet_make_result, with no model involved, to check how text,
// words and times are put together.
TEST(Parakeet, WordsFromTokens) {
  const std::string hello = "\xE2\x96\x81hello", world = "\xE2\x96\x81world", ko = "\xE3\x81\x93", n = "\xE3\x82\x93",
                    maru = "\xE3\x80\x82", long_piece(60, 'x');
  // A piece's id is its position here. The cases also use 99 and -1, which lie outside the list
  // and must give a token without text.
  const std::vector<std::string> vocab = {"<unk>",
                                          hello,
                                          world,
                                          ".",
                                          ko,
                                          n,
                                          maru,
                                          "\xE2\x96\x81",
                                          "lo",
                                          long_piece,
                                          "\xE2\x96\x81" + std::string(70, 'y'),
                                          "\xEF\xBC\x81"};
  struct Case {
    const char* name;
    std::vector<parakeet_emission> em;
    std::string text;
    std::vector<std::string> words;
    std::vector<std::pair<int64_t, int64_t>> times;  // of the words
  };
  // An emission is id, start frame, end frame, probability, and a frame lasts 8 cs. In the first
  // case "hello" covers frames 0 to 2 and the full stop ends at frame 3, 24 cs. The next word
  // starts at 24 as well, so the end moves back to 16.
  const Case cases[] = {
      // the full stop joins its word, which then ends a frame earlier than the next begins
      {"pieces with the marker",
       {{1, 0, 2, 0.5f}, {3, 2, 3, 1.0f}, {2, 3, 5, 1.0f}},
       "hello. world",
       {"hello.", "world"},
       {{0, 16}, {24, 40}}},
      // the last word keeps its end
      {"a sentence end at the close",
       {{1, 0, 2, 1.0f}, {2, 2, 3, 1.0f}, {3, 3, 5, 1.0f}},
       "hello world.",
       {"hello", "world."},
       {{0, 16}, {16, 40}}},
      // a word that spans only one frame is not moved
      {"a short sentence end", {{3, 0, 1, 1.0f}, {1, 1, 2, 1.0f}}, ". hello", {".", "hello"}, {{0, 8}, {8, 16}}},
      {"Japanese pieces",
       {{4, 0, 1, 1.0f}, {5, 1, 2, 1.0f}, {6, 2, 3, 1.0f}, {4, 3, 4, 1.0f}},
       ko + n + maru + ko,
       {ko, n + maru, ko},
       {{0, 8}, {8, 16}, {24, 32}}},
      {"a piece without the marker joins when most have one",
       {{1, 0, 1, 1.0f}, {8, 1, 2, 1.0f}, {2, 2, 3, 1.0f}},
       "hellolo world",
       {"hellolo", "world"},
       {{0, 16}, {16, 24}}},
      {"special, unknown and lone-marker pieces leave no word",
       {{0, 0, 1, 1.0f}, {7, 1, 2, 1.0f}, {99, 2, 3, 1.0f}, {-1, 3, 4, 1.0f}},
       "",
       {},
       {}},
      {"full-width punctuation joins",
       {{4, 0, 1, 1.0f}, {11, 1, 2, 1.0f}},
       ko + "\xEF\xBC\x81",
       {ko + "\xEF\xBC\x81"},
       {{0, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parakeet_result* r = parakeet_make_result(vocab, 8, c.em, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text, c.text);
    // Every emission keeps its token record, including those that add nothing to the text or the
    // words.
    EXPECT_EQ(r->n_tokens, static_cast<int>(c.em.size()));
    ASSERT_EQ(r->n_words, static_cast<int>(c.words.size()));
    for (int i = 0; i < r->n_words; ++i) {
      EXPECT_EQ(r->words[i].text, c.words[static_cast<size_t>(i)]);
      EXPECT_EQ(r->words[i].t0, c.times[static_cast<size_t>(i)].first);
      EXPECT_EQ(r->words[i].t1, c.times[static_cast<size_t>(i)].second);
    }
    parakeet_result_free(r);
  }
  // probabilities average over a word; long texts are cut in the records, not the text
  parakeet_result* r = parakeet_make_result(
      vocab, 8, {{1, 0, 1, 0.5f}, {3, 1, 2, 1.0f}, {9, 2, 3, 1.0f}, {9, 3, 4, 1.0f}, {10, 4, 5, 1.0f}}, 100);
  // Ten bytes would not show the limits of the records, so these pieces run to 60 and 70 letters.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->text), "hello." + long_piece + long_piece + " " + std::string(70, 'y'));
  // A token record holds 47 bytes and the terminator.
  EXPECT_EQ(std::string(r->tokens[2].text), std::string(47, 'x'));
  // The offset of 100 cs is added to the start, frame 0.
  EXPECT_EQ(r->tokens[0].t0, 100);
  // with two marked pieces the unmarked ones join the word before them; words are made of
  // the (cut) token texts
  ASSERT_EQ(r->n_words, 2);
  // Four tokens make up the first word: (0.5 + 1 + 1 + 1) / 4 = 0.875.
  EXPECT_FLOAT_EQ(r->words[0].p, 3.5f / 4);
  // The cut tokens join to 6 + 47 + 47 = 100 bytes, and the word record keeps 63 of them: "hello."
  // and 57 letters.
  EXPECT_EQ(std::string(r->words[0].text), "hello." + std::string(57, 'x'));
  // The token's 47 bytes are a space and 46 letters, and the space is taken off when the word is
  // built.
  EXPECT_EQ(std::string(r->words[1].text), std::string(46, 'y'));
  parakeet_result_free(r);
  parakeet_result_free(nullptr);
}

// Goes through the session interface instead of the family's own functions, so it also covers
// opening the state and turning the words into one segment.
TEST(Parakeet, SessionTurnsWordsIntoTheSegment) {
  const fs::path path = write_layout("parakeet", "session", {{"favour", "1"}});
  sonus_session* s = sonus::open_session(path.c_str(), "parakeet", 2, 0);
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = tone(16000);
  sonus_result* r = sonus_session_transcribe_ex(s, pcm.data(), 16000, nullptr);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->segments.size(), 1u);
  const sonus_segment& seg = r->segments[0];
  // Four tokens of four frames each, as in the TDT case above, here with piece 1. The space before
  // the first word is removed.
  EXPECT_EQ(seg.text, "hello hello hello hello");
  EXPECT_EQ(seg.t0, 0);
  // The segment ends with its last word, at frame 13: 13 * 8 = 104.
  EXPECT_EQ(seg.t1, 104);
  // The segment's tokens are the family's words, so their text comes without the leading space.
  ASSERT_EQ(seg.tokens.size(), 4u);
  EXPECT_EQ(seg.tokens[3].text, "hello");
  EXPECT_EQ(seg.tokens[3].t0, 96);
  sonus_result_free(r);
  sonus_session_close(s);
}

}  // namespace
