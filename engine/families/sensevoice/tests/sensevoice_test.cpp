// sensevoice on small synthetic models: what the load refuses, the logits against the
// double-precision reference (f32 and converted query tables, flash attention on and
// off), the greedy CTC text rules, and hand-set models through the session interface.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/sensevoice/sensevoice_impl.h"
#include "engine/sonus.h"
#include "testing/reference_sanm.h"
#include "testing/sanm_model.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;

// Each test writes a small GGUF model, opens it on the CPU and checks log lines, logits, text or
// the size of the position table. The expected numbers rest on the shape of that model: 56 values
// per input row, 16 query rows and 16 logits per position. Single steps are tested on the context
// directly, whole transcriptions mostly through the session interface. The attribute keeps this
// otherwise unread pointer in the object file, and with it the reference to qt::sensevoice_model.
[[gnu::used]] auto* const keep_layout = &qt::sensevoice_model;

// Verbosity stays at its default of 1, which the "loaded" line expected by the load test depends
// on.
sensevoice_context* open(const fs::path& path) {
  sensevoice_context_params p;
  sensevoice_context_default_params(&p);
  p.n_threads = 2;
  p.use_gpu = false;
  return sensevoice_init_from_file(path.c_str(), p);
}

// Uses EXPECT because ASSERT can only be used in functions returning void; a failed write shows up
// again when the empty path is opened.
fs::path write_model(const std::string& name, const qt::GgufParams& params, const ModelEdit& edit = {}) {
  const fs::path path = write_edited("sensevoice", name, params, edit);
  EXPECT_FALSE(path.empty());
  return path;
}

TEST(SenseVoice, LoadRefusesWhatTheGraphCannotRun) {
  struct Case {
    const char* name;
    // An empty function leaves the model as written.
    std::function<void(qt::GgufModel&)> edit;
    bool loads;
    // Text that must occur somewhere in stderr, so a case can pin down the reason and not only the
    // refusal.
    std::string line;
  };
  // Follows the specific line of every refused load.
  const std::string refused = "sensevoice: failed to load '";
  // Each edit spoils one thing, mostly by the smallest step: 15 for a norm of width 16, 47 for the
  // 3 * 16 = 48 outputs of the fused projection, and row 16 where the last is 15.
  const Case cases[] = {
      {"the complete model", {}, true, "sensevoice: loaded "},
      {"without the CTC weight", drop_tensor("sensevoice.ctc.w"), false,
       "sensevoice: required tensor 'sensevoice.ctc.w' not found in GGUF"},
      {"an even kernel", set_key("sensevoice.sanm_kernel", 4), false, "sensevoice: sanm_kernel must be odd"},
      {"a norm of another width", reshape_tensor("sensevoice.enc.blk.1.norm2.w", {15}), false,
       "sensevoice.enc.blk.1.norm2.w"},
      {"a fused projection of another width", reshape_tensor("sensevoice.enc.blk.0.attn.qkv.w", {56, 47}), false,
       "sensevoice.enc.blk.0.attn.qkv.w"},
      {"an FSMN kernel of another length", reshape_tensor("sensevoice.enc.blk.2.attn.fsmn.w", {5, 16}), false,
       "sensevoice.enc.blk.2.attn.fsmn.w"},
      {"a query row outside the table", set_key("sensevoice.textnorm_woitn", 16), false,
       "query row 16 lies outside the 16 rows"},
      {"more blocks than the file could hold", set_key("sensevoice.n_blocks_tp", 100000), false,
       "sensevoice: block counts do not fit the file"},
      {"heads that do not divide the width", set_key("sensevoice.n_heads", 3), false, "multiple of n_heads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_model("load", {}, c.edit);
    // Only the load is captured; its log is printed with any expectation that fails.
    testing::internal::CaptureStderr();
    sensevoice_context* ctx = open(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx != nullptr, c.loads) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    if (!c.loads) {
      EXPECT_NE(err.find(refused), std::string::npos) << err;
    }
    // ctx is null for the refused cases, which sensevoice_free accepts.
    sensevoice_free(ctx);
  }
  EXPECT_EQ(open(temp_dir() / "absent.gguf"), nullptr);
  sensevoice_free(nullptr);
}

// The reference logits of a call: the query rows and features, scaled, positions added,
// both stages and the head.
ref::Mat reference_logits(const fs::path& path, const sensevoice_context* c, const std::vector<float>& feats, int T,
                          const std::vector<uint32_t>& queries) {
  // The weights are read from the file again, so the reference does not depend on how the engine
  // loaded or converted them.
  const ref::Weights w = ref::read_weights(path.string());
  const int d_in = c->hp.d_in;
  const ref::Vec& table = w.at("sensevoice.query_embed.w");
  ref::Mat x0;
  // Queries first, then features: the same order in which sensevoice_logits joins its two inputs.
  for (uint32_t id : queries) x0.emplace_back(table.begin() + id * d_in, table.begin() + (id + 1) * d_in);
  for (int t = 0; t < T; ++t) x0.emplace_back(feats.begin() + t * d_in, feats.begin() + (t + 1) * d_in);
  // Positions count from the first query, so the table has T + 4 rows.
  const ref::Mat pe = ref::sanm_positions(d_in, static_cast<int>(x0.size()));
  const ref::Mat enc = ref::sanm_scaled_stack(w, "sensevoice.enc.", x0, pe, 16, 2, 3, 2, 1);
  return ref::linear(enc, w.at("sensevoice.ctc.w"), &w.at("sensevoice.ctc.b"));
}

TEST(SenseVoice, LogitsMatchTheReference) {
  const std::vector<float> pcm = noisy_tone(8000);
  // a query table of another type is converted, not left at zero
  for (const char* qtype : {"f32", "bf16"}) {
    SCOPED_TRACE(qtype);
    const fs::path path = write_model(std::string("ref_") + qtype, {{"query_type", qtype}});
    sensevoice_context* c = open(path);
    ASSERT_NE(c, nullptr);
    int T = 0, D = 0;
    const std::vector<float> feats = sanm_compute_features(c->hp.front, pcm.data(), 8000, &T, &D);
    // (8000 - 400) / 160 + 1 gives the 48 frames, and one row for every 6 of them gives 8.
    ASSERT_EQ(T, 8);  // 48 filter-bank frames
    ASSERT_EQ(D, 56);
    const std::vector<uint32_t> queries = sensevoice_query_ids(c, "en", true);
    // Row 4 for "en", 1 for the event, 2 for the emotion and 14 for normalised text.
    EXPECT_EQ(queries, (std::vector<uint32_t>{4, 1, 2, 14}));
    const ref::Mat want = reference_logits(path, c, feats, T, queries);
    int positions = 0;
    const std::vector<float> flash = sensevoice_logits(c, pcm.data(), 8000, "en", true, &positions);
    ASSERT_EQ(positions, T + 4);
    ASSERT_EQ(flash.size(), want.size() * 16);
    // No reload is needed, as the flag is read while each call builds its graph.
    c->flash_attn = false;
    const std::vector<float> soft = sensevoice_logits(c, pcm.data(), 8000, "en", true, &positions);
    for (size_t i = 0; i < flash.size(); ++i) {
      // Logits lie position by position, 16 values each: i = 35 is position 2, id 3.
      const double v = want[i / 16][i % 16];
      // The tolerance is absolute up to a magnitude of 1 and relative above it: a reference value
      // of 20 allows 0.02. The two attention paths are held ten times closer to each other.
      EXPECT_NEAR(flash[i], v, 1e-3 * std::max(1.0, std::abs(v))) << i;
      EXPECT_NEAR(flash[i], soft[i], 1e-4 * std::max(1.0, std::abs(v))) << i;
    }
    sensevoice_free(c);
  }
}

TEST(SenseVoice, QueryRowsAndTextRules) {
  const fs::path path = write_model("rules", {});
  sensevoice_context* c = open(path);
  ASSERT_NE(c, nullptr);
  struct Lang {
    const char* code;
    uint32_t row;
  };
  // Only the exact lower-case codes have rows of their own; null, the empty string, "auto",
  // another case and unknown codes all share row 0.
  for (const Lang& l : {Lang{nullptr, 0},
                        {"", 0},
                        {"auto", 0},
                        {"ZH", 0},
                        {"fr", 0},
                        {"zh", 3},
                        {"en", 4},
                        {"yue", 7},
                        {"ja", 11},
                        {"ko", 12},
                        {"nospeech", 13}})
    EXPECT_EQ(sensevoice_language_row(c, l.code), l.row) << (l.code ? l.code : "null");
  EXPECT_EQ(sensevoice_query_ids(c, nullptr, false)[3], 15u);

  // Five pieces for 16 logits, so ids 5 to 15 have none. The last literal is split because "b" is
  // a hex digit and would otherwise be read as part of the escape before it.
  c->vocab = {"<blank>", "\xE2\x96\x81hi", "x", "\xE2\x96\x81",
              "a\xE2\x96\x81\xE2\x96\x81"
              "b"};
  struct Case {
    const char* name;
    // The id that wins at each position; 0 is the blank.
    std::vector<int> best;
    std::string text;
  };
  // In {2, 2, 0, 2} the first two positions collapse into one "x", the blank ends that run, and
  // the last 2 starts another.
  const Case cases[] = {
      {"a blank splits a repeat", {2, 2, 0, 2}, "xx"},
      {"a run collapses", {2, 2, 2}, "x"},
      {"a leading mark is removed", {1, 2}, "hix"},
      {"two marks inside give two spaces", {4}, "a  b"},
      {"trailing spaces stay", {2, 3}, "x "},
      {"spaces only", {3}, ""},
      {"ids without a piece", {7, 2}, "x"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<float> logits(k.best.size() * 16, 0.0f);
    // One value above a row of zeros makes the greedy choice certain.
    for (size_t t = 0; t < k.best.size(); ++t) logits[t * 16 + static_cast<size_t>(k.best[t])] = 3.0f;
    EXPECT_EQ(sensevoice_text(c, logits.data(), static_cast<int>(k.best.size())), k.text);
  }
  sensevoice_free(c);
}

// Failures come back as marker texts, so the caller's comparison shows how far the call got.
std::string session_text(const fs::path& path, const std::vector<float>& pcm, const char* language) {
  sonus_session* s = sonus::open_session(path.c_str(), "sensevoice", 2, 0);
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return "<no session>";
  sonus_result* r = sonus_session_transcribe_ex(s, pcm.data(), static_cast<int>(pcm.size()), language);
  std::string text = "<no result>";
  if (r != nullptr && r->segments.size() == 1) {
    text = r->segments[0].text;
    // Times are in hundredths of a second at 16000 samples per second: 16000 samples end at 100,
    // and 400 at 2 after truncation.
    EXPECT_EQ(r->segments[0].t1, static_cast<int64_t>(pcm.size()) * 100 / 16000);
    EXPECT_TRUE(r->segments[0].tokens.empty());
  }
  sonus_result_free(r);
  sonus_session_close(s);
  return text;
}

TEST(SenseVoice, HandSetModelThroughTheSession) {
  // the head picks "▁hello" at every position
  const fs::path path = write_model("hand", {{"pick", "12"}});
  const std::vector<float> pcm = tone(16000);
  // The same id at all positions is one run, hence a single "hello"; the space made from its mark
  // is removed.
  EXPECT_EQ(session_text(path, pcm, nullptr), "hello");
  EXPECT_EQ(session_text(path, pcm, "ZH"), "hello");
  // 400 samples are just enough for one frame; the 399 used below give none.
  EXPECT_EQ(session_text(path, tone(400), nullptr), "hello");
  {
    // Set before the session opens, since the variable is read at load, and restored at the end of
    // the block.
    auto env = scoped_env("SENSEVOICE_NO_FA", "1");
    EXPECT_EQ(session_text(path, pcm, "zh"), "hello");
  }
  // too little audio is the empty text, not a failure
  sensevoice_context* c = open(path);
  ASSERT_NE(c, nullptr);
  const std::vector<float> short_pcm = tone(399);
  char* text = sensevoice_transcribe(c, short_pcm.data(), 399, nullptr, true);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  std::free(text);
  // Bad arguments give null, unlike audio that is merely too short.
  EXPECT_EQ(sensevoice_transcribe(c, nullptr, 399, nullptr, true), nullptr);
  EXPECT_EQ(sensevoice_transcribe(c, short_pcm.data(), 0, nullptr, true), nullptr);
  sensevoice_free(c);
  // Without a token list the model still loads, but no id has a piece.
  EXPECT_EQ(session_text(write_model("hand_no_tokens", {{"pick", "12"}, {"tokens", "0"}}), pcm, nullptr), "");
}

TEST(SenseVoice, PositionTableGrowsForLongInput) {
  const fs::path path = write_model("long", {{"pick", "12"}});
  sensevoice_context* c = open(path);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pe_rows, 8192);
  struct Case {
    int lfr_rows;
    int table_rows;
  };
  // 8188 rows and their four queries fill the table as loaded; 8196 need 8456
  for (const Case& k : {Case{8188, 8192}, Case{8196, 8456}}) {
    // The fewest frames that give this many rows, one row starting every 6 frames: 8188 rows take
    // 8187 * 6 + 1 = 49123 frames, which are 7859920 samples.
    const int frames = (k.lfr_rows - 1) * 6 + 1;
    const std::vector<float> pcm = tone(400 + (frames - 1) * 160);
    int positions = 0;
    const std::vector<float> logits =
        sensevoice_logits(c, pcm.data(), static_cast<int>(pcm.size()), nullptr, true, &positions);
    EXPECT_EQ(positions, k.lfr_rows + 4);
    // Both cases use the same context and their order matters: once the table has grown it is not
    // made smaller again.
    EXPECT_EQ(c->pe_rows, k.table_rows);
  }
  sensevoice_free(c);
}

}  // namespace
