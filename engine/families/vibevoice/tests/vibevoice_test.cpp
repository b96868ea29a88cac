// vibevoice on small synthetic models: the key table and lists as a downloaded file may
// hold them, the backends and the offload choice, the encoders, connectors and language
// model against the double-precision reference, and whole runs of the hand-set model
// through the session interface.

#include "engine/families/vibevoice/vibevoice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/vibevoice/vibevoice_impl.h"
#include "testing/reference_vibevoice.h"
#include "testing/vibevoice_model.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;

std::string capture_end() { return testing::internal::GetCapturedStderr(); }

// Builds the model, lets change alter it in memory and writes it to the temporary directory. A
// failed build or write gives an empty path, which callers notice by checking the path or the
// context opened from it. The same name gives the same path again, so each test frees its context
// before it writes another model there.
fs::path write_with(const std::string& name, const qt::GgufParams& params,
                    const std::function<void(qt::GgufModel&)>& change = {}) {
  auto model = qt::vibevoice_model(params);
  if (!model) return {};
  if (change) change(*model);
  const fs::path path = temp_dir() / (name + ".gguf");
  return qt::write_gguf(path.string(), *model) ? path : fs::path();
}

// Opens with 2 threads and, unless told otherwise, without progress lines, so that what a test
// captures is mostly refusals. The context may be null, and the caller frees it.
vibevoice_context* open(const fs::path& path, int verbosity = 0, int max_new_tokens = 512) {
  vibevoice_context_params p = vibevoice_context_default_params();
  p.verbosity = verbosity;
  p.n_threads = 2;
  p.max_new_tokens = max_new_tokens;
  return vibevoice_init_from_file(path.c_str(), p);
}

// The generator is seeded explicitly, so the same length and seed give the same samples in every
// run of the program. Values lie from -0.5 up to 0.5.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> out(n);
  for (float& v : out) v = u(rng);
  return out;
}

// The largest difference relative to the largest magnitude of the reference.
double relative_diff(const std::vector<float>& got, const Vec& want) {
  // The floor keeps the division defined when the reference is all zeros. With a largest reference
  // value of 200, a difference of 0.1 gives 0.0005 and passes a limit of 1e-3. The comparison gets
  // only a pointer to the engine's values, so their count must match the reference's before this
  // is called.
  double scale = 1e-12;
  for (double w : want) scale = std::max(scale, std::abs(w));
  return ref::max_abs_diff(got.data(), want) / scale;
}

// Opening is lenient and running is strict: absent keys, keys of an unusable type and missing
// tensors still give a context, and the run is what refuses.
TEST(VibeVoice, KeysListsAndDefaults) {
  // no "vibevoice." key at all and a few small tensors: the table's defaults
  qt::GgufModel bare;
  // Two tensors are all this file holds, enough to open it but not to run it.
  bare.tensors.push_back({"lm.norm.weight", GGML_TYPE_F32, {4}, {}, 1.0f});
  bare.tensors.push_back({"at_enc.norm.weight", GGML_TYPE_F32, {4}, {}, 1.0f});
  const fs::path bare_path = temp_dir() / "bare.gguf";
  ASSERT_TRUE(qt::write_gguf(bare_path.string(), bare));
  testing::internal::CaptureStderr();
  vibevoice_context* c = open(bare_path, 1);
  std::string err = capture_end();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(err.find("vibevoice: d_lm=1536, layers=28, heads=12/2, ffn=8960, vocab=151936\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("vibevoice: vae_acoustic=64, vae_semantic=128, downsample=3200x\n"), std::string::npos);
  EXPECT_NE(err.find("vibevoice: loaded 2 tensors (backend: CPU)\n"), std::string::npos) << err;
  // No key gives the head width here; it equals 1536 / 12, the default model width over the
  // default heads.
  EXPECT_EQ(c->hp.head_dim, 128);
  EXPECT_EQ(c->hp.n_encoder_stages, 7);
  EXPECT_FLOAT_EQ(c->hp.rope_theta, 1e6f);
  EXPECT_TRUE(c->encoder_ratios.empty());
  EXPECT_TRUE(c->tokens.empty());
  // the best device here is the CPU: the main backend is the CPU backend itself
  EXPECT_EQ(c->rt.main, c->rt.cpu);
  EXPECT_EQ(c->rt.n_threads, 2);
  // the run finds what is missing before it builds a graph
  const std::vector<float> pcm(24000, 0.1f);
  // The audio count is 0 because the file has no list of depths, while the language model's 28 is
  // the default. 28 layers cannot come from 2 tensors, so the run ends here.
  testing::internal::CaptureStderr();
  EXPECT_EQ(vibevoice_transcribe(c, pcm.data(), 24000), nullptr);
  err = capture_end();
  EXPECT_NE(err.find("vibevoice: layer counts (audio 0, llm 28) exceed the file's 2 tensors"), std::string::npos)
      << err;
  vibevoice_free(c);

  // keys of other types, lists of other element types, and a 64-bit value past 32 bits
  const fs::path odd = write_with("odd", {}, [](qt::GgufModel& m) {
    // The old entries go first, so the ones pushed below are the only keys of their names.
    std::erase_if(m.keys, [](const qt::GgufKey& k) {
      return k.name == "vibevoice.d_ffn" || k.name == "vibevoice.n_heads" || k.name == "vibevoice.encoder_depths" ||
             k.name == "tokenizer.ggml.tokens" || k.name == "vibevoice.vocab_size";
    });
    // This is 2^32 + 16. Cut to 32 bits it would read as a plausible 16, which is why the check
    // below expects the default of 8960 instead.
    m.keys.push_back({"vibevoice.d_ffn", uint64_t{0x100000010}});
    m.keys.push_back({"vibevoice.vocab_size", std::string("151936")});
    m.keys.push_back({"vibevoice.n_heads", uint8_t{2}});
    m.keys.push_back({"vibevoice.encoder_depths", std::vector<float>{1.0f, 1.0f}});
    m.keys.push_back({"tokenizer.ggml.tokens", std::vector<int32_t>{1, 2, 3}});
  });
  testing::internal::CaptureStderr();
  c = open(odd);
  err = capture_end();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(err.find("key 'vibevoice.d_ffn' holds 4294967312, beyond 32 bits; its default is used"), std::string::npos)
      << err;
  EXPECT_EQ(c->hp.d_ffn, 8960);
  EXPECT_EQ(c->hp.vocab_size, 151936);
  EXPECT_EQ(c->hp.n_heads, 2);  // any integer width serves
  EXPECT_TRUE(c->encoder_depths.empty());
  // This key was left alone, so an integer list is still read while the float list beside it comes
  // out empty.
  EXPECT_EQ(c->encoder_ratios, std::vector<int32_t>{2});
  EXPECT_TRUE(c->tokens.empty());
  // A missing text is an empty string and not null, so callers can use the result without a check.
  EXPECT_STREQ(vibevoice_token_text(c, 0), "");
  vibevoice_free(c);

  // threads below 1 give 4; without use_gpu there is one backend too
  vibevoice_context_params p = vibevoice_context_default_params();
  p.n_threads = 0;
  p.use_gpu = false;
  p.verbosity = 0;
  c = vibevoice_init_from_file(bare_path.c_str(), p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rt.n_threads, 4);
  EXPECT_EQ(c->rt.main, c->rt.cpu);
  vibevoice_free(c);

  // A file that does not exist gives null and a line from the file reader.
  testing::internal::CaptureStderr();
  EXPECT_EQ(vibevoice_init_from_file((temp_dir() / "none.gguf").c_str(), p), nullptr);
  EXPECT_NE(capture_end().find("core_gguf: failed to open"), std::string::npos);
  // The free functions, the run and the token lookup all accept null.
  vibevoice_free(nullptr);
  sonus_token_result_free(nullptr);
  EXPECT_EQ(vibevoice_transcribe(nullptr, nullptr, 0), nullptr);
  EXPECT_STREQ(vibevoice_token_text(nullptr, 1), "");
}

// The plan decides whether the language model is split between two backends, and the predicate
// then sorts the tensors by name. The two must agree on the prefix.
TEST(VibeVoice, OffloadChoiceAndLayerPredicate) {
  vibevoice_hparams h;
  h.n_lm_layers = 28;
  struct Case {
    const char* env;
    int32_t tts_layers;
    bool distinct;
    bool split;
    const char* prefix;
    int32_t layers;
  };
  // A split needs two distinct backends and a number from 0 up to, but not including, the layer
  // count. So 10 of 28 splits, 28 of 28 does not, and 0 does, with no layer left on the GPU. A
  // negative or unset value means no split. When tts_n_layers is not zero, its count and prefix
  // replace those of the plain stack: 20 of 20 is then no split, though 20 of 28 would be.
  const Case cases[] = {
      {"10", 0, true, true, "lm.layers.", 28},     {"10", 20, true, true, "tts_lm.layers.", 20},
      {"28", 0, true, false, "lm.layers.", 28},    {"20", 20, true, false, "tts_lm.layers.", 20},
      {nullptr, 0, true, false, "lm.layers.", 28}, {"-3", 0, true, false, "lm.layers.", 28},
      {"0", 0, true, true, "lm.layers.", 28},      {"10", 0, false, false, "lm.layers.", 28},
  };
  for (const Case& k : cases) {
    h.tts_n_layers = k.tts_layers;
    const vibevoice_offload plan = vibevoice_offload_plan(h, k.env, k.distinct);
    EXPECT_EQ(plan.split, k.split) << (k.env ? k.env : "unset") << " " << k.tts_layers;
    EXPECT_STREQ(plan.prefix, k.prefix);
    EXPECT_EQ(plan.layers, k.layers);
  }
  // N = 10 under both prefixes: only a number below 10 followed by a dot stays on the GPU
  struct Name {
    const char* prefix;
    const char* name;
    bool gpu;
  };
  // The prefix must stand at the start of the name: tts_lm.layers.12.w contains "lm.layers." but
  // does not match it. Names that do not fit the pattern, such as a layer that is no number or a
  // number without a dot after it, stay on the GPU.
  for (const Name& n :
       {Name{"lm.layers.", "lm.layers.9.attn.q_proj.weight", true},
        Name{"lm.layers.", "lm.layers.10.attn.q_proj.weight", false},
        Name{"lm.layers.", "lm.layers.27.ffn.up.weight", false}, Name{"lm.layers.", "lm.layers.x.ffn.up.weight", true},
        Name{"lm.layers.", "lm.layers.12", true}, Name{"lm.layers.", "at_enc.s.0.0.norm.weight", true},
        Name{"lm.layers.", "tts_lm.layers.12.w", true}, Name{"tts_lm.layers.", "tts_lm.layers.12.w", false},
        Name{"tts_lm.layers.", "lm.layers.12.w", true}}) {
    core_gguf_prefix_layer rule{n.prefix, 10};
    EXPECT_EQ(core_gguf_prefix_layer_of(n.name, &rule), n.gpu) << n.prefix << " " << n.name;
  }
}

// The padding goes in front, so a frame depends on no later sample, and the extra zeros at the end
// complete the last frame.
TEST(VibeVoice, CausalPadding) {
  struct Case {
    int64_t k, s, t, front, extra, frames;
  };
  // In these cases front is k - s and the frame count is t / s rounded up. For k = 4, s = 2, t =
  // 11: 2 in front and 1 extra make 14 samples, and (14 - 4) / 2 + 1 = 6 frames. For k = 8, s = 4,
  // t = 3 the input is shorter than the kernel, and 4 + 3 + 1 = 8 samples give one frame.
  for (const Case& c : {Case{4, 2, 10, 2, 0, 5}, Case{4, 2, 11, 2, 1, 6}, Case{7, 1, 9, 6, 0, 9},
                        Case{1, 1, 5, 0, 0, 5}, Case{2, 2, 1, 0, 1, 1}, Case{8, 4, 3, 4, 1, 1}}) {
    const vibevoice_padding p = vibevoice_conv_padding(c.k, c.s, c.t);
    EXPECT_EQ(p.front, c.front) << c.k << "/" << c.s << "/" << c.t;
    EXPECT_EQ(p.extra, c.extra) << c.k << "/" << c.s << "/" << c.t;
    EXPECT_EQ(p.frames, c.frames) << c.k << "/" << c.s << "/" << c.t;
  }
}

// Each stage of the model is compared with a separate double-precision computation that reads its
// weights from the same file.
TEST(VibeVoice, EncodersConnectorsAndDecoderMatchTheReference) {
  const qt::GgufParams params{{"stages", "3"}, {"ratios", "2,3"}, {"depths", "1,2,1"}, {"channels", "4,8,8"},
                              {"dw", "5"},     {"seed", "4"},     {"texts", "300"}};
  const fs::path path = write_with("random", params);
  const auto w = ref::read_weights(path.string());
  vibevoice_context* c = open(path);
  ASSERT_NE(c, nullptr);
  vibevoice_bound b;
  ASSERT_TRUE(vibevoice_bind(c, b));
  // The file lists the ratios as 2, 3 and the stages use them from the last to the first, so stage
  // 1 has stride 3 and stage 2 has stride 2. Stage 0 takes no ratio.
  EXPECT_EQ(b.acoustic.stages[1].stride, 3);
  EXPECT_EQ(b.acoustic.stages[2].stride, 2);
  const std::vector<float> pcm = noise(601, 3);
  // Both encoders run on the same samples, each followed by its own connector. The trace names the
  // encoder in a failure.
  for (const auto& [enc, conn] : {std::pair{&b.acoustic, &b.at_conn}, std::pair{&b.semantic, &b.se_conn}}) {
    SCOPED_TRACE(enc->prefix);
    int64_t D = 0, T = 0;
    const std::vector<float> got = vibevoice_encode(c, *enc, pcm.data(), 601, &D, &T, "test");
    const Mat want = ref::vibevoice_encoder(w, enc->prefix, pcm, 3, {2, 3}, {1, 2, 1});
    ASSERT_EQ(D, static_cast<int64_t>(want.size()));
    ASSERT_EQ(T, static_cast<int64_t>(want[0].size()));
    EXPECT_EQ(T, 101);  // 601 samples at stride 3 then 2
    Vec flat;           // frame-major, as the engine keeps it
    // The reference is indexed by channel and then by frame, so it is turned around to match the
    // engine's order.
    for (int64_t t = 0; t < T; ++t)
      for (int64_t d = 0; d < D; ++d) flat.push_back(want[d][t]);
    EXPECT_LT(relative_diff(got, flat), 1e-3);
    const std::vector<float> projected = vibevoice_connect(c, *conn, got.data(), D, T);
    // The reference connector gets the engine's own frames and not the reference encoder's, so an
    // encoder difference within the limit cannot count against the connector.
    Mat engine_frames(static_cast<size_t>(D), Vec(static_cast<size_t>(T)));
    for (int64_t t = 0; t < T; ++t)
      for (int64_t d = 0; d < D; ++d) engine_frames[d][t] = got[static_cast<size_t>(t * D + d)];
    Vec conn_flat;
    for (const Vec& row : ref::vibevoice_connector(w, conn->prefix, engine_frames))
      conn_flat.insert(conn_flat.end(), row.begin(), row.end());
    ASSERT_EQ(projected.size(), conn_flat.size());
    EXPECT_LT(relative_diff(projected, conn_flat), 1e-3);
  }

  // a prefill of 7 positions, then one step on the cache
  const auto dw = ref::vibevoice_decoder_weights(w);
  // These values must describe the model just written. The scale is one over the square root of
  // the head width: 1 / sqrt(16) = 0.25.
  ref::DecoderShape shape;
  shape.layers = 2;
  shape.heads = 2;
  shape.kv_heads = 1;
  shape.head_dim = 16;
  shape.theta = 10000.0;
  shape.attn_scale = 0.25;
  // Eight positions of width 32, used both as a flat array for the engine and as rows for the
  // reference.
  const std::vector<float> embeds = noise(8 * 32, 8);
  Mat rows(8, Vec(32));
  for (size_t i = 0; i < 8; ++i)
    for (size_t j = 0; j < 32; ++j) rows[i][j] = embeds[i * 32 + j];
  // The cache must have room before the first forward call. 16 positions cover the 7 of the
  // prefill and the one step after it.
  ASSERT_TRUE(vibevoice_cache_ready(c, 16));
  const std::vector<float> prefill = vibevoice_forward(c, b, embeds.data(), 7, 0);
  // Position 7 continues where the prefill stopped, and the pointer skips its 7 rows. A wrong
  // start position would make the step read or overwrite the wrong cache entries.
  const std::vector<float> step = vibevoice_forward(c, b, embeds.data() + 7 * 32, 1, 7);
  // The result is one row of logits, for the last position only, even though 7 positions went in.
  ASSERT_EQ(prefill.size(), 151649u);
  EXPECT_LT(relative_diff(prefill, ref::decoder_logits(dw, Mat(rows.begin(), rows.begin() + 7), shape)), 1e-3);
  // The reference has no cache and works through all 8 rows again, so agreement means that the
  // cached keys and values stand in for the first 7.
  EXPECT_LT(relative_diff(step, ref::decoder_logits(dw, rows, shape)), 1e-3);
  vibevoice_free(c);

  // without a head matrix the embedding table gives the logits
  const fs::path tied = write_with("tied", {{"tied", "1"}, {"texts", "300"}});
  c = open(tied);
  ASSERT_NE(c, nullptr);
  // The bound tensors came from the context freed above, so they must be bound anew before they
  // are used with this one.
  ASSERT_TRUE(vibevoice_bind(c, b));
  ASSERT_TRUE(vibevoice_cache_ready(c, 8));
  // Everything else in the shape stays the same; only the matrix that gives the logits changes.
  shape.output = "token_embd.weight";
  const auto tw = ref::vibevoice_decoder_weights(ref::read_weights(tied.string()));
  EXPECT_LT(relative_diff(vibevoice_forward(c, b, embeds.data(), 7, 0),
                          ref::decoder_logits(tw, Mat(rows.begin(), rows.begin() + 7), shape)),
            1e-3);
  vibevoice_free(c);
}

// The encoders' first stages run in pieces of the input and the rest in spans of their frames:
// the frames are those of one run (to the last bits those of one run of the same pieces),
// with pieces shorter than their context, a tail shorter than a hop, stages at a low enough
// rate left to one run of a span, spans shorter than their context (they grow to twice it)
// and spans of several pieces.
TEST(VibeVoice, EncodersInPiecesGiveTheFramesOfOneRun) {
  // The chunk and the span are counted in input samples.
  struct Case {
    const char* ratios;
    int n;
    int64_t chunk, span;
  };
  // 2^40 samples is far more than any input here, so as a chunk or a span it means no cutting at
  // all.
  constexpr int64_t whole = int64_t{1} << 40;
  // Ratios 2,3 give a hop of 6 samples and 16,20 a hop of 320. The first case therefore cuts at
  // every hop, and its 601 samples leave a tail of a single one. A chunk of 1000 is no multiple of
  // 320, and a span of 1 is shorter than any context.
  for (const Case& k :
       {Case{"2,3", 601, 6, whole}, Case{"2,3", 601, 100, whole}, Case{"2,3", 4001, 250, whole},
        Case{"16,20", 7001, 320, whole}, Case{"16,20", 7001, 1000, whole}, Case{"2,3", 4001, 250, 1},
        Case{"2,3", 4001, 100, 700}, Case{"16,20", 24001, 320, 2000}, Case{"16,20", 24001, 24001, 3000}}) {
    SCOPED_TRACE(testing::Message() << k.ratios << " " << k.n << " " << k.chunk << " " << k.span);
    const qt::GgufParams params{{"stages", "3"}, {"ratios", k.ratios}, {"depths", "1,2,1"}, {"channels", "4,8,8"},
                                {"dw", "5"},     {"seed", "4"},        {"texts", "300"}};
    vibevoice_context* c = open(write_with(std::string("pieces") + k.ratios, params));
    ASSERT_NE(c, nullptr);
    vibevoice_bound b;
    ASSERT_TRUE(vibevoice_bind(c, b));
    const std::vector<float> pcm = noise(static_cast<size_t>(k.n), 5);
    for (const vibevoice_encoder* enc : {&b.acoustic, &b.semantic}) {
      int64_t D = 0, T = 0, Dp = 0, Tp = 0;
      // The sizes live in the context and outlast a call. They are reset here because the first
      // encoder's pass leaves its small chunk and span behind for the second.
      c->encoder_chunk = c->encoder_span = whole;
      const std::vector<float> one = vibevoice_encode(c, *enc, pcm.data(), k.n, &D, &T, "whole");
      c->encoder_chunk = k.chunk;
      // Only the chunk has changed so far. This run separates the two effects: cutting into chunks
      // may alter the last bits, while cutting into spans on top of that may not.
      const std::vector<float> chunked = vibevoice_encode(c, *enc, pcm.data(), k.n, &Dp, &Tp, "chunked");
      c->encoder_span = k.span;
      const std::vector<float> pieces = vibevoice_encode(c, *enc, pcm.data(), k.n, &Dp, &Tp, "pieces");
      ASSERT_FALSE(one.empty());
      EXPECT_EQ(Dp, D);
      ASSERT_EQ(Tp, T);
      // a product over fewer frames may take another kernel, so the last bits may differ
      EXPECT_LT(relative_diff(pieces, Vec(one.begin(), one.end())), 1e-3) << enc->prefix;
      // spans read the pieces one run reads: its very bytes
      ASSERT_EQ(chunked.size(), pieces.size());
      // Byte equality is asked against the chunked run, not the uncut one, since both of these
      // read the same pieces.
      EXPECT_EQ(std::memcmp(chunked.data(), pieces.data(), pieces.size() * sizeof(float)), 0) << enc->prefix;
    }
    vibevoice_free(c);
  }
}

// Past the 30 s of a span, at the real strides, chunk and span, f16 matrices as checkpoints
// have them and a head of its own: the features are the bytes of one run over the whole
// input and so is the transcript. Spans that took their context in samples started the
// second span at 672,000 samples and the third at 1,392,000, off the pieces' grid; and
// convolutions over a span's frame count took another product path than over the input's.
TEST(VibeVoice, SpansPastThirtySecondsGiveTheBytesOfOneRun) {
  // The ratios multiply to 3200 samples a frame, which is 7.5 frames a second at 24 kHz.
  const qt::GgufParams params{{"stages", "7"},
                              {"ratios", "8,5,5,4,2,2"},
                              {"depths", "1,1,1,1,1,1,1"},
                              {"channels", "4,4,8,8,64,128,128"},
                              {"type", "f16"},
                              {"seed", "3"}};
  const fs::path path = write_with("spans", params);
  ASSERT_FALSE(path.empty());
  // At most 48 new tokens keep the four transcriptions short; the comparison needs equal tokens,
  // not a finished reply.
  vibevoice_context* c = open(path, 0, 48);
  ASSERT_NE(c, nullptr);
  vibevoice_bound b;
  ASSERT_TRUE(vibevoice_bind(c, b));
  constexpr int64_t whole = int64_t{1} << 40;
  // the tokens the decoder chose, text or not (the random model's have none)
  const fs::path dumps = temp_dir() / "spans_dumps";
  // The directory has to exist before a run writes its dumps into it.
  fs::create_directories(dumps);
  const auto env = scoped_env("VIBEVOICE_DUMP_DIR", dumps.c_str());
  // Reads the dump as 4-byte ids until a full one can no longer be read. A file that is not there
  // gives an empty list.
  auto chosen = [&] {
    std::ifstream in(dumps / "generated_ids.bin", std::ios::binary);
    std::vector<int32_t> out;
    int32_t id = 0;
    while (in.read(reinterpret_cast<char*>(&id), 4)) out.push_back(id);
    return out;
  };
  std::vector<std::vector<int32_t>> transcripts;
  // 54 s is 1,296,000 samples or 405 frames, and 66 s is 1,584,000 samples or 495 frames. Both are
  // longer than one span and the second is longer than two.
  for (int seconds : {54, 66}) {
    SCOPED_TRACE(seconds);
    const int n = seconds * 24000;
    const std::vector<float> pcm = noise(static_cast<size_t>(n), static_cast<unsigned>(seconds));
    std::vector<float> features[2];
    std::vector<int32_t> ids[2];
    // Index 0 holds the run over the whole input and index 1 the one in spans.
    for (int spans = 0; spans < 2; ++spans) {
      c->encoder_span = spans ? kVibeEncoderSpan : whole;
      int64_t T = 0;
      features[spans] = vibevoice_speech_features(c, b, pcm.data(), n, &T);
      // A last hop that is only partly filled still gives a frame, hence the rounding up.
      EXPECT_EQ(T, n / 3200 + (n % 3200 != 0));
      // Without this, a run that wrote no ids would leave the earlier run's file to be read, and
      // the two lists would match for no reason.
      fs::remove(dumps / "generated_ids.bin");
      sonus_token_result* r = vibevoice_transcribe(c, pcm.data(), n);
      ASSERT_NE(r, nullptr);
      sonus_token_result_free(r);
      ids[spans] = chosen();
    }
    ASSERT_FALSE(features[0].empty());
    ASSERT_EQ(features[1].size(), features[0].size());
    // Counting the values whose bytes differ, instead of stopping at the first, shows in a failure
    // whether one value or the whole array is off. Comparing bytes also tells 0 from -0.
    size_t differ = 0;
    for (size_t i = 0; i < features[0].size(); ++i)
      differ += std::memcmp(&features[0][i], &features[1][i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u) << "of " << features[0].size() << " values";
    EXPECT_FALSE(ids[0].empty());
    EXPECT_EQ(ids[1], ids[0]);
    transcripts.push_back(ids[0]);
  }
  // the answer follows the audio: another input, other tokens
  EXPECT_NE(transcripts[0], transcripts[1]);
  vibevoice_free(c);
}

// A file's strides may multiply past what 64 bits hold: the encoder then runs over the
// input as one span and gives its one frame.
TEST(VibeVoice, StridesPastAnyInputRunAsOneSpan) {
  // Joins count copies of item with commas: "2" and 3 give "2,2,2".
  auto list = [](const char* item, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      out += item;
    }
    return out;
  };
  // The model is generated with ratios of 2, and only the key is changed afterwards, so the
  // tensors are still those of the small strides.
  const fs::path path =
      write_with("far_strides",
                 {{"stages", "16"}, {"ratios", list("2", 15)}, {"depths", list("0", 16)}, {"channels", list("2", 16)}},
                 [&](qt::GgufModel& m) {
                   // 15 strides of 4096, which is 2^12, multiply to 2^180. Arithmetic on the total
                   // stride must stop short of that product instead of forming it.
                   for (auto& k : m.keys)
                     if (k.name == "vibevoice.encoder_ratios") k.value = std::vector<int32_t>(15, 4096);
                 });
  vibevoice_context* c = open(path);
  ASSERT_NE(c, nullptr);
  vibevoice_bound b;
  ASSERT_TRUE(vibevoice_bind(c, b));
  // A span of one sample would cut an ordinary file's input as finely as it can be, so getting a
  // single run here is due to the strides alone.
  c->encoder_span = 1;
  const std::vector<float> pcm = noise(24000, 6);
  int64_t D = 0, T = 0;
  EXPECT_FALSE(vibevoice_encode(c, b.acoustic, pcm.data(), 24000, &D, &T, "acoustic").empty());
  // Rounded up at each stage, 24000 samples become 6 frames after the first stride and 1 after the
  // second, and stay at 1.
  EXPECT_EQ(T, 1);
  vibevoice_free(c);
}

// A prompt longer than a prefill block: its blocks over the cache give the logits of one
// step over the whole prompt.
TEST(VibeVoice, ALongPromptIsPrefilledInBlocksAsInOne) {
  // A single ratio of 8 turns the 24000 samples below into 3000 speech frames, which is what makes
  // the prompt long.
  const fs::path path = write_with("long_prompt", {{"ratios", "8"}});
  ASSERT_FALSE(path.empty());
  vibevoice_context* c = open(path, 0, 1);
  ASSERT_NE(c, nullptr);
  const fs::path dumps = temp_dir() / "long_prompt_dumps";
  fs::create_directories(dumps);
  {
    // The variable is set only inside this block, so the forward call made directly further down
    // runs without the dump directory.
    const auto env = scoped_env("VIBEVOICE_DUMP_DIR", dumps.c_str());
    const std::vector<float> pcm = noise(24000, 3);
    sonus_token_result_free(vibevoice_transcribe(c, pcm.data(), 24000));
  }
  auto read_floats = [&](const char* name) {
    std::ifstream in(dumps / name, std::ios::binary);
    std::vector<float> out;
    float v = 0;
    while (in.read(reinterpret_cast<char*>(&v), 4)) out.push_back(v);
    return out;
  };
  const std::vector<float> embeds = read_floats("prefix_embeds.bin"), blocks = read_floats("prefill_logits.bin");
  // The dumped embeddings are 32 values wide, so the count of floats gives the prompt's length.
  const int P = static_cast<int>(embeds.size() / 32);
  // More than two blocks means at least one block with others both before and after it in the
  // cache.
  EXPECT_GT(P, 2 * kVibePrefillBlock);
  vibevoice_bound b;
  ASSERT_TRUE(vibevoice_bind(c, b));
  ASSERT_TRUE(vibevoice_cache_ready(c, P + 1));
  // Starts at position 0 with the dumped embeddings, so nothing the transcription left in the
  // cache counts as earlier context.
  const std::vector<float> one = vibevoice_forward(c, b, embeds.data(), P, 0);
  ASSERT_EQ(blocks.size(), one.size());
  EXPECT_LT(relative_diff(blocks, Vec(one.begin(), one.end())), 1e-4);
  vibevoice_free(c);
}

// 12.5 s of a tone at 16 kHz: what the session resamples to 300000 samples at 24 kHz.
std::vector<float> twelve_and_a_half() { return noisy_tone(200000); }

// Hand-set weights make the reply known in advance: token 198, a line break, and then the token
// given here, 9707, whose text is "Hello". The ratios multiply to 3200 samples a frame, and the
// middle stage has no blocks.
const qt::GgufParams kReply{
    {"reply", "9707"}, {"stages", "3"}, {"ratios", "40,80"}, {"channels", "4,4,4"}, {"depths", "1,0,1"}};

// One session serves two runs, so this also checks what the context keeps between them.
TEST(VibeVoice, HandSetModelAnswersThroughTheSession) {
  const fs::path path = write_with("reply", kReply);
  ASSERT_FALSE(path.empty());
  const fs::path dumps = temp_dir() / "dumps";
  fs::create_directories(dumps);
  // Stays set until the test ends, so the second run writes into the same directory. The dumps of
  // the first are therefore read before it starts.
  const auto env = scoped_env("VIBEVOICE_DUMP_DIR", dumps.c_str());
  sonus_session* s = sonus::open_session(path.c_str(), "vibevoice-tts", 2, 1);
  ASSERT_NE(s, nullptr);
  // The session was opened under another name, "vibevoice-tts", and reports the family's own.
  EXPECT_STREQ(sonus_session_backend_name(s), "vibevoice");
  const std::vector<float> pcm = twelve_and_a_half();
  testing::internal::CaptureStderr();
  sonus_result* r = sonus_session_transcribe_ex(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  std::string err = capture_end();
  ASSERT_NE(r, nullptr) << err;
  ASSERT_EQ(r->segments.size(), 1u);
  const sonus_segment& seg = r->segments[0];
  EXPECT_EQ(seg.text, "\nHello");
  EXPECT_EQ(seg.t0, 0);
  // Times are in hundredths of a second: 12.50 s is 1250.
  EXPECT_EQ(seg.t1, 1250);
  // 200000 samples at 16 kHz become 200000 * 24000 / 16000 = 300000.
  EXPECT_NE(err.find("vibevoice: 300000 samples (12.50s at 24kHz)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("vibevoice: KV cache: "), std::string::npos);
  // The first run has no cache yet and must allocate one, in contrast to the second run below.
  EXPECT_NE(err.find("(reallocated)"), std::string::npos);
  EXPECT_NE(err.find("vibevoice: generated 2 tokens\n"), std::string::npos) << err;
  sonus_result_free(r);

  // the duration's ids and the generated ones, as the dumps hold them
  auto read_ints = [&](const char* name) {
    std::ifstream in(dumps / name, std::ios::binary);
    std::vector<int32_t> out;
    int32_t v = 0;
    while (in.read(reinterpret_cast<char*>(&v), 4)) out.push_back(v);
    return out;
  };
  const std::vector<int32_t> prompt = read_ints("prompt_ids.bin");
  // Counted from the end of the prompt, because the part before it grows with the number of speech
  // frames. The prompt must have at least 30 ids for these iterators to be valid.
  const std::vector<int32_t> duration(prompt.end() - 30, prompt.end() - 25);
  EXPECT_EQ(duration, (std::vector<int32_t>{16, 17, 13, 20, 15}));
  EXPECT_EQ(read_ints("generated_ids.bin"), (std::vector<int32_t>{198, 9707}));

  // a second, shorter run on the same context reuses the cache
  const std::vector<float> shorter(pcm.begin(), pcm.begin() + 160000);
  testing::internal::CaptureStderr();
  r = sonus_session_transcribe_ex(s, shorter.data(), static_cast<int>(shorter.size()), nullptr);
  err = capture_end();
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(r->segments[0].text, "\nHello");
  EXPECT_EQ(err.find("(reallocated)"), std::string::npos) << err;
  sonus_result_free(r);

  char* described = s->ops->describe(s->ctx);
  ASSERT_NE(described, nullptr);
  const std::string json = described;
  // The description is allocated with malloc, so it is copied into a string and released at once,
  // before a check can fail.
  std::free(described);
  std::printf("%s\n", json.c_str());
  EXPECT_NE(json.find("\"d_lm\":32"), std::string::npos);
  EXPECT_NE(json.find("\"missing\":[]"), std::string::npos);
  EXPECT_NE(json.find("\"shared\":true"), std::string::npos);
  EXPECT_NE(json.find("\"kv_type\":\"f16\""), std::string::npos);
  sonus_session_close(s);
}

TEST(VibeVoice, RunLimitsAndTokens) {
  const std::vector<float> pcm = noise(24000, 2);
  // the prefill's choice ends the reply at once: an empty text and no tokens
  qt::GgufParams ends = kReply;
  // Makes the end token the very first choice. The result is then an empty one and not null: null
  // is for a run that failed.
  ends["first_end"] = "1";
  vibevoice_context* c = open(write_with("ends", ends));
  ASSERT_NE(c, nullptr);
  sonus_token_result* none = vibevoice_transcribe(c, pcm.data(), 24000);
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none->text, "");
  EXPECT_EQ(none->count, 0);
  sonus_token_result_free(none);
  vibevoice_free(c);

  // one new token: the prefill's choice and one step
  c = open(write_with("reply", kReply), 0, 1);
  ASSERT_NE(c, nullptr);
  sonus_token_result* r = vibevoice_transcribe(c, pcm.data(), 24000);
  ASSERT_NE(r, nullptr);
  EXPECT_LE(r->count, 2);
  EXPECT_EQ(std::vector<int32_t>(r->ids, r->ids + r->count), (std::vector<int32_t>{198, 9707}));
  // The hand-set weights leave practically no doubt about the choice, so a lower probability
  // points to a fault in how it is computed.
  for (int i = 0; i < r->count; ++i) EXPECT_GT(r->probs[i], 0.99f);
  EXPECT_STREQ(r->text, "\nHello");
  sonus_token_result_free(r);
  EXPECT_STREQ(vibevoice_token_text(c, -1), "");
  EXPECT_STREQ(vibevoice_token_text(c, 151645), "<|im_end|>");
  // The vocabulary has 151649 entries, so this is the first id past its end; like -1 it gives an
  // empty text.
  EXPECT_STREQ(vibevoice_token_text(c, 151649), "");
  vibevoice_free(c);

  // a reply token without text, one of special form, one of three bytes that starts like one
  struct Case {
    int32_t reply;
    const char* text;  // null: no result
    std::string written;
  };
  // A text of the form <|...|> is left out of the reply, and an empty one adds nothing. "<|a" has
  // the opening but not the closing, so it is kept as ordinary text.
  for (const Case& k : {Case{151640, "\n", ""}, Case{151640, "\n", "<|x|>"}, Case{151640, "\n<|a", "<|a"}}) {
    qt::GgufParams p = kReply;
    p["reply"] = std::to_string(k.reply);
    // Only the stored text of the reply token changes. The weights still choose id 151640 in each
    // case.
    c = open(write_with("texts", p, [&](qt::GgufModel& m) {
      for (auto& key : m.keys)
        if (key.name == "tokenizer.ggml.tokens") std::get<std::vector<std::string>>(key.value)[151640] = k.written;
    }));
    ASSERT_NE(c, nullptr);
    r = vibevoice_transcribe(c, pcm.data(), 24000);
    ASSERT_NE(r, nullptr) << k.written;
    EXPECT_STREQ(r->text, k.text);
    // Tokens left out of the text still appear among the ids, so the text's length says nothing
    // about the count.
    EXPECT_EQ(std::vector<int32_t>(r->ids, r->ids + r->count), (std::vector<int32_t>{198, 151640}));
    sonus_token_result_free(r);
    vibevoice_free(c);
  }
}

// Each of these files opens; the run must then return null after exactly one line that says what
// is wrong.
TEST(VibeVoice, RunRefusesWhatItCannotUse) {
  const std::vector<float> pcm = noise(24000, 5);
  struct Case {
    const char* name;
    std::function<void(qt::GgufModel&)> change;
    std::string line;
  };
  // The returned function keeps the pointer and not a copy of the name, so it must be given a
  // string that lives on, such as a literal.
  auto drop = [](const char* name) {
    return
        [name](qt::GgufModel& m) { std::erase_if(m.tensors, [&](const qt::GgufTensor& t) { return t.name == name; }); };
  };
  // Replaces the value of a key that is already there; a name the model does not have changes
  // nothing.
  auto set_key = [](const char* name, qt::GgufValue v) {
    return [name, v](qt::GgufModel& m) {
      for (auto& k : m.keys)
        if (k.name == name) k.value = v;
    };
  };
  // With a head width of 8, 2 heads give 16 and 1 gives 8, while the projections have 32 and 16
  // outputs, which fits a width of 16. A single ratio is enough for stage 1 and runs out at stage
  // 2. Ratios stored as floats read as an empty list, so that file already fails at stage 1.
  const Case cases[] = {
      {"a block weight", drop("st_enc.s.2.0.ffn.down.weight"),
       "vibevoice: required tensor 'st_enc.s.2.0.ffn.down.weight' not found in GGUF\n"},
      {"a connector weight", drop("se_conn.fc2.weight"), "run_connector_stage: missing weights for prefix 'se_conn'\n"},
      {"a decoder weight", drop("lm.layers.1.ffn.gate.weight"),
       "vibevoice: required tensor 'lm.layers.1.ffn.gate.weight' not found in GGUF\n"},
      {"the final norm", drop("lm.norm.weight"), "vibevoice: required tensor 'lm.norm.weight' not found in GGUF\n"},
      {"a width that is not the model's", set_key("vibevoice.d_lm", uint32_t{48}),
       "vibevoice: tensor 'at_conn.fc2.weight'"},
      {"a head width that does not fit", set_key("vibevoice.head_dim", uint32_t{8}),
       "vibevoice: heads 2/1 of width 8 do not fit the projections of 32 and 16 outputs\n"},
      {"too few ratios", set_key("vibevoice.encoder_ratios", std::vector<int32_t>{40}),
       "vibevoice: encoder_ratios holds 1 entries; stage 2 of at_enc needs 2\n"},
      {"ratios stored as floats", set_key("vibevoice.encoder_ratios", std::vector<float>{40, 80}),
       "vibevoice: encoder_ratios holds 0 entries; stage 1 of at_enc needs 1\n"},
      {"a block norm of another width",
       [](qt::GgufModel& m) {
         for (auto& t : m.tensors)
           if (t.name == "at_enc.s.0.0.norm.weight") t.shape = {5};
       },
       "vibevoice: tensor 'at_enc.s.0.0.norm.weight'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    vibevoice_context* c = open(write_with("refused", kReply, k.change));
    ASSERT_NE(c, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vibevoice_transcribe(c, pcm.data(), 24000), nullptr);
    const std::string err = capture_end();
    // Compares the start of the output, since some cases give only the part of the line up to the
    // tensor's name.
    EXPECT_EQ(err.rfind(k.line, 0), 0u) << err;
    // One line break means that the run stopped at the first problem, without further messages
    // from later stages.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    vibevoice_free(c);
  }
}

TEST(VibeVoice, ReferenceFeaturesReplaceTheEncoders) {
  const fs::path path = write_with("inject", kReply);
  const fs::path features = temp_dir() / "features.bin";
  {
    std::ofstream out(features, std::ios::binary);
    // 10 frames of 32 values and 3 values more. The leftover does not fill a frame and is dropped,
    // as the [10, 32] in the message shows.
    const std::vector<float> zeros(10 * 32 + 3, 0.0f);
    out.write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size() * 4));
  }
  const auto env = scoped_env("VIBEVOICE_REF_FEATURES", features.c_str());
  const fs::path dumps = temp_dir() / "inject_dumps";
  fs::create_directories(dumps);
  const auto dump_env = scoped_env("VIBEVOICE_DUMP_DIR", dumps.c_str());
  vibevoice_context* c = open(path, 1);
  ASSERT_NE(c, nullptr);
  // These 24000 samples would make 8 frames at 3200 samples each, so a count of 10 can only come
  // from the features file.
  const std::vector<float> pcm = noise(24000, 6);
  testing::internal::CaptureStderr();
  sonus_token_result* r = vibevoice_transcribe(c, pcm.data(), 24000);
  const std::string err = capture_end();
  ASSERT_NE(r, nullptr) << err;
  EXPECT_NE(err.find("vibevoice: INJECTING reference features [10, 32] from " + features.string() + "\n"),
            std::string::npos)
      << err;
  // Positions 27 to 36, both included, are the 10 frames of the file.
  EXPECT_NE(err.find("vibevoice: prompt: 72 tokens (speech at 27-36)\n"), std::string::npos) << err;
  // The dump holds the features that were used, in 4-byte floats: 1280 bytes, without the 3
  // leftover values.
  EXPECT_EQ(fs::file_size(dumps / "speech_features.bin"), 10u * 32u * 4u);
  sonus_token_result_free(r);
  vibevoice_free(c);
}

}  // namespace
