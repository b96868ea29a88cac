// moonshine on small synthetic models: the load's checks and lines, the encoder, the cross
// keys and values and decoder steps against the double-precision reference, and whole
// transcriptions of the hand-set models through the session interface.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/core/tests/model_fixture.h"
#include "engine/families/moonshine/moonshine_impl.h"
#include "testing/moonshine_model.h"
#include "testing/reference_moonshine.h"

namespace {

using namespace model_fixture;
namespace ref = quorle::testing::ref;
using ref::Mat;
using ref::Vec;
using Weights = std::map<std::string, Vec>;

// A model in a folder of its own with the layout's tokenizer.bin beside it (none when
// `tokenizer` is false); keys named in `drop_keys` are left out.
fs::path write_model(const std::string& name, const qt::GgufParams& params, const std::vector<std::string>& drop = {},
                     const std::vector<std::string>& drop_keys = {}, bool tokenizer = true) {
  // The function returns a value, so ASSERT cannot be used here; a failed build is recorded and an
  // empty path returned instead.
  auto model = qt::moonshine_model(params);
  EXPECT_TRUE(model.ok()) << model.error();
  if (!model) return {};
  // Takes tensors out by exact name before writing, so the file itself is well formed and only the
  // model in it is incomplete.
  for (const auto& d : drop) std::erase_if(model->tensors, [&](const qt::GgufTensor& t) { return t.name == d; });
  for (const auto& d : drop_keys) std::erase_if(model->keys, [&](const qt::GgufKey& k) { return k.name == d; });
  const fs::path dir = temp_dir() / ("moonshine-" + name);
  fs::create_directories(dir);
  // Cases that share a name share a folder. Without this, a case that wants no tokenizer would
  // find the one written by the case before it.
  fs::remove(dir / "tokenizer.bin");
  const fs::path path = dir / "model.gguf";
  EXPECT_TRUE(qt::write_gguf(path.string(), *model).ok());
  if (tokenizer) {
    EXPECT_TRUE(qt::write_moonshine_tokenizer((dir / "tokenizer.bin").string(), qt::moonshine_layout_vocab()));
  }
  return path;
}

// ---- the double-precision reference ----

struct Shape {
  // The sizes the reference needs. `ff` is the decoder's width; the encoder reference reads its
  // own widths from the weights. shape_of leaves eps and base at these defaults, so a model
  // written with other values would no longer match.
  int d, heads, kv_heads, head_dim, rot, ff;
  double eps = 1e-5, base = 10000.0;
};

Shape shape_of(const moonshine_context* c) {
  return {static_cast<int>(c->hp.hidden),
          static_cast<int>(c->hp.heads),
          static_cast<int>(c->hp.kv_heads),
          c->hp.head_dim,
          c->hp.rot_dims,
          static_cast<int>(c->hp.dec_ff)};
}

void rope_partial(Mat& x, const Shape& s, const std::vector<int>& positions) {
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t h = 0; h < x[i].size() / static_cast<size_t>(s.head_dim); ++h)
      ref::rope(x[i].data() + h * static_cast<size_t>(s.head_dim), s.rot, positions[i], s.base, false);
}

// Needs at least one row, as the width is taken from the first.
Mat transpose(const Mat& x) {
  Mat t(x[0].size(), Vec(x.size()));
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < x[i].size(); ++j) t[j][i] = x[i][j];
  return t;
}

// Recomputes the encoder in double precision from the weights in the file, sharing no code with
// the ggml graph. Rows are channels up to the transpose and frames after it; the result has one
// row of d values per frame.
Mat ref_encoder(const Weights& w, const Shape& s, const std::vector<float>& pcm, const int strides[3], int layers) {
  Mat x = {Vec(pcm.begin(), pcm.end())};
  auto conv1d = [&](const Mat& in, const std::string& name, const Vec* b, int cout, int stride) {
    const Vec& k = w.at(name);
    // The kernel width follows from the number of weights: the first convolution with 1 channel
    // in, 16 out and 2032 weights has 2032 / 16 = 127.
    const int K = static_cast<int>(k.size() / (in.size() * static_cast<size_t>(cout)));
    return ref::conv1d(in, k, b, cout, K, stride, 0);
  };
  // The first convolution has no bias, hence the null pointer; the other two pass theirs.
  x = conv1d(x, "encoder.conv1.weight", nullptr, s.d, strides[0]);
  for (Vec& r : x)
    for (double& v : r) v = std::tanh(v);
  // One mean and one variance over all channels and frames together, the variance divided by the
  // full count as ggml_norm does. Statistics per channel would be a different norm and fail the
  // comparison.
  double mean = 0, var = 0, count = 0;
  for (const Vec& r : x)
    for (double v : r) mean += v, ++count;
  mean /= count;
  for (const Vec& r : x)
    for (double v : r) var += (v - mean) * (v - mean);
  var /= count;
  // The shared statistics are followed by a scale and bias picked by channel, which here is the
  // row index.
  for (size_t c = 0; c < x.size(); ++c)
    for (double& v : x[c])
      v = (v - mean) / std::sqrt(var + s.eps) * w.at("encoder.groupnorm.weight")[c] + w.at("encoder.groupnorm.bias")[c];
  const Vec& b2 = w.at("encoder.conv2.bias");
  // The middle convolution may have a channel count other than d, so it is read from the length of
  // its bias.
  x = conv1d(x, "encoder.conv2.weight", &b2, static_cast<int>(b2.size()), strides[1]);
  for (Vec& r : x)
    for (double& v : r) v = ref::gelu_erf(v);
  x = conv1d(x, "encoder.conv3.weight", &w.at("encoder.conv3.bias"), s.d, strides[2]);
  for (Vec& r : x)
    for (double& v : r) v = ref::gelu_erf(v);
  x = transpose(x);  // frames of d values
  std::vector<int> pos(x.size());
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int>(i);
  for (int l = 0; l < layers; ++l) {
    const std::string b = "encoder.layers." + std::to_string(l) + ".";
    // Works on a copy because ref::layer_norm changes its argument, while x has to stay as it is
    // for the residual sum.
    Mat h = x;
    ref::layer_norm(h, w.at(b + "attn_norm.weight"), nullptr, s.eps);
    Mat q = ref::linear(h, w.at(b + "attn.q.weight")), k = ref::linear(h, w.at(b + "attn.k.weight"));
    const Mat v = ref::linear(h, w.at(b + "attn.v.weight"));
    // Only queries and keys are rotated; values go in unrotated, as in the graph.
    rope_partial(q, s, pos);
    rope_partial(k, s, pos);
    // The predicate that accepts every pair matches the null mask of the encoder graph: no frame
    // is hidden from another.
    const Mat a = ref::attention(q, k, v, s.heads, s.kv_heads, s.head_dim, 1.0 / std::sqrt(s.head_dim),
                                 [](size_t, size_t) { return true; });
    ref::add(x, ref::linear(a, w.at(b + "attn.o.weight")));
    // Taken from x after the attention was added, so the feed-forward part sees that sum.
    h = x;
    ref::layer_norm(h, w.at(b + "ffn_norm.weight"), nullptr, s.eps);
    h = ref::linear(h, w.at(b + "ffn.fc1.weight"), &w.at(b + "ffn.fc1.bias"));
    ref::apply(h, ref::gelu_erf);
    ref::add(x, ref::linear(h, w.at(b + "ffn.fc2.weight"), &w.at(b + "ffn.fc2.bias")));
  }
  ref::layer_norm(x, w.at("encoder.output_norm.weight"), nullptr, s.eps);
  return x;
}

// Checks the stages one after another, each on the output of the one before: encoder frames, cross
// keys and values, then single decoder steps. The first comparison to fail therefore points at the
// stage at fault.
TEST(MoonshineModel, EncoderCrossKeysAndStepsMatchTheReference) {
  struct Case {
    const char* name;
    qt::GgufParams params;
  };
  // Besides the plain model, the cases cover the paths that change the graph: scoring through the
  // embedding, a positions tensor that gets no buffer because nothing rotates, and two layers with
  // full rotation where keys and values have as many heads as the queries.
  const std::vector<Case> cases = {
      {"random", {}},
      {"no output projection", {{"output", "0"}, {"seed", "3"}}},
      {"no rotation", {{"partial", "0"}, {"seed", "4"}}},
      {"two layers, full rotation, as many kv heads",
       {{"enc_layers", "2"}, {"layers", "2"}, {"kv_heads", "4"}, {"partial", "1"}}},
  };
  const std::vector<float> pcm = noisy_tone(9000);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path path = write_model("ref", tc.params);
    moonshine_context* c = moonshine_init_from_file(path.c_str());
    ASSERT_NE(c, nullptr);
    const Weights w = ref::read_weights(path.string());
    // Sizes come from the loaded context, while the weights are read from the file separately.
    const Shape s = shape_of(c);
    const int strides[3] = {static_cast<int>(c->hp.stride[0]), static_cast<int>(c->hp.stride[1]),
                            static_cast<int>(c->hp.stride[2])};
    // Has to come first: it sets enc_frames, which sizes the cross cache, and enc_out, which the
    // cross projections read.
    ASSERT_EQ(moonshine_run_encoder(c, pcm.data(), static_cast<int>(pcm.size())), 0);
    const Mat enc = ref_encoder(w, s, pcm, strides, static_cast<int>(c->hp.enc_layers));
    const int T = c->enc_frames;
    // 9000 samples: (9000 - 127) / 64 + 1 = 139, then 45, then 22 frames
    EXPECT_EQ(T, 22);
    ASSERT_EQ(enc.size(), static_cast<size_t>(T));
    // Compared frame by frame so that a failure names its frame; the tolerance leaves room for
    // float arithmetic against double.
    for (int t = 0; t < T; ++t)
      EXPECT_LT(ref::rel_diff(c->enc_out.data() + t * s.d, enc[static_cast<size_t>(t)]), 1e-3) << t;

    const int layers = static_cast<int>(c->hp.dec_layers);
    // Eight rows are more than the five tokens fed below need.
    ASSERT_TRUE(moonshine_kv_cache_create(c->self_kv, layers, 8, s.kv_heads, s.head_dim));
    // The capacity has to be exactly T, or moonshine_precompute_cross_kv returns -1.
    ASSERT_TRUE(moonshine_kv_cache_create(c->cross_kv, layers, T, s.kv_heads, s.head_dim));
    ASSERT_EQ(moonshine_precompute_cross_kv(c), 0);
    EXPECT_EQ(c->cross_kv.used, T);
    // The cache keeps [head size, frames, heads] while the reference has whole frames as rows, so
    // the comparison is given the number of heads and their size to line the two up.
    for (int l = 0; l < layers; ++l) {
      const std::string b = "decoder.layers." + std::to_string(l) + ".";
      for (const auto& [tensor, name] : {std::pair{c->cross_kv.k[static_cast<size_t>(l)], "cross_attn.k.weight"},
                                         std::pair{c->cross_kv.v[static_cast<size_t>(l)], "cross_attn.v.weight"}}) {
        const Mat want = ref::linear(enc, w.at(b + name));
        std::vector<float> got(static_cast<size_t>(ggml_nelements(tensor)));
        ggml_backend_tensor_get(tensor, got.data(), 0, got.size() * sizeof(float));
        EXPECT_LT(ref::cache_rows_diff(got, want, s.kv_heads, s.head_dim), 1e-3) << name;
      }
    }
    // A fixed list is fed instead of the model's own choices, so one wrong step cannot change the
    // input of the next. The reference gets the same list in one call.
    const std::vector<int32_t> ids = {1, 5, 7, 3, 12};
    const Mat logits = ref::moonshine_decoder_logits(
        w, {layers, s.heads, s.kv_heads, s.head_dim, s.rot, s.ff, s.eps, s.base}, enc, ids);
    // moonshine_decode makes step_alloc for itself, so a test that calls the steps directly needs
    // an allocator of its own.
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    // Reserved for 7 used rows, the most a step can start with in a cache of 8.
    ASSERT_TRUE(moonshine_decoder_reserve(c->dec, c->self_kv, c->cross_kv, alloc, 7));
    std::vector<float> row;
    // Each step sees one token plus the cache, while the reference has the whole list. Agreement
    // at every step shows that the cached rows and positions are right too.
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(moonshine_decode_step(c, ids[i], row, alloc), 0);
      ASSERT_EQ(row.size(), logits[i].size());
      EXPECT_LT(ref::rel_diff(row.data(), logits[i]), 1e-3) << "step " << i;
    }
    // Every step adds one row, so five tokens leave 5 rows used.
    EXPECT_EQ(c->self_kv.used, static_cast<int>(ids.size()));
    // Made by the test and therefore freed by it; the caches are released before the context that
    // holds them.
    ggml_gallocr_free(alloc);
    moonshine_kv_cache_release(c->self_kv);
    moonshine_kv_cache_release(c->cross_kv);
    moonshine_free(c);
  }
}

// ---- loading ----

TEST(MoonshineModel, RefusedFilesSayWhy) {
  // `drop` and `drop_keys` are passed on to write_model, and `tokenizer` decides whether
  // tokenizer.bin is written.
  struct Case {
    const char* name;
    qt::GgufParams params;
    std::vector<std::string> drop, drop_keys;
    bool tokenizer;
    std::vector<std::string> lines;  // each must appear on stderr; "@" is the model's folder
  };
  // Each case spoils one thing in an otherwise valid model. The case with two tensors taken out
  // expects a line for both, so the load must go on checking after the first one it does not find.
  const std::vector<Case> cases = {
      {"no decoder block count",
       {},
       {},
       {"moonshine.decoder.block_count"},
       true,
       {"warning: GGUF key 'moonshine.decoder.block_count' not found, using 0\n",
        "moonshine_init_with_params: invalid model hparams (hidden=16 heads=4 enc_layers=1 dec_layers=0)\n"}},
      {"no tokenizer",
       {},
       {},
       {},
       false,
       {"load: failed to open '@/tokenizer.bin'\n",
        "moonshine_init_with_params: failed to load tokenizer from '@/tokenizer.bin'\n"}},
      {"missing tensors",
       {},
       {"encoder.conv2.bias", "decoder.layers.0.ffn.fc2.weight"},
       {},
       true,
       {"checked_get_tensor: tensor 'encoder.conv2.bias' not found\n",
        "checked_get_tensor: tensor 'decoder.layers.0.ffn.fc2.weight' not found\n",
        "moonshine_init_with_params: one or more tensors missing from model\n"}},
      {"vocabulary of 0",
       {},
       {},
       {"moonshine.vocab_size"},
       true,
       {"moonshine_init_with_params: invalid model hparams (vocabulary size of 0)\n"}},
      {"kv heads not dividing",
       {{"heads", "4"}},
       {},
       {"moonshine.encoder.attention.head_count_kv"},
       true,
       {"moonshine_init_with_params: invalid model hparams (key/value heads must divide the heads)\n"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All cases write to the same folder, each replacing the model of the one before.
    const fs::path path = write_model("bad", tc.params, tc.drop, tc.drop_keys, tc.tokenizer);
    // Capturing starts after the model is written, so only the load's own lines are searched.
    testing::internal::CaptureStderr();
    moonshine_context* c = moonshine_init_from_file(path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    // Does nothing for the expected null, and frees the model if a load succeeds against
    // expectation.
    moonshine_free(c);
    for (std::string line : tc.lines) {
      // The folder is known only at run time, so the expected line gets it here. The search below
      // is for a part of the output, so other lines around it do no harm.
      for (size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, path.parent_path().string());
      EXPECT_NE(err.find(line), std::string::npos) << line << "in:\n" << err;
    }
  }
}

// Values that are present but unusable: two keys of the wrong type, then numbers outside the
// model's own tables.
TEST(MoonshineModel, KeysOfAnotherTypeAndOversizedVocabulariesAreRefused) {
  auto model = qt::moonshine_model({});
  ASSERT_TRUE(model.ok());
  struct Case {
    const char* key;
    qt::GgufValue value;
    const char* line;
  };
  // The C++ type of each value picks the GGUF type: int32_t where u32 is expected, a double
  // literal where f32 is. With 16 rows the ids run from 0 to 15, so a vocabulary of 17 and a start
  // token of 16 are each one too many. A rotary factor of 1.5 asks for more dimensions than a head
  // has.
  const std::vector<Case> cases = {
      {"moonshine.encoder.block_count", int32_t{1},
       "moonshine_init_with_params: GGUF key 'moonshine.encoder.block_count' has type i32, expected u32\n"},
      {"moonshine.rope.freq_base", 10000.0,
       "moonshine_init_with_params: GGUF key 'moonshine.rope.freq_base' has type f64, expected f32\n"},
      {"moonshine.vocab_size", uint32_t{17},
       "moonshine_init_with_params: vocab_size 17 or bos_token_id 1 beyond the 16 embedding and 16 output rows\n"},
      {"moonshine.bos_token_id", uint32_t{16},
       "moonshine_init_with_params: vocab_size 16 or bos_token_id 16 beyond the 16 embedding and 16 output rows\n"},
      {"moonshine.encoder.partial_rotary_factor", 1.5f,
       "moonshine_init_with_params: invalid model hparams (rotary dimensions must be even and within a head)\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    // A fresh copy for each case, so that changes do not pile up from one to the next.
    qt::GgufModel m = *model;
    for (qt::GgufKey& k : m.keys)
      if (k.name == tc.key) k.value = tc.value;
    const fs::path dir = temp_dir() / "moonshine-typed";
    fs::create_directories(dir);
    ASSERT_TRUE(qt::write_gguf((dir / "model.gguf").string(), m).ok());
    ASSERT_TRUE(qt::write_moonshine_tokenizer((dir / "tokenizer.bin").string(), qt::moonshine_layout_vocab()));
    testing::internal::CaptureStderr();
    moonshine_context* c = moonshine_init_from_file((dir / "model.gguf").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    moonshine_free(c);
    EXPECT_NE(err.find(tc.line), std::string::npos) << err;
  }
}

// Null contexts come first: setters and free must accept them, and the queries give "" or null.
// The rest runs on one loaded model.
TEST(MoonshineModel, SettersAndNullContexts) {
  moonshine_set_beam_size(nullptr, 3);
  moonshine_set_n_threads(nullptr, 3);
  moonshine_free(nullptr);
  EXPECT_STREQ(moonshine_token_text(nullptr, 4), "");
  EXPECT_EQ(moonshine_transcribe(nullptr, nullptr, 0), nullptr);
  moonshine_context* c = moonshine_init_from_file(write_model("setters", {}).c_str());
  ASSERT_NE(c, nullptr);
  // Pairs of the value set and the value kept: 3 stays, while 0 and -2 both become 1.
  for (const auto& [n, want] : std::vector<std::pair<int, int>>{{3, 3}, {0, 1}, {-2, 1}}) {
    moonshine_set_beam_size(c, n);
    EXPECT_EQ(c->beam_size, want);
  }
  // Zero leaves the default of 4 in place, unlike the beam size, which falls back to 1.
  moonshine_set_n_threads(c, 0);
  EXPECT_EQ(c->n_threads, 4);
  moonshine_set_n_threads(c, 2);
  EXPECT_EQ(c->n_threads, 2);
  // The text keeps its leading space. Id 3 gives no text, and 99 lies beyond the model's 16
  // embedding rows.
  EXPECT_STREQ(moonshine_token_text(c, 4), " Hello");
  EXPECT_STREQ(moonshine_token_text(c, 3), "");
  EXPECT_STREQ(moonshine_token_text(c, 99), "");
  const std::vector<float> pcm = tone(16000);
  // Refused by the argument check, before the encoder is reached.
  EXPECT_EQ(moonshine_transcribe(c, pcm.data(), 0), nullptr);
  // shorter than the first convolution: no graph over no frames
  testing::internal::CaptureStderr();
  // One sample fewer than the first kernel of 127, so moonshine_frames gives 0. The exact match on
  // stderr also shows that nothing else was printed.
  EXPECT_EQ(moonshine_transcribe(c, pcm.data(), 126), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "moonshine_run_encoder: 126 samples are too short for the convolutions\n");
  moonshine_free(c);
}

// ---- whole transcriptions ----

struct Transcript {
  // Stays false when the session gives no result, which tells a failure from a transcription with
  // empty text.
  bool ok = false;
  std::string text;
  std::vector<sonus_token> tokens;
};

Transcript transcribe(const fs::path& model, const std::vector<float>& pcm, int beam = 1) {
  Transcript out;
  sonus_session* s = sonus::open_session(model.c_str(), "moonshine", 2, 0);
  // The return that follows is needed because EXPECT does not leave the function, and the session
  // is used right after.
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return out;
  // Set on the session directly, after opening and before the call that reads it.
  s->beam_size = beam;
  sonus_result* r = sonus_session_transcribe_ex(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  if (r) {
    out.ok = true;
    EXPECT_EQ(r->segments.size(), 1u);
    out.text = r->segments[0].text;
    // Pieces are preferred when the segment has them; otherwise its tokens are taken.
    out.tokens = r->segments[0].pieces.empty() ? r->segments[0].tokens : r->segments[0].pieces;
    // The end time is in hundredths of a second: 16000 samples give 16000 * 100 / 16000 = 100.
    EXPECT_EQ(r->segments[0].t1, static_cast<int64_t>(pcm.size()) * 100 / 16000);
  }
  sonus_result_free(r);
  sonus_session_close(s);
  return out;
}

// The hand-set weights make the token sequence predictable, so text, token count and probabilities
// can be checked exactly through the public interface, greedy and by beam.
TEST(MoonshineTranscribe, HandSetModelsThroughTheSession) {
  const std::vector<float> pcm = noisy_tone(16000);
  const fs::path successor = write_model("successor", {{"hand", "successor"}});
  // one second: at most 7 tokens by beam, 8 greedy (the greedy cap counts the end too)
  const Transcript greedy = transcribe(successor, pcm, 1);
  ASSERT_TRUE(greedy.ok);
  // The whole text starts without a space although its first word's token is " Hello".
  EXPECT_EQ(greedy.text, "Hello world. abcd");
  ASSERT_EQ(greedy.tokens.size(), 8u);
  EXPECT_EQ(greedy.tokens[0].text, "");  // <0x0A> stays a token without text
  EXPECT_EQ(greedy.tokens[1].text, " Hello");
  // The probability is 1 over a sum that contains the winner's own term of 1, so it cannot exceed
  // 1; weights this decisive keep it close to that.
  for (const sonus_token& t : greedy.tokens) {
    EXPECT_GT(t.p, 0.99f);
    EXPECT_LE(t.p, 1.0f);
  }
  const Transcript beam = transcribe(successor, pcm, 2);
  ASSERT_TRUE(beam.ok);
  // The cap of ceil(6.5) = 7 tokens cuts the same sequence one token earlier, so the final "d" is
  // absent.
  EXPECT_EQ(beam.text, "Hello world. abc");
  EXPECT_EQ(beam.tokens.size(), 7u);

  // Here the end token wins at once. Both ways of decoding must report success with nothing in it,
  // not a failure.
  for (int b : {1, 2}) {
    const Transcript end = transcribe(write_model("end", {{"hand", "end"}}), pcm, b);
    ASSERT_TRUE(end.ok) << b;
    EXPECT_EQ(end.text, "");
    EXPECT_TRUE(end.tokens.empty());
  }
  // without an output projection the embedding scores the tokens: the start token wins
  moonshine_context* c =
      moonshine_init_from_file(write_model("tied", {{"hand", "successor"}, {"output", "0"}}).c_str());
  ASSERT_NE(c, nullptr);
  sonus_token_result* r = moonshine_transcribe(c, pcm.data(), static_cast<int>(pcm.size()));
  ASSERT_NE(r, nullptr);
  // Eight tokens and still no text: the start token it repeats has none to show.
  EXPECT_STREQ(r->text, "");
  // The end token does not come up, so the greedy loop runs to its limit of max_len + 1 = 8.
  ASSERT_EQ(r->count, 8);
  EXPECT_EQ(r->ids[0], 1);
  sonus_token_result_free(r);
  moonshine_free(c);
}

}  // namespace
