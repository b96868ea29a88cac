// kyutai-stt on small synthetic models: the load's checks and refusals, the resampler, the
// codec up to both input projections and a run of language-model steps against the
// double-precision reference, the codes against a brute-force search, and whole
// transcriptions of the hand-set model through the session interface.

#include "engine/families/kyutai_stt/kyutai_stt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/kyutai_stt/kyutai_stt_impl.h"
#include "testing/kyutai_stt_model.h"
#include "testing/reference_kyutai.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;

std::string capture_end() { return testing::internal::GetCapturedStderr(); }

fs::path write_model(const std::string& name, const qt::GgufParams& params, const std::vector<std::string>& drop = {}) {
  return write_layout("kyutai_stt", name, params, drop);
}

kyutai_stt_context* open(const fs::path& path, int verbosity = 0) {
  kyutai_stt_context_params p = kyutai_stt_context_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  p.use_gpu = false;
  return kyutai_stt_init_from_file(path.c_str(), &p);
}

std::vector<float> tone24(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.5f * std::sin(2.0f * 3.14159265f * 300.0f * i / 24000.0f);
  return pcm;
}

TEST(KyutaiStt, LoadChecksAndRefusals) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    std::vector<std::string> drop;
    bool loads;
    std::string line;
  };
  const Case cases[] = {
      {"a missing language-model weight",
       {},
       {"lm.transformer.layers.1.gating_out_w"},
       false,
       "kyutai_stt: required tensor 'lm.transformer.layers.1.gating_out_w' not found in GGUF\n"},
      {"a missing audio table", {}, {"lm.emb.1.weight"}, false, "required tensor 'lm.emb.1.weight' not found"},
      {"a missing convolution",
       {},
       {"mimi.encoder.model.7.blk3.weight"},
       false,
       "required tensor 'mimi.encoder.model.7.blk3.weight' not found"},
      {"a missing codebook",
       {},
       {"mimi.quantizer.rvq_rest.vq.layers.0._codebook.embedding"},
       false,
       "required tensor 'mimi.quantizer.rvq_rest.vq.layers.0._codebook.embedding' not found"},
      {"more streams than stages",
       {{"n_q", "3"}},
       {},
       false,
       "kyutai_stt: n_q=3 exceeds the codec's 2 quantiser stages\n"},
      {"quantised codebooks", {{"book_type", "q8_0"}, {"cdim", "32"}}, {}, false, "has type q8_0"},
      {"optional norm biases and convolution biases",
       {},
       {"mimi.enc_tfm.layers.0.norm1.bias", "mimi.downsample.conv3.bias"},
       true,
       "kyutai_stt: loaded 1 mimi layers + 2 LM layers, vocab 32, n_q=2\n"},
      {"no layer scales", {{"ls", "0"}}, {}, true, "kyutai_stt: tensor 'mimi.enc_tfm.layers.0.ls2' not found\n"},
      {"f16 codebooks", {{"book_type", "f16"}}, {}, true, "dim=16, heads=2, head_dim=8, ffn_hidden=256\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_model("load", c.params, c.drop);
    ASSERT_FALSE(path.empty());
    testing::internal::CaptureStderr();
    kyutai_stt_context* ctx = open(path, 1);
    const std::string err = capture_end();
    EXPECT_EQ(ctx != nullptr, c.loads);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    kyutai_stt_free(ctx);
  }

  // a kernel below its stride is refused
  auto model = qt::kyutai_stt_model({});
  ASSERT_TRUE(model.ok());
  for (auto& t : model->tensors)
    if (t.name == "mimi.encoder.model.9.conv2.weight") t.shape[0] = 5;
  const fs::path short_kernel = temp_dir() / "short_kernel.gguf";
  ASSERT_TRUE(qt::write_gguf(short_kernel.string(), *model));
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(short_kernel), nullptr);
  EXPECT_NE(capture_end().find("kernel 5 outside [6, 64]"), std::string::npos);

  kyutai_stt_context* c = open(write_model("settings", {}));
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->rt.main, c->rt.cpu);  // two CPU backends without an accelerator
  for (const auto& [set, want] : {std::pair{3, 3}, std::pair{0, 1}, std::pair{-3, 1}}) {
    kyutai_stt_set_beam_size(c, set);
    EXPECT_EQ(c->params.beam_size, want) << set;
  }
  kyutai_stt_set_beam_size(nullptr, 2);
  EXPECT_STREQ(kyutai_stt_token_text(c, 3), "<pad>");
  EXPECT_STREQ(kyutai_stt_token_text(c, 30), "\xE2\x96\x81");
  EXPECT_STREQ(kyutai_stt_token_text(c, 32), "");  // the initial token's entry: the file has 32 texts
  EXPECT_EQ(kyutai_stt_token_text(c, 33), nullptr);
  EXPECT_EQ(kyutai_stt_token_text(c, -1), nullptr);
  EXPECT_EQ(kyutai_stt_token_text(nullptr, 1), nullptr);
  kyutai_stt_free(c);
}

TEST(KyutaiStt, ResamplerMatchesTheReference) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{0.2f, 0.6f}, {0.2f, 0.4f, 0.6f}},  // the middle one their mean
      {{0.7f}, {0.7f}},                    // one sample stays itself
      {{}, {}},
  };
  for (const Case& k : cases) {
    std::vector<float> out;
    kyutai_stt_resample(k.in.data(), static_cast<int32_t>(k.in.size()), out);
    ASSERT_EQ(out.size(), k.out.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], k.out[i], 1e-7) << i;
  }
  const std::vector<float> pcm = ref::random_rows(16001, 3);
  std::vector<float> out;
  kyutai_stt_resample(pcm.data(), 16001, out);
  const ref::Vec want = ref::kyutai_resample(pcm);
  ASSERT_EQ(out.size(), 24001u);
  EXPECT_LT(ref::max_abs_diff(out.data(), want), 1e-6);
  EXPECT_EQ(out.front(), pcm.front());
  EXPECT_EQ(out.back(), pcm.back());
}

TEST(KyutaiStt, CodecMatchesTheReferenceAndPicksTheNearestCodes) {
  for (const char* book_type : {"f32", "f16"}) {
    SCOPED_TRACE(book_type);
    const fs::path path =
        write_model("codec", {{"mimi_layers", "2"}, {"seed", "5"}, {"card", "32"}, {"book_type", book_type}});
    const auto weights = ref::read_weights(path.string());
    kyutai_stt_context* c = open(path);
    ASSERT_NE(c, nullptr);
    const std::vector<float> pcm = tone24(24000);  // 1 s
    std::vector<float> first, rest;
    int32_t T = 0;
    ASSERT_TRUE(kyutai_stt_mimi_project(c, pcm.data(), 24000, first, rest, &T));
    EXPECT_EQ(T, 12);
    const ref::KyutaiProjections want = ref::kyutai_codec(weights, pcm, {2, 2, 8});
    // the engine keeps time fastest; the reference has frame rows
    EXPECT_LT(ref::rel_diff(first, ref::transpose(want.first)), 1e-3);
    EXPECT_LT(ref::rel_diff(rest, ref::transpose(want.rest)), 1e-3);

    // each stage's code minimises the distance to what is left, over every code
    std::vector<std::vector<int32_t>> codes;
    ASSERT_TRUE(kyutai_stt_mimi_encode(c, pcm.data(), 24000, codes, &T));
    ASSERT_EQ(codes.size(), 2u);
    for (size_t s = 0; s < 2; ++s) {
      const std::vector<float>& proj = s == 0 ? first : rest;
      const std::vector<float>& book = c->codec.books[s].codes;
      ASSERT_EQ(codes[s].size(), 12u);
      for (int t = 0; t < T; ++t) {
        double best = std::numeric_limits<double>::infinity();
        int pick = -1;
        for (int code = 0; code < 32; ++code) {
          double dist = 0;
          for (int i = 0; i < 8; ++i) {
            const double diff = proj[static_cast<size_t>(i) * T + t] - book[static_cast<size_t>(code) * 8 + i];
            dist += diff * diff;
          }
          if (dist < best) {
            best = dist;
            pick = code;
          }
        }
        EXPECT_EQ(codes[s][static_cast<size_t>(t)], pick) << "stage " << s << " frame " << t;
      }
    }
    // audio shorter than a frame still gives one
    ASSERT_TRUE(kyutai_stt_mimi_encode(c, pcm.data(), 100, codes, &T));
    EXPECT_EQ(T, 1);
    EXPECT_EQ(codes[0].size(), 1u);
    kyutai_stt_free(c);
  }
  EXPECT_EQ(kyutai_stt_codec_frames(24000), 12);
  EXPECT_EQ(kyutai_stt_codec_frames(1), 1);
}

// The codec's convolutions run in pieces of the input: the projections are those of one run,
// with pieces shorter than their context, pieces not a whole number of frames long, and a
// tail shorter than a frame.
TEST(KyutaiStt, CodecInPiecesGivesTheFramesOfOneRun) {
  const fs::path path = write_model("pieces", {{"mimi_layers", "2"}, {"seed", "6"}, {"card", "32"}});
  kyutai_stt_context* c = open(path);
  ASSERT_NE(c, nullptr);
  struct Case {
    int32_t n;
    int64_t chunk;
  };
  for (const Case& k : {Case{24000, 960}, Case{24000, 5000}, Case{24500, 2000}, Case{3000, 960}}) {
    SCOPED_TRACE(testing::Message() << k.n << " " << k.chunk);
    const std::vector<float> pcm = tone24(k.n);
    std::vector<float> first, rest, first_p, rest_p;
    int32_t T = 0, Tp = 0;
    c->codec_chunk = int64_t{1} << 40;
    ASSERT_TRUE(kyutai_stt_mimi_project(c, pcm.data(), k.n, first, rest, &T));
    c->codec_chunk = k.chunk;
    ASSERT_TRUE(kyutai_stt_mimi_project(c, pcm.data(), k.n, first_p, rest_p, &Tp));
    ASSERT_EQ(Tp, T);
    EXPECT_EQ(T, kyutai_stt_codec_frames(k.n));
    for (const auto& [got, want] : {std::pair{&first_p, &first}, std::pair{&rest_p, &rest}}) {
      ASSERT_EQ(got->size(), want->size());
      double scale = 1e-12, diff = 0;
      for (size_t i = 0; i < want->size(); ++i) {
        scale = std::max(scale, std::abs(double{(*want)[i]}));
        diff = std::max(diff, std::abs(double{(*got)[i]} - (*want)[i]));
      }
      EXPECT_LT(diff / scale, 1e-6);
    }
  }
  kyutai_stt_free(c);
}

// The codec transformer and the final halving in blocks of frames against one run over
// every frame (a block past the input): the projections' very bytes, inside one block, over
// two whole blocks, and past thirty seconds at the codec's real widths with q8_0 and f16
// weights, whose 1,350 frames (675 halved) end in a block taking the rest.
TEST(KyutaiStt, CodecTransformerInBlocksGivesTheBytesOfOneRun) {
  struct Case {
    const char* name;
    qt::GgufParams params;
    int32_t n;
  };
  const qt::GgufParams small = {{"mimi_layers", "2"}, {"seed", "8"}, {"card", "32"}};
  auto real = [](const char* type) {
    return qt::GgufParams{{"filters", "64"},   {"mimi_d", "512"}, {"mimi_heads", "8"}, {"mimi_layers", "2"},
                          {"mimi_ff", "2048"}, {"cdim", "256"},   {"card", "32"},      {"d", "64"},
                          {"heads", "2"},      {"layers", "1"},   {"hidden", "128"},   {"text_card", "32"},
                          {"type", type}};
  };
  const Case cases[] = {
      {"inside one block", small, 200 * 960},
      {"two whole blocks", small, 512 * 960},
      {"real widths, q8_0", real("q8_0"), 54 * 24000},
      {"real widths, f16", real("f16"), 54 * 24000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kyutai_stt_context* c = open(write_model("blocks", k.params));
    ASSERT_NE(c, nullptr);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    std::vector<float> pcm = tone24(k.n);
    for (float& v : pcm) v += u(rng);
    std::vector<float> first[2], rest[2];
    for (int whole = 0; whole < 2; ++whole) {
      c->mimi_block = whole ? int64_t{1} << 40 : 256;
      int32_t T = 0;
      ASSERT_TRUE(kyutai_stt_mimi_project(c, pcm.data(), k.n, first[whole], rest[whole], &T));
      EXPECT_EQ(T, kyutai_stt_codec_frames(k.n));
    }
    for (const auto* pair : {first, rest}) {
      ASSERT_FALSE(pair[0].empty());
      ASSERT_EQ(pair[0].size(), pair[1].size());
      EXPECT_EQ(std::memcmp(pair[0].data(), pair[1].data(), pair[0].size() * sizeof(float)), 0);
    }
    kyutai_stt_free(c);
  }
}

TEST(KyutaiStt, LanguageModelStepsMatchTheReference) {
  const fs::path path =
      write_model("lm", {{"d", "32"}, {"heads", "4"}, {"layers", "2"}, {"hidden", "48"}, {"seed", "4"}});
  const auto weights = ref::read_weights(path.string());
  const auto kv = scoped_env("SONUS_KV_QUANT", "f32");
  kyutai_stt_context* c = open(path);
  ASSERT_NE(c, nullptr);
  constexpr int kFrames = 6;
  std::mt19937 rng(3);
  std::vector<std::vector<int32_t>> codes(2, std::vector<int32_t>(kFrames));
  for (auto& list : codes)
    for (int32_t& v : list) v = static_cast<int32_t>(rng() % 16);
  const std::vector<int32_t> text = {32, 5, 3, 30, 11, 0};  // the first is the initial token
  std::vector<std::vector<int32_t>> audio;
  for (int t = 0; t < kFrames; ++t)
    audio.push_back(t == 0 ? std::vector<int32_t>{16, 16} : std::vector<int32_t>{codes[0][t], codes[1][t]});
  const ref::Mat want = ref::kyutai_lm_logits(weights, {2, 4, 8, 32, 2, 10000.0}, text, audio);
  ASSERT_TRUE(kyutai_stt_kv_init(c, kFrames));
  std::vector<float> logits;
  for (int t = 0; t < kFrames; ++t) {
    ASSERT_TRUE(kyutai_stt_lm_step(c, text[t], codes, t, t, logits)) << t;
    ASSERT_EQ(logits.size(), 32u);
    EXPECT_LT(ref::rel_diff(logits, {want[t]}), 1e-3) << t;
  }
  // the cache holds six positions; a frame past the codes and a token past the table fail
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kyutai_stt_lm_step(c, 3, codes, 1, kFrames, logits));
  EXPECT_EQ(capture_end(), "kyutai_stt: kv overflow (n_past=6 + n_tokens=1 > max_ctx=6)\n");
  EXPECT_FALSE(kyutai_stt_lm_step(c, 3, codes, kFrames, 1, logits));
  EXPECT_FALSE(kyutai_stt_lm_step(c, 33, codes, 1, 1, logits));
  kyutai_stt_free(c);
}

TEST(KyutaiStt, TranscriptsOfTheHandSetModel) {
  struct Case {
    const char* chain;
    const char* text;  // null: no result
    std::vector<int32_t> ids, frames;
  };
  const Case cases[] = {
      {"hi", "hi", {11, 12}, {0, 1}},
      {" hi", " hi", {30, 11, 12}, {0, 1, 2}},  // not trimmed: a leading "▁" is a space
      {"", "", {}, {}},                         // padding only: heard nothing
  };
  const auto pcm = tone(16000);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.chain);
    kyutai_stt_context* c = open(write_model("chain", {{"chain", k.chain}}));
    ASSERT_NE(c, nullptr);
    for (int beam : {1, 2}) {
      kyutai_stt_set_beam_size(c, beam);
      std::vector<int32_t> ids, frames;
      std::vector<float> probs;
      char* text = kyutai_stt_transcribe_ex(c, pcm.data(), 16000, &ids, &probs, &frames);
      EXPECT_EQ(text == nullptr, k.text == nullptr);
      if (text) {
        EXPECT_STREQ(text, k.text);
      }
      std::free(text);
      EXPECT_EQ(ids, k.ids);
      EXPECT_EQ(frames, k.frames);
      for (float p : probs) EXPECT_GT(p, 0.9f);
      // 12 frames of the second and the 6 of its half-second delay; the beam's two branches
      // both run to the last frame after the first step
      EXPECT_EQ(c->last_steps, beam == 1 ? 18 : 1 + 17 * 2);
      EXPECT_EQ(c->kv.buffer, nullptr);  // the cache lives for one transcription
    }
    kyutai_stt_free(c);
  }
  EXPECT_EQ(kyutai_stt_transcribe(nullptr, pcm.data(), 16000), nullptr);
}

TEST(KyutaiStt, HandSetModelTranscribesThroughTheSession) {
  const fs::path path = write_model("session", {{"chain", "hi"}});
  const auto pcm = tone(16000);
  for (int beam : {1, 2}) {
    SCOPED_TRACE(beam);
    sonus_session* s = sonus_session_open(path.c_str(), "kyutai", 2);
    ASSERT_NE(s, nullptr);
    s->beam_size = beam;
    sonus_result* r = sonus_session_transcribe(s, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    // the family's own setter, on its own context
    EXPECT_EQ(static_cast<kyutai_stt_context*>(s->ctx)->params.beam_size, beam);
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
    EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
    const auto& pieces = r->segments[0].pieces;
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].text, "h");
    EXPECT_EQ(pieces[1].text, "i");
    for (const auto& t : pieces) EXPECT_GT(t.p, 0.9f);
    sonus_result_free(r);
    sonus_session_close(s);
  }
  // padding only: one empty segment, as every family answers silence
  sonus_session* s = sonus_session_open(write_model("session_pad", {{"chain", ""}}).c_str(), "moshi-stt", 2);
  ASSERT_NE(s, nullptr);
  sonus_result* pad = sonus_session_transcribe(s, pcm.data(), 16000);
  ASSERT_NE(pad, nullptr);
  EXPECT_STREQ(sonus_result_segment_text(pad, 0), "");
  sonus_result_free(pad);
  sonus_session_close(s);
  // a model reading more streams than the codec makes does not open
  testing::internal::CaptureStderr();
  EXPECT_EQ(sonus_session_open(write_model("session_nq", {{"n_q", "3"}}).c_str(), "kyutai-stt", 2), nullptr);
  EXPECT_NE(capture_end().find("n_q=3 exceeds"), std::string::npos);
}

}  // namespace
