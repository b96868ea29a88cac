// granite-speech on small synthetic models: the tokenizer and detokenizer, the load's
// checks, the front end, the conformer encoder (graph and step paths, with and without
// relative positions, concatenated layers, mid-stack CTC) and the projector and language
// model against the double-precision reference, and whole transcriptions of the hand-set
// chain model through the session interface.

#include "engine/families/granite_speech/granite_speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "engine/core/bpe.h"
#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/granite_speech/granite_speech_impl.h"
#include "testing/granite_speech_model.h"
#include "testing/reference_granite.h"
#include "testing/reference_ops.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;
using Weights = std::map<std::string, Vec>;

// The names in drop are tensors left out of the file, which is how the load test makes incomplete
// models.
fs::path write_model(const std::string& name, const qt::GgufParams& params, const std::vector<std::string>& drop = {}) {
  return write_layout("granite_speech", name, params, drop);
}

// Returns null when the load fails, which the load test relies on; the other tests assert on it.
granite_speech_context* open(const fs::path& path, int verbosity = 0) {
  granite_speech_context_params p = granite_speech_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  return granite_speech_init_from_file(path.c_str(), &p);
}

// Ends the capture as well as returning the text. Only one stderr capture may be active at a time,
// so each CaptureStderr needs its call to this before the next one.
std::string capture_end() { return testing::internal::GetCapturedStderr(); }

using ref::flat;
using ref::random_rows;
using ref::rows_of;

// Checks text to ids, ids to text and single-token lookup on one model.
TEST(GraniteSpeechText, WordsSpecialsAndRoundTrips) {
  const fs::path path = write_model("tok", {{"chain", "hi"}});
  granite_speech_context* c = open(path);
  ASSERT_NE(c, nullptr);
  auto ids = [&](const char* text) { return token_ids(granite_speech_tokenize, c, text); };
  // Takes the first id of a token's text, for tokens the layout holds whole.
  auto id = [&](const char* token) { return qt::granite_speech_layout_tokens(token).at(0); };
  const int32_t G = ' ';  // every byte's token sits at its byte value
  struct Case {
    const char* text;
    std::vector<int32_t> want;
  };
  // In "the the" the first word comes out as three byte tokens, while the second carries its space
  // and is one token, the last id of "a the". A carriage return is not a separator and survives as
  // a token.
  const Case cases[] = {
      {"<|start_of_role|>user<|end_of_role|>", {id("<|start_of_role|>"), id("user"), id("<|end_of_role|>")}},
      // separators are dropped; every word after the first gets one space
      {"a b\tc\nd", {'a', G, 'b', G, 'c', G, 'd'}},
      {" x", {'x'}},
      {"the the", {'t', 'h', 'e', qt::granite_speech_layout_tokens("a the").back()}},
      // after a special the next word starts fresh, without a space
      {"<|end_of_role|> the", {id("<|end_of_role|>"), 't', 'h', 'e'}},
      {"<|nope|>", {'<', '|', 'n', 'o', 'p', 'e', '|', '>'}},
      {"\r", {'\r'}},
      {"", {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(ids(cs.text), cs.want) << cs.text;
  // Starts at 7 so that the 0 expected below proves the failed call wrote the count.
  int n = 7;
  EXPECT_EQ(granite_speech_tokenize(nullptr, "x", &n), nullptr);
  EXPECT_EQ(n, 0);

  // byte-exact round trips: every byte value is its own token in the layout
  std::mt19937 rng(3);
  // A fixed seed makes the 20 rounds repeatable; each one uses 1 to 30 random bytes.
  for (int round = 0; round < 20; ++round) {
    std::vector<int32_t> bytes(1 + rng() % 30);
    std::string want;
    // The inner assignment stores the id and the outer cast appends the same value as a byte, so
    // input and expected text are built together.
    for (int32_t& b : bytes) want.push_back(static_cast<char>(b = static_cast<int32_t>(rng() & 0xFF)));
    char* text = granite_speech_detokenize(c, bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_NE(text, nullptr);
    // The length is given explicitly because byte 0 can occur, and reading up to the terminator
    // would cut the text there.
    EXPECT_EQ(std::string(text, want.size()), want);
    std::free(text);
  }
  // ids outside the vocabulary are skipped; "Ġ" is a space
  const int32_t mixed[] = {-1, 'h', 1 << 20, G, 'i'};
  // Of the five ids, -1 and 1048576 fall outside the vocabulary and drop out, leaving h, the space
  // and i.
  char* text = granite_speech_detokenize(c, mixed, 5);
  EXPECT_STREQ(text, "h i");
  std::free(text);
  // No ids gives null, not an empty string.
  EXPECT_EQ(granite_speech_detokenize(c, mixed, 0), nullptr);
  EXPECT_STREQ(granite_speech_vocab_token(c, 'h'), "h");
  EXPECT_STREQ(granite_speech_vocab_token(c, -1), "");
  EXPECT_STREQ(granite_speech_vocab_token(c, 1 << 20), "");
  granite_speech_free(c);
}

// Runs the core tokenizer on hand-written maps, without a model file, so that two specials can
// share a prefix.
TEST(GraniteSpeechText, SpecialsNeedTheVocabularyAndTheLongestWins) {
  const core_bpe_token_map tokens = {{"<", 0}, {"|", 1}, {"x", 2}, {">", 3}, {"y", 4}, {"<|x|>", 10}, {"<|x|>y|>", 11}};
  const core_bpe_specials specials(tokens);
  // Both specials match at the start; the longer one, id 11, must win.
  EXPECT_EQ(core_bpe_tokenize_words(tokens, {}, specials, "<|x|>y|>"), (std::vector<int32_t>{11}));
  // The longer special fails for lack of its last two characters, so the shorter one gives 10 and
  // the remaining y gives 4.
  EXPECT_EQ(core_bpe_tokenize_words(tokens, {}, specials, "<|x|>y"), (std::vector<int32_t>{10, 4}));
  const core_bpe_token_map plain = {{"<", 0}, {"|", 1}, {"x", 2}, {">", 3}};
  // The same text without a matching vocabulary entry is ordinary text and splits into its five
  // characters.
  EXPECT_EQ(core_bpe_tokenize_words(plain, {}, core_bpe_specials(plain), "<|x|>"),
            (std::vector<int32_t>{0, 1, 2, 1, 3}));
  std::string joined;
  const int32_t ids[] = {0, 5, 2};
  // The bytes C4 A0 are the UTF-8 form of the space marker and become a space. Id 5 lies past the
  // three tokens and is skipped, so ids 0 and 2 give a space and b.
  EXPECT_EQ(core_bpe_join_tokens(joined, {"\xC4\xA0", "a", "b"}, ids, 3), " b");
}

// Each case changes one thing in a small model and checks both whether it loads and what it
// reports. Missing matrices and wrong shapes must refuse the load; missing position tables,
// batch-norm statistics or the CTC return map must not.
TEST(GraniteSpeech, LoadChecksAndReports) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    std::vector<std::string> drop;
    bool loads;
    std::string line;  // expected somewhere on stderr
  };
  // The numbers follow from the layout: 256 × 80 = 20480 values where 257 × 80 are needed, 15 / 5
  // = 3 queries where the file has 4, and three listed layers plus the final one at width 16 for
  // 64. The listed entries are trimmed, an empty one is passed over without a message, and x is
  // reported.
  const Case cases[] = {
      {"a missing encoder matrix",
       {},
       {"enc.blk.1.attn_kv.weight"},
       false,
       "granite_speech: required tensor 'enc.blk.1.attn_kv.weight' not found in GGUF\n"},
      {"a missing projector matrix",
       {},
       {"proj.blk.0.ca_key.weight"},
       false,
       "granite_speech: required tensor 'proj.blk.0.ca_key.weight' not found in GGUF\n"},
      {"a missing language-model matrix",
       {},
       {"blk.1.ffn_gate.weight"},
       false,
       "granite_speech: required tensor 'blk.1.ffn_gate.weight' not found in GGUF\n"},
      {"a filterbank of another size",
       {{"filters", "256"}},
       {},
       false,
       "granite_speech: audio.mel_filters must hold 257 × 80 f32 values (has 20480 f32)\n"},
      {"queries that do not match window / downsample",
       {{"queries", "4"}},
       {},
       false,
       "granite_speech: tensor 'proj.query' has shape [16, 4, 1, 1], expected [16, 3]\n"},
      {"a convolution module without its pointwise maps",
       {},
       {"enc.blk.0.conv_down.weight"},
       false,
       "granite_speech: layer 0: the convolution module needs conv_up and conv_down\n"},
      {"the report at verbosity 1",
       {},
       {},
       true,
       "granite_speech: BN folded for 2 encoder layers\ngranite_speech: RPE lookups precomputed (4 × 4 × 8, 2/2 "
       "layers)\n"},
      {"a layer without its table",
       {},
       {"enc.blk.0.attn_rel_pos.weight"},
       true,
       "granite_speech: RPE lookups precomputed (4 × 4 × 8, 1/2 layers)\n"},
      {"a layer without its batch-norm statistics",
       {},
       {"enc.blk.1.conv_bn.running_var"},
       true,
       "granite_speech: BN folded for 1 encoder layers\n"},
      {"without the CTC return map", {}, {"enc.ctc_mid.weight"}, true, ""},
      {"the concatenation list",
       {{"enc_layers", "12"}, {"cat", " 3 , 7,,x,11"}},
       {},
       true,
       "granite_speech: ignoring unparseable cat_layers entry 'x'\n"
       "granite_speech: PLUS variant — concatenating encoder layers [3,7,11] + final → projector input width = 64\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_model("load", c.params, c.drop);
    ASSERT_FALSE(path.empty());
    // Capture starts after the file is written, so the text comes from the load.
    testing::internal::CaptureStderr();
    // Verbosity 1 is needed for the report lines; the errors are checked with the same setting.
    granite_speech_context* ctx = open(path, 1);
    const std::string err = capture_end();
    EXPECT_EQ(ctx != nullptr, c.loads);
    // Looks for the line anywhere in the output. An empty expected line is found in any text, so
    // such a case tests only whether the model loads.
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    if (ctx) {
      EXPECT_NE(err.find("granite_speech: loaded " + path.string() + " (enc "), std::string::npos) << err;
    }
    // Runs for the refused loads too, so the free function has to accept null.
    granite_speech_free(ctx);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  EXPECT_NE(capture_end().find("failed to open"), std::string::npos);
  // The id getters answer a null context with -1, which is no valid token id.
  EXPECT_EQ(granite_speech_audio_token_id(nullptr), -1);
  EXPECT_EQ(granite_speech_eos_id(nullptr), -1);
}

// Checks the row count at the edges and the value that silence must give. Only shapes are checked
// for the sine input, not its feature values.
TEST(GraniteSpeech, FrontEnd) {
  const fs::path path = write_model("mel", {});
  granite_speech_context* c = open(path);
  ASSERT_NE(c, nullptr);
  struct Case {
    int samples;
    int rows;  // 0: no features
    bool silent;
  };
  // 480 and 479 samples stand on either side of a row boundary, 159 samples are too few for one
  // row, and 16000 samples give 50.
  for (const Case& cs : {Case{480, 2, false}, Case{479, 1, false}, Case{159, 0, false}, Case{16000, 50, true}}) {
    SCOPED_TRACE(cs.samples);
    std::vector<float> pcm(static_cast<size_t>(cs.samples), 0.0f);
    // The silent case skips this loop and keeps the zeros the buffer was filled with.
    for (size_t i = 0; i < pcm.size() && !cs.silent; ++i) pcm[i] = 0.5f * std::sin(0.3f * static_cast<float>(i));
    int width = 0, rows = 0;
    float* f = granite_speech_compute_mel(c, pcm.data(), cs.samples, &width, &rows);
    // Too few samples give null, so there is nothing to free before moving on.
    if (cs.rows == 0) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(width, 160);
    EXPECT_EQ(rows, cs.rows);
    // silence sits at the floor: (log10(1e-10) + 4) / 4
    for (int i = 0; i < rows * width && cs.silent; ++i) ASSERT_FLOAT_EQ(f[i], -1.5f) << i;
    std::free(f);
  }
  // Null samples are refused before the null output pointers matter.
  EXPECT_EQ(granite_speech_compute_mel(c, nullptr, 480, nullptr, nullptr), nullptr);
  granite_speech_free(c);
}

// Describes a case's model to the reference code. It has to agree with the parameters the file was
// written with, since it is not read back from the file.
struct EncoderShape {
  int layers, d, heads, C, max_pos, kernel;
  bool rel;
  std::vector<int> cat;
};

// The encoder of a model file over feature rows, in double precision: the CTC step after
// half the layers, the listed layers' outputs before the final one.
Mat reference_encoder(const Weights& w, const Mat& features, const EncoderShape& s) {
  // The CTC layer is layers / 2 in integer division, as in granite_speech_encode_on; a three-layer
  // model takes the step after 1 layer.
  ref::GraniteEncoderShape shape{s.layers, s.d,   s.heads,      s.C,   s.max_pos, s.kernel,
                                 s.rel,    s.cat, s.layers / 2, false, true};
  return ref::granite_encoder(w, features, shape).output;
}

// Runs the same input through the graph path and the step path and holds both against one
// reference result, so the two are also checked against each other.
TEST(GraniteSpeech, EncoderMatchesTheReference) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    EncoderShape shape;
  };
  // Each entry gives the file's parameters and then the matching shape. Parameters not named stay
  // at the layout's defaults, which the shape still has to spell out.
  const Case cases[] = {
      {"relative positions, CTC after layer 1", {{"seed", "3"}}, {2, 16, 2, 4, 8, 5, true, {}}},
      {"block mask without tables", {{"rel", "0"}, {"seed", "4"}}, {2, 16, 2, 4, 8, 5, false, {}}},
      {"even kernel, wider table than the block",
       {{"kernel", "4"}, {"max_pos", "12"}, {"seed", "5"}},
       {2, 16, 2, 4, 12, 4, true, {}}},
      {"concatenated layers (one outside the stack)",
       {{"enc_layers", "3"}, {"cat", "0, 2"}, {"seed", "6"}},
       {3, 16, 2, 4, 8, 5, true, {0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_model("encoder", c.params);
    // The reference reads its weights from the same file the engine loads, so both sides start
    // from the same values.
    const Weights weights = ref::read_weights(path.string());
    granite_speech_context* ctx = open(path);
    ASSERT_NE(ctx, nullptr);
    // a block of C + 1 (the last block one frame long), and fewer frames than a block
    for (int T : {11, 5, 3}) {
      // With a block size of 4, 11 frames make two full blocks and one of three, 5 make a full
      // block and a single frame, and 3 don't fill one block.
      SCOPED_TRACE(T);
      // The seed is the frame count, so each length has its own repeatable input.
      const std::vector<float> feats = random_rows(static_cast<size_t>(T) * 160, static_cast<unsigned>(T));
      const Mat want = reference_encoder(weights, rows_of(feats.data(), T, 160), c.shape);
      // Null selects the graph path and "1" disables it.
      for (const char* step : {static_cast<const char*>(nullptr), "1"}) {
        SCOPED_TRACE(step ? "step path" : "graph path");
        // Lives for one pass of the loop. The encoder looks the variable up on every call, so no
        // reload is needed between the two paths.
        const auto env = scoped_env("GRANITE_DISABLE_ENCODER_GRAPH", step);
        int rows = 0, width = 0;
        float* got = granite_speech_run_encoder(ctx, feats.data(), 160, T, &rows, &width);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(rows, T);
        // An assert, not an expect: comparing rows of a different width would be meaningless.
        ASSERT_EQ(width, static_cast<int>(want[0].size()));
        EXPECT_LT(ref::max_abs_diff(got, flat(want)), 1e-3);
        std::free(got);
      }
    }
    // A width of 80 is refused, because the encoder takes 160-wide rows only.
    EXPECT_EQ(granite_speech_run_encoder(ctx, random_rows(160, 1).data(), 80, 1, nullptr, nullptr), nullptr);
    granite_speech_free(ctx);
  }
}

// The projector written out in plain loops over double-precision rows, one window at a time, where
// the engine runs the windows as one batch.
Mat reference_projector(const Weights& w, const Mat& enc, int window, int Q, int heads) {
  auto W = [&](const std::string& n) -> const Vec& { return w.at(n); };
  const Vec& query = W("proj.query");
  // The projector width is derived from the tensor's size: its values divided by the number of
  // queries.
  const size_t pd = query.size() / static_cast<size_t>(Q);
  const int e = static_cast<int>(pd) / heads;
  Mat q0;
  for (int i = 0; i < Q; ++i)
    q0.emplace_back(query.begin() + i * static_cast<long>(pd), query.begin() + (i + 1) * static_cast<long>(pd));
  // Normed once, outside the window loop, in the same place as in build_projector.
  ref::layer_norm(q0, W("proj.ln.weight"), &W("proj.ln.bias"), 1e-12);
  // No pair is masked out, so padded rows take part in the attention just as they do in the
  // engine.
  auto all = [](size_t, size_t) { return true; };
  const double scale = 1.0 / std::sqrt(e);
  Mat out;
  for (size_t start = 0; start < enc.size(); start += static_cast<size_t>(window)) {
    Mat win;
    // Fills up a short last window with zero rows: 16 rows give a second window of 1 real row and
    // 14 zero ones.
    for (size_t t = start; t < start + static_cast<size_t>(window); ++t)
      win.push_back(t < enc.size() ? enc[t] : Vec(enc[0].size(), 0.0));
    // A fresh copy for each window, since the layers below change q in place.
    Mat q = q0;
    // The number of layers comes from the file: the loop ends at the first index without a query
    // matrix.
    for (int l = 0; w.count("proj.blk." + std::to_string(l) + ".sa_query.weight"); ++l) {
      const std::string b = "proj.blk." + std::to_string(l) + ".";
      auto lin = [&](const Mat& x, const char* n) { return ref::linear(x, W(b + n + ".weight"), &W(b + n + ".bias")); };
      // Computed completely before q is changed, so the residual adds to the values the attention
      // has read.
      Mat o = ref::attention(lin(q, "sa_query"), lin(q, "sa_key"), lin(q, "sa_value"), heads, heads, e, scale, all);
      ref::add(q, lin(o, "sa_out"));
      ref::layer_norm(q, W(b + "sa_norm.weight"), &W(b + "sa_norm.bias"), 1e-12);
      o = ref::attention(lin(q, "ca_query"), lin(win, "ca_key"), lin(win, "ca_value"), heads, heads, e, scale, all);
      ref::add(q, lin(o, "ca_out"));
      ref::layer_norm(q, W(b + "ca_norm.weight"), &W(b + "ca_norm.bias"), 1e-12);
      Mat f = lin(q, "ffn_up");
      // The erf form of GELU, matching ggml_gelu_erf in the graph; the tanh approximation would
      // differ slightly.
      ref::apply(f, ref::gelu_erf);
      ref::add(q, lin(f, "ffn_down"));
      ref::layer_norm(q, W(b + "ffn_norm.weight"), &W(b + "ffn_norm.bias"), 1e-12);
    }
    // Rows are appended window by window, which is the order the batched output has in memory.
    for (const Vec& r : ref::linear(q, W("proj.linear.weight"), &W("proj.linear.bias"))) out.push_back(r);
  }
  return out;
}

TEST(GraniteSpeech, ProjectorMatchesTheReference) {
  const fs::path path =
      write_model("projector", {{"proj_layers", "2"}, {"proj_d", "32"}, {"proj_heads", "4"}, {"seed", "7"}});
  const Weights weights = ref::read_weights(path.string());
  granite_speech_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // One exactly full window, one row more, and two full windows plus one row give 1, 2 and 3
  // windows and so 3, 6 and 9 rows.
  for (const auto& [T, rows] : {std::pair{15, 3}, std::pair{16, 6}, std::pair{31, 9}}) {
    SCOPED_TRACE(T);
    const std::vector<float> enc = random_rows(static_cast<size_t>(T) * 16, static_cast<unsigned>(T));
    int n = 0, width = 0;
    float* got = granite_speech_run_projector(c, enc.data(), T, 16, &n, &width);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(n, rows);
    EXPECT_EQ(width, 16);
    // The last three arguments are window, queries and heads, and must fit the file written above;
    // with width 32 and 4 heads each head has 8 values.
    EXPECT_LT(ref::max_abs_diff(got, flat(reference_projector(weights, rows_of(enc.data(), T, 16), 15, 3, 4))), 1e-3);
    std::free(got);
  }
  testing::internal::CaptureStderr();
  // The rows are 32 wide where the model's encoder output is 16, so the call must fail.
  EXPECT_EQ(granite_speech_run_projector(c, random_rows(32 * 15, 1).data(), 15, 32, nullptr, nullptr), nullptr);
  // The model was opened at verbosity 0, so this error has to appear regardless of verbosity.
  EXPECT_NE(capture_end().find("granite_speech: projector expected enc_dim=16, got 32\n"), std::string::npos);
  granite_speech_free(c);
}

// The layout's scaling: embeddings × 12, sub-layers × 0.22, attention scale 1/128, logits / 8.
ref::DecoderShape granite_lm(bool causal = true) {
  // Used by both halves of the language-model test. The logits factor is not part of the shape and
  // is passed separately as 1.0 / 8.
  return {.layers = 2,
          .heads = 4,
          .kv_heads = 2,
          .head_dim = 8,
          .eps = 1e-5,
          .theta = 10000.0,
          .attn_scale = 0.0078125,
          .qk_norms = false,
          .causal = causal,
          .embed_scale = 12.0,
          .residual_scale = 0.22};
}

// Checks three ways through the same layers: a prompt run into an empty cache, a single step on
// top of it, and a run without a cache or mask.
TEST(GraniteSpeech, LanguageModelMatchesTheReference) {
  // four query heads on two shared key/value heads, so the grouping is exercised
  const fs::path path = write_model("lm", {{"d", "32"}, {"heads", "4"}, {"kv_heads", "2"}, {"seed", "8"}});
  const Weights weights = ref::read_weights(path.string());
  const int d = 32, P = 6;
  // One row more than the prompt; the extra one feeds the single step.
  const std::vector<float> embeds = random_rows(static_cast<size_t>(P + 1) * d, 2);
  const Mat rows = rows_of(embeds.data(), P + 1, d);
  // Set before the cache is created so that it holds f32 values; a coarser cache type would add
  // its own rounding to the differences measured below.
  const auto kv = scoped_env("SONUS_KV_QUANT", "f32");
  granite_speech_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // Eight positions are enough for 6 + 1 rows and leave one free, which the overflow check uses.
  ASSERT_TRUE(granite_speech_kv_init(c, 8));
  granite_speech_kv_clear(c);
  int n_rows = 0, vocab = 0;
  float* first = granite_speech_run_llm_kv(c, embeds.data(), P, 0, &n_rows, &vocab);
  ASSERT_NE(first, nullptr);
  // Six rows go in but only the last one's logits come back.
  EXPECT_EQ(n_rows, 1);
  EXPECT_EQ(vocab, static_cast<int>(c->hp.llm_vocab_size));
  EXPECT_LT(ref::max_abs_diff(first,
                              ref::decoder_logits(weights, Mat(rows.begin(), rows.begin() + P), granite_lm(), 1.0 / 8)),
            1e-3);
  std::free(first);
  // one more row over the cache
  float* next = granite_speech_run_llm_kv(c, embeds.data() + P * d, 1, P, nullptr, nullptr);
  ASSERT_NE(next, nullptr);
  // The reference runs all seven rows from scratch, so agreement shows that the cached keys and
  // values and the position of the new row are right.
  EXPECT_LT(ref::max_abs_diff(next, ref::decoder_logits(weights, rows, granite_lm(), 1.0 / 8)), 1e-3);
  std::free(next);
  // rows beyond the cache are refused, not written past it
  testing::internal::CaptureStderr();
  // Starting at position 7, two rows would end at 9, past the cache's 8.
  EXPECT_EQ(granite_speech_run_llm_kv(c, embeds.data(), 2, 7, nullptr, nullptr), nullptr);
  EXPECT_NE(capture_end().find("kv overflow"), std::string::npos);

  // the stack without a cache: every position sees every other one
  core_graph g(c->rt, 16384);
  // From here the test builds its own graph, naming the inputs so that the compute call can fill
  // them by name.
  ggml_tensor* x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, d, P);
  ggml_set_name(x, "x");
  ggml_set_input(x);
  ggml_tensor* pos = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, P);
  ggml_set_name(pos, "pos");
  ggml_set_input(pos);
  // The null arguments leave out the cache and the mask, hence the reference is called with causal
  // set to false.
  ggml_tensor* y = core_decoder_layers(g.ctx, g.gf, x, c->lm, nullptr, pos, nullptr, 0);
  ggml_set_name(y, "y");
  ggml_set_output(y);
  ggml_build_forward_expand(g.gf, y);
  const std::vector<int32_t> positions = {0, 1, 2, 3, 4, 5};
  ASSERT_TRUE(core_runtime_compute(c->rt, g.gf,
                                   {{"x", embeds.data(), static_cast<size_t>(P * d) * sizeof(float)},
                                    {"pos", positions.data(), positions.size() * sizeof(int32_t)}},
                                   "nocache"));
  // Hidden rows, not logits: 6 × 32 = 192 values.
  float* got = core_runtime_output(c->rt, g.gf, "y", static_cast<size_t>(P * d));
  ASSERT_NE(got, nullptr);
  EXPECT_LT(ref::max_abs_diff(
                got, flat(ref::decoder_layers(weights, Mat(rows.begin(), rows.begin() + P), granite_lm(false)))),
            1e-3);
  std::free(got);
  granite_speech_free(c);
}

// Runs whole sessions from samples to text, over three backend names, both prompt forms, greedy
// and beam decoding, and the step path of the encoder.
TEST(GraniteSpeech, TranscribesTheChainModel) {
  // The two files differ in the audio token id, which is what separates the tokenized prompt from
  // the fixed ids.
  const fs::path tokenized = write_model("chain300", {{"chain", "hi"}});
  const fs::path fixed = write_model("chain100352", {{"chain", "hi"}, {"audio_id", "100352"}});
  struct Case {
    const char* name;
    // A reference is enough because both paths outlive the table of cases.
    const fs::path& path;
    const char* backend;
    int beam;
    const char* env;
  };
  const Case cases[] = {
      {"tokenized prompt", tokenized, "granite", 1, nullptr},
      {"fixed prompt ids", fixed, "granite-4.1", 1, nullptr},
      {"beam of 3", fixed, "granite-4.1-plus", 3, nullptr},
      {"step-by-step encoder", tokenized, "granite", 1, "GRANITE_DISABLE_ENCODER_GRAPH"},
  };
  const std::vector<float> pcm = tone(16000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard always needs a name, so cases without a switch set a placeholder variable instead.
    const auto env = scoped_env(c.env ? c.env : "QUORLE_UNUSED", "1");
    sonus_session* s = sonus_session_open(c.path.c_str(), c.backend, 2);
    ASSERT_NE(s, nullptr);
    s->beam_size = c.beam;
    // The second input is half as long, so leftovers of the first run's cache would show up in its
    // text or its end time.
    for (int n : {16000, 8000}) {  // a second run on the same session starts from a clean cache
      sonus_result* r = sonus_session_transcribe(s, pcm.data(), n);
      ASSERT_NE(r, nullptr);
      // Asserted before the segment is read by index.
      ASSERT_EQ(sonus_result_n_segments(r), 1);
      EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
      // The end time follows the sample count: 16000 / 160 = 100 and 8000 / 160 = 50.
      EXPECT_EQ(sonus_result_segment_t1(r, 0), n / 160);
      const auto& pieces = r->segments[0].pieces;
      ASSERT_EQ(pieces.size(), 2u);
      EXPECT_EQ(pieces[0].text, "h");
      EXPECT_EQ(pieces[1].text, "i");
      // The chain model's weights are set by hand to make each next token nearly certain, so a low
      // probability points to a fault in the computation even when the text is right.
      for (const auto& t : pieces) EXPECT_GT(t.p, 0.99);
      sonus_result_free(r);
    }
    sonus_session_close(s);
  }
}

}  // namespace
