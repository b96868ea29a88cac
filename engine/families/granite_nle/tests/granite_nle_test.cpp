// granite-nle on small synthetic models: the load's checks and layer list, the draft and
// edit decoding rules, the encoder (graph and step paths) with its heads, the projector and
// the editing pass against the double-precision reference, and whole transcriptions of the
// hand-set model through the session interface.

#include "engine/families/granite_nle/granite_nle.h"

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/granite_nle/granite_nle_impl.h"
#include "testing/granite_nle_model.h"
#include "testing/reference_granite.h"
#include "testing/reference_ops.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;
using Weights = std::map<std::string, Vec>;

// Referencing the writer links it in, with its layout's registration.
[[gnu::used]] auto* const keep_layout = &qt::granite_nle_model;

// Opens a model on two threads. The caller owns the context and releases it with granite_nle_free;
// a refused model comes back as null, which the load test counts on.
granite_nle_context* open(const fs::path& path, int verbosity = 0) {
  granite_nle_context_params p = granite_nle_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  return granite_nle_init_from_file(path.c_str(), p);
}

using ref::flat;
using ref::random_rows;
using ref::rows_of;

// Builds an edit that gives a text key a new value. The lambda captures key and value by copy,
// because it runs later, inside the writer, when the caller's temporaries are gone.
ModelEdit set_text(const std::string& key, const std::string& value) {
  return [=](qt::GgufModel& m) {
    // Leaves at the first key of that name, so the append below runs just for a key the layout did
    // not write and the file never gets the same key twice from here.
    for (auto& k : m.keys)
      if (k.name == key) return void(k.value = value);
    m.keys.push_back({key, value});
  };
}

// Each case writes a model from layout parameters plus an optional edit, loads it, and checks two
// things separately: whether a context came back and which text reached stderr. A refused model
// must still print its reason, and a loaded one its report.
TEST(GraniteNle, LoadChecksAndReports) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    ModelEdit edit;
    bool loads;
    std::string line;  // expected somewhere on stderr
  };
  // A negative index counts back from the layer count plus one: on 16 layers -1 becomes 16 and -3
  // becomes 14. In the case with the list stored as a number, the four default entries are printed
  // for two layers (-1 becomes 2) and the load then fails, so there the expected line precedes the
  // refusal.
  const Case cases[] = {
      {"the default list on 16 layers",
       {{"enc_layers", "16"}, {"indices", "4,8,12,-1"}},
       nullptr,
       true,
       "granite_nle: encoder_layer_indices=[4,8,12,16] (normalised; n_layers=16)\n"},
      {"blanks, tabs and negatives",
       {{"enc_layers", "16"}, {"indices", " 2 ,\t-3 "}},
       nullptr,
       true,
       "granite_nle: encoder_layer_indices=[2,14] (normalised; n_layers=16)\n"},
      {"an unparseable entry and an empty one",
       {{"indices", "x,,4"}, {"enc_layers", "4"}},
       nullptr,
       true,
       "granite_nle: ignoring unparseable encoder_layer_indices entry 'x'\n"
       "granite_nle: encoder_layer_indices=[4] (normalised; n_layers=4)\n"},
      {"a list stored as a number keeps the default (and its width)",
       {},
       set_key("granite_nle.proj.encoder_layer_indices", 3),
       false,
       "granite_nle: encoder_layer_indices=[4,8,12,2] (normalised; n_layers=2)\n"},
      {"the report at verbosity 1",
       {},
       nullptr,
       true,
       "granite_nle: BN folded for 2 encoder layers\ngranite_nle: RPE lookup precomputed (2 layers × 4 × 4 × 8)\n"},
      {"the character classes", {}, nullptr, true, "granite_nle: loaded 6 CTC vocab entries\n"},
      {"a final line feed keeps its empty class",
       {},
       set_text("granite_nle.ctc.vocab", "a\nb\n"),
       true,
       "granite_nle: loaded 3 CTC vocab entries\n"},
      {"a layer without its batch-norm statistics",
       {},
       drop_tensor("enc.blk.1.conv_bn.running_var"),
       true,
       "granite_nle: BN folded for 1 encoder layers\n"},
      {"a filterbank of another size",
       {{"filters", "256"}},
       nullptr,
       false,
       "granite_nle: audio.mel_filters must hold 257 × 80 f32 values (has 20480 f32)\n"},
      {"a missing encoder matrix",
       {},
       drop_tensor("enc.blk.1.attn_kv.weight"),
       false,
       "granite_nle: required tensor 'enc.blk.1.attn_kv.weight' not found in GGUF\n"},
      {"a BPE head of another size",
       {},
       reshape_tensor("enc.bpe_out.bias", {7}),
       false,
       "granite_nle: tensor 'enc.bpe_out.bias' has shape"},
      {"K × D unlike the encoder's width", {{"K", "3"}}, nullptr, false, "granite_nle: unusable settings"},
      {"a projector narrower than the language model", {{"llm_dim", "8"}}, nullptr, false, "unusable settings"},
      {"a block shorter than the downsampling",
       {},
       set_key("granite_nle.proj.block_size", 4),
       false,
       "unusable settings"},
      {"no pooling window", {}, set_key("granite_nle.enc.bpe_pooling_window", 0), false, "unusable settings"},
      {"no attention block", {}, set_key("granite_nle.enc.context_size", 0), false, "unusable settings"},
      {"no projector heads", {}, set_key("granite_nle.proj.n_heads", 0), false, "unusable settings"},
      {"an end token outside the vocabulary",
       {},
       set_key("granite_nle.llm.eos_token_id", 100000),
       false,
       "granite_nle: eos id 100000 is outside the vocabulary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_edited("granite_nle", "load", c.params, c.edit);
    ASSERT_FALSE(path.empty());
    // The capture spans the load alone. It has to be collected before the next one starts, since
    // gtest allows one stderr capture at a time, and the text is streamed into the checks so that
    // a failure shows what the loader said.
    testing::internal::CaptureStderr();
    // Verbosity 1 is needed here: the report lines among the expected texts are looked for at that
    // level, while open's default is 0.
    granite_nle_context* ctx = open(path, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx != nullptr, c.loads) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    if (ctx) {
      EXPECT_NE(err.find("granite_nle: loaded " + path.string() + " (enc "), std::string::npos) << err;
    }
    // Also runs for the refused cases, so granite_nle_free has to accept null.
    granite_nle_free(ctx);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to open"), std::string::npos);
}

// One-hot rows of `classes` values whose best class is each of `best`.
std::vector<float> argmax_rows(const std::vector<int>& best, int classes) {
  // Row-major, one row per entry of best: with 10 classes, {0, 5} sets elements 0 and 15. The
  // other values stay 0, so each row has one clear maximum and no tie to break.
  std::vector<float> rows(best.size() * static_cast<size_t>(classes), 0.0f);
  for (size_t i = 0; i < best.size(); ++i) rows[i * classes + best[i]] = 1.0f;
  return rows;
}

// Checks the decoding rules on rows whose best class is known, without loading a model: greedy
// collapse, slot layout, the edit's decoding, the streaming form of the collapse and the weighted
// pooling.
TEST(GraniteNle, DraftSlotsAndEditDecoding) {
  struct Greedy {
    std::vector<int> best;
    int blank, offset;
    std::vector<int32_t> want;
  };
  // A repeat is dropped before the blank is, and the offset is added to what remains. In the first
  // case 0 5 5 0 5 7 7 collapses to 5, 5, 7, the blank keeping the two fives apart, and offset -1
  // makes that 4, 4, 6. The last case has a blank that never occurs, so only the repeated 3 goes.
  for (const Greedy& g : {Greedy{{0, 5, 5, 0, 5, 7, 7}, 0, -1, {4, 4, 6}}, Greedy{{0, 0, 0}, 0, -1, {}},
                          Greedy{{3, 3, 2, 3}, 9, 0, {3, 2, 3}}}) {
    const std::vector<float> rows = argmax_rows(g.best, 10);
    EXPECT_EQ(granite_nle_ctc_greedy(rows.data(), static_cast<int>(g.best.size()), 10, g.blank, g.offset), g.want);
  }
  const int32_t E = 9;
  struct Slots {
    std::vector<int32_t> draft, want;
  };
  // The length is the larger of 8 and 2n + 1, with draft token i at slot 2i + 1 and the end token
  // everywhere else. Three tokens need 7 and get 8, hence the two end tokens at the tail; five
  // tokens give exactly 11; an empty draft still gives 8 slots to edit.
  for (const Slots& s :
       {Slots{{1, 2, 3}, {E, 1, E, 2, E, 3, E, E}}, Slots{{1, 2, 3, 4, 5}, {E, 1, E, 2, E, 3, E, 4, E, 5, E}},
        Slots{{}, {E, E, E, E, E, E, E, E}}}) {
    EXPECT_EQ(granite_nle_slots(s.draft, E), s.want);
  }
  // a repeat with a filler between survives; the fillers go
  const std::vector<float> edit = argmax_rows({E, 5, 5, E, 5, 9}, 10);
  // The closing 9 is the end token itself, which acts as the blank here, so it adds no id; the
  // next case ends in 7 instead and keeps it.
  EXPECT_EQ(granite_nle_decode_edit(edit.data(), 6, 10, E), (std::vector<int32_t>{5, 5}));
  const std::vector<float> edit2 = argmax_rows({E, 5, 5, E, 5, 7}, 10);
  EXPECT_EQ(granite_nle_decode_edit(edit2.data(), 6, 10, E), (std::vector<int32_t>{5, 5, 7}));
  const std::vector<float> all_eos = argmax_rows({E, E, E}, 10);
  EXPECT_TRUE(granite_nle_decode_edit(all_eos.data(), 3, 10, E).empty());

  // rows decoded a group at a time give what all of them at once give: a run or a blank
  // across the cut between two groups, a group of blanks alone
  struct Cut {
    std::vector<int> best;
    std::vector<int> groups;  // rows of each group in turn
  };
  // What the stream must carry from one call to the next is the last class seen, blank included.
  // For 5 5 5 0 0 5 cut in pairs, row 2 continues the run of the first group and adds nothing, and
  // the last 5 follows a blank and counts, giving 4, 4. For 5 0 5 in single rows, a stream that
  // forgot the lone blank would merge the two fives.
  for (const Cut& cut : {Cut{{5, 5, 5, 0, 0, 5}, {2, 2, 2}}, Cut{{5, 0, 5}, {1, 1, 1}}, Cut{{3, 3, 3}, {1, 1, 1}},
                         Cut{{5, 0, 5, 5}, {2, 2}}, Cut{{0, 0, 4, 0}, {2, 1, 1}}}) {
    const std::vector<float> rows = argmax_rows(cut.best, 10);
    granite_nle_ctc_stream stream;
    // Only the offset is set, so the comparison below, which passes blank 0, also holds the stream
    // to a default blank of 0.
    stream.offset = -1;
    int first = 0;
    for (int n : cut.groups) {
      stream.add(rows.data() + static_cast<size_t>(first) * 10, n, 10);
      first += n;
    }
    // By now first has grown to the total of the group sizes, which is the row count that the
    // one-shot decode needs.
    EXPECT_EQ(stream.ids, granite_nle_ctc_greedy(rows.data(), first, 10, 0, -1)) << ::testing::PrintToString(cut.best);
  }

  // pooled windows: weights normalised within each, the last window shorter
  const float rows[] = {1, 10, 3, 30, 5, 50};
  const float w[] = {1, 3, 2};
  // Three rows of two values, in windows of two. The first window is (1·1 + 3·3) / 4 = 2.5 and
  // (1·10 + 3·30) / 4 = 25. The second holds the third row alone, whose weight 2 cancels out, so 5
  // and 50 come through unchanged.
  const std::vector<float> pooled = granite_nle_pool_windows(rows, w, 3, 2, 2);
  ASSERT_EQ(pooled.size(), 4u);
  EXPECT_NEAR(pooled[0], 2.5f, 1e-5);
  EXPECT_NEAR(pooled[1], 25.0f, 1e-4);
  EXPECT_NEAR(pooled[2], 5.0f, 1e-5);
  EXPECT_NEAR(pooled[3], 50.0f, 1e-4);
}

// The BPE head over the reference's pooled rows.
Mat reference_bpe(const Weights& w, const ref::GraniteEncoderOut& e, int P) {
  Mat pooled;
  const size_t T = e.final_hidden.size();
  for (size_t start = 0; start < T; start += static_cast<size_t>(P)) {
    // The last window stops at the final frame instead of being padded: 5 frames with P = 3 give
    // frames 0 to 2 and then 3 to 4.
    const size_t end = std::min(T, start + static_cast<size_t>(P));
    double sum = 0;
    // A frame weighs one minus the probability of class 0 in mid_probs, so frames that the middle
    // head gives to that class count for little in the pooled row.
    for (size_t t = start; t < end; ++t) sum += 1.0 - e.mid_probs[t][0];
    Vec row(e.final_hidden[0].size(), 0.0);
    // The weights are divided by their sum within the window. The 1e-8 keeps the division finite
    // when every weight is 0, in which case the pooled row is zeros.
    for (size_t t = start; t < end; ++t)
      for (size_t j = 0; j < row.size(); ++j) row[j] += (1.0 - e.mid_probs[t][0]) / (sum + 1e-8) * e.final_hidden[t][j];
    pooled.push_back(row);
  }
  return ref::linear(pooled, w.at("enc.bpe_out.weight"), &w.at("enc.bpe_out.bias"));
}

// Runs the encoder on each of its two paths against one double-precision reference, and checks the
// returned layers as well as the character and BPE logits that a run leaves in the context. Two
// further models cover the fallback from graph to steps and a file without the middle head's
// return map.
TEST(GraniteNle, EncoderAndHeadsMatchTheReference) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    ref::GraniteEncoderShape shape;
  };
  // The shape repeats by hand what the parameters put in the file, so the two must change
  // together. In the first case the indices 0,2,-1 on three layers are {0, 2, 3}, and self_cond 2
  // is the 2 that follows the list. A mismatch would have the reference compute another model.
  const Case cases[] = {
      {"relative positions; the self-conditioned layer feeds the projector",
       {{"enc_layers", "3"}, {"self_cond", "2"}, {"indices", "0,2,-1"}, {"seed", "3"}},
       {3, 16, 2, 4, 8, 5, true, {0, 2, 3}, 2, true, false}},
      {"block mask without tables",
       {{"rel", "0"}, {"indices", "1,2"}, {"seed", "4"}},
       {2, 16, 2, 4, 8, 5, false, {1, 2}, 1, true, false}},
      {"one entry, self-conditioning after the last layer",
       {{"self_cond", "2"}, {"indices", "-1"}, {"pool", "3"}, {"seed", "5"}},
       {2, 16, 2, 4, 8, 5, true, {2}, 2, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_layout("granite_nle", "encoder", c.params);
    const Weights weights = ref::read_weights(path.string());
    granite_nle_context* ctx = open(path);
    ASSERT_NE(ctx, nullptr);
    // Read back from the loaded model because just one of the cases sets the pooling window; the
    // others take the layout's default.
    const int P = static_cast<int>(ctx->hp.enc_bpe_pooling_window);
    // With attention blocks of 4 frames, 11 frames make two full blocks and a rest of 3, 5 leave a
    // rest of a single frame, and 3 do not fill even one block.
    for (int T : {11, 5, 3}) {
      SCOPED_TRACE(T);
      const std::vector<float> feats = random_rows(static_cast<size_t>(T) * 160, static_cast<unsigned>(T));
      // Computed once per length, outside the loop over the paths, so both paths answer to the
      // same expected values.
      const ref::GraniteEncoderOut want = ref::granite_encoder(weights, rows_of(feats.data(), T, 160), c.shape);
      const Mat ctc = ref::linear(want.final_hidden, weights.at("enc.ctc_out.weight"), &weights.at("enc.ctc_out.bias"));
      const Mat bpe = reference_bpe(weights, want, P);
      // The cast gives the braced list one element type: a bare nullptr beside a string literal
      // would not deduce to const char*.
      for (const char* step : {static_cast<const char*>(nullptr), "1"}) {
        SCOPED_TRACE(step ? "step path" : "graph path");
        // Held in a named variable so that the setting lasts through the run below; as an unnamed
        // temporary it would end with this statement.
        const auto env = scoped_env("GRANITE_DISABLE_ENCODER_GRAPH", step);
        int rows = 0, width = 0;
        float* got = granite_nle_run_encoder(ctx, feats.data(), 160, T, &rows, &width);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(rows, T);
        ASSERT_EQ(width, static_cast<int>(want.output[0].size()));
        EXPECT_LT(ref::max_abs_diff(got, flat(want.output)), 1e-3);
        std::free(got);
        // The heads' logits are not returned but kept in the context, where the next run replaces
        // them, so they are checked before the loop goes on.
        ASSERT_EQ(ctx->ctc_frames, T);
        EXPECT_LT(ref::max_abs_diff(ctx->ctc_logits.data(), flat(ctc)), 1e-3);
        ASSERT_EQ(ctx->bpe_windows, static_cast<int>(bpe.size()));
        EXPECT_LT(ref::max_abs_diff(ctx->bpe_logits.data(), flat(bpe)), 1e-3);
      }
    }
    // Rows of 80 values, where this model takes 160, are refused with null. The null out-pointers
    // show that a caller may leave out the row count and the width.
    EXPECT_EQ(granite_nle_run_encoder(ctx, random_rows(160, 1).data(), 80, 1, nullptr, nullptr), nullptr);
    granite_nle_free(ctx);
  }

  {
    // blocks of one frame over 600 frames ask for more nodes than one graph holds: the step
    // path runs instead, with the same result
    const fs::path path = write_layout("granite_nle", "short_blocks", {{"context", "1"}, {"seed", "6"}});
    const Weights weights = ref::read_weights(path.string());
    granite_nle_context* ctx = open(path);
    ASSERT_NE(ctx, nullptr);
    const int T = 600;
    const std::vector<float> feats = random_rows(static_cast<size_t>(T) * 160, 9);
    const ref::GraniteEncoderOut want =
        ref::granite_encoder(weights, rows_of(feats.data(), T, 160), {2, 16, 2, 1, 8, 5, true, {1, 2}, 1, true, false});
    testing::internal::CaptureStderr();
    int width = 0;
    float* got = granite_nle_run_encoder(ctx, feats.data(), 160, T, nullptr, &width);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message holds the exact node count, so a change to how the encoder's graph is built or
    // estimated alters 17064 here. The budget is 2^14 nodes.
    EXPECT_NE(err.find("granite_nle_encoder_graph: 17064 nodes exceed the graph budget of 16384\n"), std::string::npos)
        << err;
    ASSERT_NE(got, nullptr);
    // Two listed layers of 16 values each, side by side in a row.
    ASSERT_EQ(width, 32);
    EXPECT_LT(ref::max_abs_diff(got, flat(want.output)), 1e-3);
    std::free(got);
    granite_nle_free(ctx);
  }

  // without the return map there is no self-conditioning and so no draft
  const fs::path path = write_layout("granite_nle", "no_mid", {}, {"enc.ctc_mid.weight"});
  // The load must succeed without this tensor, which makes it optional, unlike the attention
  // matrix that the load test drops.
  granite_nle_context* ctx = open(path);
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> feats = random_rows(5 * 160, 2);
  float* got = granite_nle_run_encoder(ctx, feats.data(), 160, 5, nullptr, nullptr);
  ASSERT_NE(got, nullptr);
  std::free(got);
  // No windows marks the missing draft, while the character head, which does not depend on the
  // return map, still has its 5 frames below.
  EXPECT_EQ(ctx->bpe_windows, 0);
  EXPECT_EQ(ctx->ctc_frames, 5);
  granite_nle_free(ctx);
}

// Pass A per slice, then each window's query transformer, in double precision.
Mat reference_projector(const Weights& w, const Mat& enc, int K, int D, int B, int R, int heads) {
  // Looks tensors up with at(), so a misspelt or absent name throws instead of quietly giving an
  // empty vector.
  auto W = [&](const std::string& n) -> const Vec& { return w.at(n); };
  Mat a;
  for (const Vec& row : enc) {
    Vec out;
    for (int k = 0; k < K; ++k) {
      // Slice k of a row is values kD to (k + 1)D - 1. It is normalised over its own D values with
      // its own weight and bias; normalising the whole row at once would mix the statistics of
      // different encoder layers.
      Mat slice{Vec(row.begin() + k * D, row.begin() + (k + 1) * D)};
      const std::string n = "proj.layer_norm." + std::to_string(k);
      ref::layer_norm(slice, W(n + ".weight"), &W(n + ".bias"), 1e-6);
      out.insert(out.end(), slice[0].begin(), slice[0].end());
    }
    a.push_back(out);
  }
  a = ref::linear(a, W("proj.layer_proj.weight"), &W("proj.layer_proj.bias"));
  ref::apply(a, ref::gelu_erf);
  const size_t hid = a[0].size();
  // The division truncates: B = 16 and R = 5 give 3 queries, and the frame left over belongs to no
  // query's group.
  const int Q = B / R, e = static_cast<int>(hid) / heads;
  const Vec& query = W("proj.query");
  const Vec& pos = W("proj.window_positions");
  // No mask at all: each query sees the whole window, padding frames included, as in the code
  // under test.
  auto all = [](size_t, size_t) { return true; };
  Mat out;
  for (size_t start = 0; start < a.size(); start += static_cast<size_t>(B)) {
    Mat win, kv;
    // The zero frames are added after pass A. Zero frames sent through pass A would come out as
    // something else, because the norms and the projection add their biases.
    for (size_t t = start; t < start + static_cast<size_t>(B); ++t) win.push_back(t < a.size() ? a[t] : Vec(hid, 0.0));
    for (int t = 0; t < B; ++t) {
      Vec r = win[static_cast<size_t>(t)];
      // Positions go into the copy used for keys and values alone; win stays without them because
      // the queries' means are taken from it below.
      for (size_t j = 0; j < hid; ++j) r[j] += pos[static_cast<size_t>(t) * hid + j];
      kv.push_back(r);
    }
    Mat q;
    for (int r = 0; r < Q; ++r) {
      Vec row(query.begin() + static_cast<long>(r * hid), query.begin() + static_cast<long>((r + 1) * hid));
      // Adds each frame divided by R, so the learned row ends up with the mean of its group on
      // top: with R = 5, query 1 takes frames 5 to 9.
      for (int t = r * R; t < (r + 1) * R; ++t)
        for (size_t j = 0; j < hid; ++j) row[j] += win[static_cast<size_t>(t)][j] / R;
      q.push_back(row);
    }
    // The number of layers is not passed in; the loop ends at the first layer whose query matrix
    // is absent from the file.
    for (int l = 0; w.count("proj.blk." + std::to_string(l) + ".attn_q.weight"); ++l) {
      const std::string b = "proj.blk." + std::to_string(l) + ".";
      auto lin = [&](const Mat& x, const char* n) { return ref::linear(x, W(b + n + ".weight"), &W(b + n + ".bias")); };
      Mat h = q;
      ref::layer_norm(h, W(b + "attn_norm.weight"), &W(b + "attn_norm.bias"), 1e-6);
      // Keys and values come from the same kv in each layer, unnormalised; only q is updated from
      // layer to layer. There are as many key/value heads as query heads.
      const Mat o = ref::attention(lin(h, "attn_q"), lin(kv, "attn_k"), lin(kv, "attn_v"), heads, heads, e,
                                   1.0 / std::sqrt(e), all);
      ref::add(q, lin(o, "attn_o"));
      h = q;
      ref::layer_norm(h, W(b + "mlp_norm.weight"), &W(b + "mlp_norm.bias"), 1e-6);
      h = lin(h, "mlp_fc1");
      ref::apply(h, ref::silu);
      ref::add(q, lin(h, "mlp_fc2"));
    }
    ref::layer_norm(q, W("proj.out_norm.weight"), &W("proj.out_norm.bias"), 1e-6);
    for (const Vec& r : ref::linear(q, W("proj.out_linear.weight"), &W("proj.out_linear.bias"))) out.push_back(r);
  }
  return out;
}

TEST(GraniteNle, ProjectorMatchesTheReference) {
  const fs::path path =
      write_layout("granite_nle", "projector",
                   {{"proj_layers", "2"}, {"hidden", "32"}, {"proj_heads", "4"}, {"block", "16"}, {"seed", "7"}});
  const Weights weights = ref::read_weights(path.string());
  granite_nle_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // Q = 16 / 5 = 3: the 16th frame of a window is attended but feeds no query's mean
  for (const auto& [T, rows] : {std::pair{16, 3}, std::pair{17, 6}, std::pair{40, 9}}) {
    SCOPED_TRACE(T);
    // 32 values a row are the two slices of 16 that this projector concatenates. The seed follows
    // the length, so each case has its own input and repeats it from run to run.
    const std::vector<float> enc = random_rows(static_cast<size_t>(T) * 32, static_cast<unsigned>(T));
    int n = 0, width = 0;
    float* got = granite_nle_run_projector(c, enc.data(), T, 32, &n, &width);
    ASSERT_NE(got, nullptr);
    // The rows are 3 per window over the rounded-up number of windows: 17 frames need two windows
    // of 16 and give 6 rows, 40 need three and give 9.
    EXPECT_EQ(n, rows);
    EXPECT_EQ(width, 16);
    EXPECT_LT(ref::max_abs_diff(got, flat(reference_projector(weights, rows_of(enc.data(), T, 32), 2, 16, 16, 5, 4))),
              1e-3);
    std::free(got);
  }
  testing::internal::CaptureStderr();
  // Three slices where the projector takes two. The width is compared before any frame is read,
  // and both lines below must come out next to each other, in this order.
  EXPECT_EQ(granite_nle_run_projector(c, random_rows(48 * 15, 1).data(), 15, 48, nullptr, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "granite_nle: proj input dim 48 != K*D=32\ngranite_nle: projector pass A failed\n"),
            std::string::npos);
  granite_nle_free(c);
}

// Past a block the encoder runs in blocks of rows (each layer's attention over a block, its
// convolution over the block and the rows its kernel reads around it) and the projector in
// groups of windows: the encoder's output, its heads, the draft and the projector's rows are
// the bytes of one graph over the whole input. At the real widths past 30 s on the types
// checkpoints and the benches have, with rests that stand alone; and on small widths in many
// blocks, without relative tables and with rests that join. The f32 heads run on ggml's
// paths: OpenBLAS, as it is called here, rounds a column by the shape of the whole product.
TEST(GraniteNle, BlocksGiveTheBytesOfOneGraph) {
  const qt::GgufParams real{{"enc_layers", "2"}, {"enc_d", "1024"}, {"enc_heads", "8"}, {"enc_ff", "4096"},
                            {"kernel", "15"},    {"context", "200"}, {"max_pos", "512"}, {"ctc", "348"},
                            {"pool", "4"},       {"self_cond", "1"}, {"indices", "1,1,2,-1"}, {"proj_layers", "2"},
                            {"hidden", "2048"},  {"proj_heads", "32"}, {"proj_ff", "4096"}, {"downsample", "5"},
                            {"layers", "1"},     {"d", "2048"},      {"head_dim", "64"}};
  // Attention blocks of 4 frames and no relative tables, which lets 610 rows be cut into many
  // blocks at little cost.
  const qt::GgufParams small{{"enc_layers", "3"}, {"rel", "0"}, {"context", "4"}, {"indices", "0,2,-1"},
                             {"self_cond", "2"}};
  struct Case {
    const char* name;
    qt::GgufParams params;
    int rows, blocks, windows;  // the input's, the encoder's block, the projector's group
  };
  // Takes the base set by value, so real and small stay as they are for the cases that follow, and
  // pins the seed so that only the weight type varies.
  auto with = [](qt::GgufParams p, const char* type) {
    p["enc_type"] = type;
    p["seed"] = "8";
    return p;
  };
  // A window is 15 frames, so 2700 rows make 180 windows (128 + 52), 3300 make 220 (128 + 92) and
  // 610 make 41. A rest that is too small joins the block before it: 610 rows are 14 blocks of 40
  // and one of 50, and 41 windows are four groups of 8 and one of 9.
  const Case cases[] = {
      {"f16, 54 s: blocks of 1,000 rows and a rest of 700, 128 windows and 52", with(real, "f16"), 2700,
       kGraniteNleBlockRows, kGraniteNleWindows},
      {"q8_0, 66 s: a rest of 300 rows, 92 windows", with(real, "q8_0"), 3300, kGraniteNleBlockRows, kGraniteNleWindows},
      {"no tables, 610 rows in blocks of 40 with 50 last, 41 windows in groups of 8 with 9 last", with(small, "f32"),
       610, 40, 8},
  };
  ggml_cpu_set_f32_blas(false);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path path = write_layout("granite_nle", "blocks", k.params);
    granite_nle_context* c = open(path);
    ASSERT_NE(c, nullptr);
    const int width = static_cast<int>(c->hp.enc_input_dim);
    const std::vector<float> feats = random_rows(static_cast<size_t>(k.rows) * width, 9);
    struct Run {
      std::vector<float> enc, ctc, proj;
      std::vector<int32_t> draft;
    } runs[2];
    for (int blocked = 0; blocked < 2; ++blocked) {
      // Run 0 gets limits far above any input here, so everything falls into one block and one
      // group; run 1 gets the case's sizes. The same context serves both, so the limits are all
      // that differs between them.
      c->encoder_block_rows = blocked ? k.blocks : 1 << 30;
      c->projector_windows = blocked ? k.windows : 1 << 30;
      Run& r = runs[blocked];
      int T = 0, W = 0, n = 0, dim = 0;
      float* enc = granite_nle_encode(c, feats.data(), width, k.rows, &T, &W, &r.draft);
      ASSERT_NE(enc, nullptr);
      r.enc.assign(enc, enc + static_cast<size_t>(T) * W);
      // Copied out because the second run writes its own logits into the same context field.
      r.ctc = c->ctc_logits;
      float* proj = granite_nle_run_projector(c, enc, T, W, &n, &dim);
      std::free(enc);
      ASSERT_NE(proj, nullptr);
      r.proj.assign(proj, proj + static_cast<size_t>(n) * dim);
      std::free(proj);
    }
    auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
      // Sizes first, so that memcmp never reads past the shorter array. Comparing bytes is
      // stricter than comparing floats: it tells 0.0 from -0.0 and allows no tolerance.
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    // Two empty results would count as the same bytes, so the comparison means something only once
    // there is output.
    ASSERT_FALSE(runs[0].enc.empty());
    EXPECT_TRUE(same(runs[1].enc, runs[0].enc));
    EXPECT_TRUE(same(runs[1].ctc, runs[0].ctc));
    EXPECT_EQ(runs[1].draft, runs[0].draft);
    EXPECT_TRUE(same(runs[1].proj, runs[0].proj));
    granite_nle_free(c);
  }
  ggml_cpu_set_f32_blas(true);
}

TEST(GraniteNle, EditingPassMatchesTheReference) {
  // four query heads on two key/value heads, so the grouping is exercised
  const fs::path path =
      write_layout("granite_nle", "editing", {{"d", "32"}, {"heads", "4"}, {"kv_heads", "2"}, {"seed", "8"}});
  Weights w = ref::read_weights(path.string());
  granite_nle_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // the reference decoder reads the shared decoder's names
  Weights lm;
  // Turns llm.blk.0.attn_o.weight into blk.0.attn_output.weight: the first four characters go, and
  // then the 13 of attn_o.weight at the end are replaced. Names that match neither pattern are
  // copied as they are, apart from the embedding table below.
  for (const auto& [name, v] : w) {
    std::string n = name;
    if (n.rfind("llm.blk.", 0) == 0) n = n.substr(4);
    if (n.size() > 13 && n.compare(n.size() - 13, 13, "attn_o.weight") == 0)
      n.replace(n.size() - 13, 13, "attn_output.weight");
    if (n == "llm.token_embd.weight") n = "token_embd.weight";
    lm[n] = v;
  }
  const int d = 32, n_audio = 4, V = static_cast<int>(c->hp.llm_vocab_size);
  // Three tokens give eight slots: end, h, end, i, end, x, end, end. The character codes serve
  // directly as token ids.
  const std::vector<int32_t> slots = granite_nle_slots({'h', 'i', 'x'}, static_cast<int32_t>(c->hp.llm_eos_token_id));
  const int n_text = static_cast<int>(slots.size());
  const std::vector<float> audio = random_rows(static_cast<size_t>(n_audio) * d, 4);
  // Audio rows first and slot embeddings after them, the order in which the editing pass stacks
  // its input. The audio is not divided by the embedding multiplier as a transcription does, so
  // the decoder's scaling of 12 applies to it on both sides.
  Mat embeds = rows_of(audio.data(), n_audio, d);
  const Vec& table = lm.at("token_embd.weight");
  for (int32_t id : slots) embeds.emplace_back(table.begin() + id * d, table.begin() + (id + 1) * d);
  // These constants must agree with what the layout writes for this model. causal = false is the
  // point of the pass: each position attends to later ones as well as earlier ones.
  const ref::DecoderShape shape{.layers = 2,
                                .heads = 4,
                                .kv_heads = 2,
                                .head_dim = 8,
                                .eps = 1e-5,
                                .theta = 10000.0,
                                .attn_scale = 0.0078125,
                                .causal = false,
                                .embed_scale = 12.0,
                                .residual_scale = 0.22};
  Mat x = ref::decoder_layers(lm, embeds, shape);
  ref::rms_norm(x, w.at("llm.norm.weight"), 1e-5);
  // Only the rows after the audio are scored, and against the embedding table itself, so the
  // output matrix is the input table reused.
  const Mat want = ref::linear(Mat(x.begin() + n_audio, x.end()), table);
  float* got = granite_nle_run_editing(c, audio.data(), n_audio, slots.data(), n_text);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(want.size(), static_cast<size_t>(n_text));
  ASSERT_EQ(want[0].size(), static_cast<size_t>(V));
  EXPECT_LT(ref::max_abs_diff(got, flat(want)), 1e-3);
  std::free(got);
  // an id the table has no row for is refused, not read past the table
  const int32_t bad[] = {0, V};
  testing::internal::CaptureStderr();
  // V is the first id past the end. The ids are checked before any embedding is looked up, so the
  // valid 0 in front of it does not start any work.
  EXPECT_EQ(granite_nle_run_editing(c, audio.data(), n_audio, bad, 2), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is outside the vocabulary"), std::string::npos);
  granite_nle_free(c);
}

TEST(GraniteNle, TranscribesTheHandSetModel) {
  const fs::path path = write_layout("granite_nle", "hand_set", {{"draft", "hi"}});
  ASSERT_FALSE(path.empty());
  // The whole transcription must come out the same whether the encoder runs as one graph or step
  // by step.
  for (const char* step : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(step ? "step path" : "graph path");
    const auto env = scoped_env("GRANITE_DISABLE_ENCODER_GRAPH", step);
    sonus_session* s = sonus_session_open(path.c_str(), "granite-nle", 2);
    ASSERT_NE(s, nullptr);
    const std::vector<float> pcm = tone(16000);
    sonus_result* r = sonus_session_transcribe(s, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(sonus_result_n_segments(r), 1);
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
    EXPECT_EQ(sonus_result_segment_t0(r, 0), 0);
    // 16000 samples are one second, so the segment's times are in hundredths of a second.
    EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
    EXPECT_TRUE(r->segments[0].pieces.empty());
    sonus_result_free(r);
    sonus_session_close(s);
  }

  struct Short {
    int samples;
    const char* line;
  };
  // under five encoder frames there is no audio row; under 160 samples no frame at all
  for (const Short& sh :
       {Short{1000, "granite_nle: llm_editing failed\n"}, Short{159, "granite_nle: compute_mel failed\n"}}) {
    // For 1000 samples the encoder does run, but its few frames divided by the downsampling rate
    // round down to 0 audio rows, and the transcription stops with the editing line before the
    // language model is called.
    SCOPED_TRACE(sh.samples);
    sonus_session* s = sonus_session_open(path.c_str(), "granite_nle", 2);
    ASSERT_NE(s, nullptr);
    const std::vector<float> pcm = tone(sh.samples);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sonus_session_transcribe(s, pcm.data(), sh.samples), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(sh.line), std::string::npos);
    sonus_session_close(s);
  }

  // the editing logits on request: one row of the vocabulary per slot
  const fs::path dump = temp_dir() / "edit.f32";
  // Clears a file from an earlier run, so the size checked below can only come from this one.
  fs::remove(dump);
  // The variable is read on each transcription rather than at load. It stays set to the end of the
  // test, so the long input further down writes its logits there too.
  const auto env = scoped_env("GRANITE_NLE_EDIT_DUMP", dump.c_str());
  granite_nle_context* c = open(path);
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(16000);
  char* text = granite_nle_transcribe(c, pcm.data(), 16000);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "hi");
  std::free(text);
  // Eight is the least number of slots, which a draft as short as this one gets. The file is
  // closed before the transcription returns, so its size is final here.
  EXPECT_EQ(fs::file_size(dump), 8u * c->hp.llm_vocab_size * sizeof(float));
  // 20 s give 250 draft windows, scored in groups: the word's run across them is one token
  const std::vector<float> long_pcm = tone(320000);
  text = granite_nle_transcribe(c, long_pcm.data(), 320000);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "hi");
  std::free(text);
  granite_nle_free(c);
}

// Compares the grouped scoring with a decode of all the logits together, using the dump as the
// record of what the groups produced.
TEST(GraniteNle, LongInputEditsAsTheWholeLogitsDecode) {
  // a random model's draft of 20 s fills several groups of slots; the logits written to the
  // dump are every slot's, and decoded at once they give the transcription's text
  const fs::path path = write_layout("granite_nle", "long", {{"seed", "3"}});
  const fs::path dump = temp_dir() / "long-edit.f32";
  fs::remove(dump);
  const auto env = scoped_env("GRANITE_NLE_EDIT_DUMP", dump.c_str());
  granite_nle_context* c = open(path);
  ASSERT_NE(c, nullptr);
  // white noise: a tone's even frames would draft a few long runs
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> pcm(320000);
  for (float& v : pcm) v = noise(gen);
  char* text = granite_nle_transcribe(c, pcm.data(), 320000);
  ASSERT_NE(text, nullptr);
  const int V = static_cast<int>(c->hp.llm_vocab_size);
  // The number of slots is not returned by the transcription, so it is worked out from the file:
  // one row of V floats per slot.
  const size_t slots = fs::file_size(dump) / (static_cast<size_t>(V) * sizeof(float));
  // Makes sure that the slots really spread over more than one group; with a short draft the
  // comparison below would hold without testing a cut.
  EXPECT_GT(slots, 2u * kGraniteNleScoreGroup);
  std::vector<float> logits(slots * static_cast<size_t>(V));
  FILE* f = std::fopen(dump.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(logits.data(), sizeof(float), logits.size(), f), logits.size());
  std::fclose(f);
  // Uses the end token as blank and no offset, the same rule the transcription's stream follows,
  // but over one array with no cuts.
  const std::vector<int32_t> ids =
      granite_nle_decode_edit(logits.data(), static_cast<int>(slots), V, static_cast<int32_t>(c->hp.llm_eos_token_id));
  std::string want;
  // An edit that drops every slot leaves want empty, and the transcription likewise returns an
  // empty string instead of null.
  if (!ids.empty()) core_bpe_join_tokens(want, c->vocab.tokens, ids.data(), static_cast<int>(ids.size()));
  EXPECT_EQ(text, want);
  std::free(text);
  granite_nle_free(c);
}

TEST(GraniteNle, DescribesTheModel) {
  const fs::path path = write_layout("granite_nle", "describe", {});
  // The third name by which the session interface finds this family; the other tests use the
  // hyphenated and underscored forms.
  sonus_session* s = sonus_session_open(path.c_str(), "granite-4.1-nar", 2);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->ops->describe, nullptr);
  char* text = s->ops->describe(s->ctx);
  ASSERT_NE(text, nullptr);
  // Copied into a string so that the allocated text can be freed at once, before the checks.
  const std::string json = text;
  std::free(text);
  // Looks for fragments rather than comparing the whole text, so the order of the fields and any
  // further ones are left open. The layer list is the normalised one.
  for (const char* part : {"\"family\":\"granite_nle\"", "\"encoder_layers\":[1,2]", "\"ctc_vocab\":6",
                           "\"relative_tables\":2", "\"bpe\":true", "\"projector\":true", "\"llm\":true"})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  sonus_session_close(s);
}

}  // namespace
