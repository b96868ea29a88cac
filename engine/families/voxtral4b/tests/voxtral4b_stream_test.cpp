// voxtral4b streams on small synthetic models: the hand-set model writes "hi" in every
// mode, the chunk sizes, a 20 s stream encoded to its end like the whole audio, decoding
// failures and the step limit failing the flush, reads that copy what fits, and closing a
// stream whose decoder thread waits or decodes. The ThreadSanitizer build runs this file
// too, so it needs nothing but the engine and the model writer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/sonus_session.h"
#include "engine/families/voxtral4b/voxtral4b_impl.h"
#include "testing/process_temp_dir.h"
#include "testing/run_program.h"
#include "testing/voxtral4b_model.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

// The ThreadSanitizer build computes on one thread: ggml's OpenMP workers synchronise in
// ways the sanitizer cannot see, and one thread keeps every graph on the thread that runs it.
#ifndef QUORLE_VOXTRAL4B_TEST_THREADS
#define QUORLE_VOXTRAL4B_TEST_THREADS 2
#endif
constexpr int kThreads = QUORLE_VOXTRAL4B_TEST_THREADS;

// An environment variable for one scope (null: unset), restored afterwards.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

fs::path write_model(const std::string& name, const qt::GgufParams& params) {
  auto model = qt::voxtral4b_model(params);
  if (!model) return {};
  const fs::path dir = quorle::testing::process_temp_dir("quorle-voxtral4b");
  const fs::path path = dir / (name + ".gguf");
  return qt::write_gguf(path.string(), *model) ? path : fs::path();
}

std::vector<float> tone(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.5f * std::sin(2.0f * 3.14159265f * 300.0f * i / 16000.0f);
  return pcm;
}

voxtral4b_context* open(const fs::path& path) {
  voxtral4b_context_params p = voxtral4b_default_params();
  p.verbosity = 0;
  p.n_threads = kThreads;
  return voxtral4b_init_from_file(path.c_str(), &p);
}

// A 1 s tone through the session: the segment's text and times.
void expect_hi(const fs::path& path) {
  sonus_session* s = sonus_session_open(path.c_str(), "voxtral4b", kThreads);
  ASSERT_NE(s, nullptr);
  const auto pcm = tone(16000);
  sonus_result* r = sonus_session_transcribe(s, pcm.data(), 16000);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
  EXPECT_EQ(sonus_result_segment_t0(r, 0), 0);
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
  sonus_result_free(r);
  sonus_session_close(s);
}

TEST(Voxtral4bStream, HandSetModelWritesHi) {
  const fs::path path = write_model("hi", {{"hi", "1"}});
  struct Case {
    const char* name;
    const char* variable;
    const char* value;
  };
  const Case cases[] = {
      {"decoded at the flush", nullptr, nullptr},
      {"decoded in every feed", "SONUS_VOXTRAL4B_STREAM_LIVE", ""},
      {"decoded on the stream's thread", "SONUS_VOXTRAL4B_STREAM_DECODER_THREAD", "1"},
      {"chunks of 400 ms", "SONUS_VOXTRAL4B_STREAM_CHUNK_MS", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env(c.variable ? c.variable : "QUORLE_UNUSED", c.value);
    expect_hi(path);
  }
}

// The batch switch is read once per process: the test runs itself again with it set.
TEST(Voxtral4bStream, BatchEncoderWritesHi) {
  const qt::ProgramRun run =
      qt::run_program({"/proc/self/exe", "--gtest_filter=Voxtral4bStream.BatchEncoderChild"},
                      {{"SONUS_VOXTRAL4B_STREAM_BATCH_ENCODER", "1"}, {"QUORLE_VOXTRAL4B_CHILD", "1"}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("SKIPPED"), std::string::npos) << run.out;
}

TEST(Voxtral4bStream, BatchEncoderChild) {
  if (std::getenv("QUORLE_VOXTRAL4B_CHILD") == nullptr) GTEST_SKIP() << "run by BatchEncoderWritesHi";
  expect_hi(write_model("hi", {{"hi", "1"}}));
}

TEST(Voxtral4bStream, ChunkSizesAndWarmUp) {
  voxtral4b_context* c = open(write_model("chunks", {}));
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* ms;
    int frames;
    int64_t p0;  // encoder frames of the warm-up's 255 mel frames, in whole chunks
  };
  for (const Case& k : {Case{nullptr, 24, 120}, Case{"50", 8, 124}, Case{"100", 8, 124}, Case{"400", 40, 120}}) {
    SCOPED_TRACE(k.ms ? k.ms : "unset");
    const Env env("SONUS_VOXTRAL4B_STREAM_CHUNK_MS", k.ms);
    voxtral4b_stream* s = voxtral4b_stream_open(c, 0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->chunk, k.frames);
    EXPECT_EQ(s->p0, k.p0);
    EXPECT_EQ(s->n_audio, static_cast<int>(k.p0 / 4));
    EXPECT_EQ(s->user_samples, 0);
    EXPECT_FALSE(s->prefilled);
    voxtral4b_stream_close(s);
  }
  voxtral4b_free(c);
}

TEST(Voxtral4bStream, LongStreamIsEncodedToItsEnd) {
  voxtral4b_context* c = open(write_model("long", {}));
  ASSERT_NE(c, nullptr);
  voxtral4b_stream* s = voxtral4b_stream_open(c, 0, 0);
  ASSERT_NE(s, nullptr);
  const int n = 20 * 16000;
  const auto pcm = tone(n);
  for (int at = 0; at < n; at += 3200) ASSERT_EQ(voxtral4b_stream_feed(s, pcm.data() + at, 3200), 0);
  ASSERT_EQ(voxtral4b_stream_flush(s), 1);
  char buf[64];
  double t0 = -1, t1 = -1;
  int64_t flushes = 0;
  ASSERT_GE(voxtral4b_stream_read(s, buf, sizeof buf, &t0, &t1, &flushes), 0);
  EXPECT_EQ(t0, 0.0);
  EXPECT_EQ(t1, 20.0);
  EXPECT_EQ(flushes, 1);
  // far past the encoder's window of 750 positions, and every embedding as the whole audio's
  EXPECT_GT(s->p0, 1100);
  int mels = 0, frames = 0, count = 0, dim = 0;
  float* mel =
      voxtral4b_compute_mel(c, s->samples.data() + 200, static_cast<int>(s->samples.size()) - 200, &mels, &frames);
  ASSERT_NE(mel, nullptr);
  float* whole = voxtral4b_run_encoder(c, mel, mels, frames, &count, &dim);
  std::free(mel);
  ASSERT_NE(whole, nullptr);
  ASSERT_EQ(count, s->n_audio);
  int worst = -1;
  double lowest = 1.0;
  for (int i = 0; i < count; ++i) {
    const float* a = s->audio.data() + static_cast<size_t>(i) * dim;
    const float* b = whole + static_cast<size_t>(i) * dim;
    double dot = 0, na = 0, nb = 0;
    for (int k = 0; k < dim; ++k) {
      dot += double(a[k]) * b[k];
      na += double(a[k]) * a[k];
      nb += double(b[k]) * b[k];
    }
    const double cosine = dot / (std::sqrt(na * nb) + 1e-12);
    if (cosine < lowest) {
      lowest = cosine;
      worst = i;
    }
  }
  EXPECT_GT(lowest, 0.999) << "embedding " << worst;
  std::free(whole);
  voxtral4b_stream_close(s);
  voxtral4b_free(c);
}

TEST(Voxtral4bStream, FailedDecodingFailsTheFlush) {
  const fs::path path = write_model("fail", {});
  for (const char* thread : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(thread ? "decoder thread" : "caller's thread");
    const Env env("SONUS_VOXTRAL4B_STREAM_DECODER_THREAD", thread);
    voxtral4b_context* c = open(path);
    ASSERT_NE(c, nullptr);
    // a cache of 41 positions: the prefill and two steps fit, the third fails
    ASSERT_EQ(voxtral4b_kv_init(c, 41), 1);
    voxtral4b_stream* s = voxtral4b_stream_open(c, 0, 0);
    ASSERT_NE(s, nullptr);
    const auto pcm = tone(32000);
    testing::internal::CaptureStderr();  // the thread may fail while the feed returns
    EXPECT_EQ(voxtral4b_stream_feed(s, pcm.data(), 32000), 0);
    EXPECT_EQ(voxtral4b_stream_flush(s), -9);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("voxtral4b: kv overflow"), std::string::npos);
    voxtral4b_stream_close(s);
    voxtral4b_free(c);
  }
}

TEST(Voxtral4bStream, StepLimitLeavingAudioFailsTheFlush) {
  voxtral4b_context* c = open(write_model("limit", {}));
  ASSERT_NE(c, nullptr);
  voxtral4b_stream* s = voxtral4b_stream_open(c, 0, 0);
  ASSERT_NE(s, nullptr);
  const int n = 45 * 16000;  // 32 + 563 + 10 embeddings: more than 39 + 512
  const auto pcm = tone(n);
  ASSERT_EQ(voxtral4b_stream_feed(s, pcm.data(), n), 0);
  testing::internal::CaptureStderr();
  const int rc = voxtral4b_stream_flush(s);
  const std::string err = testing::internal::GetCapturedStderr();
  if (s->ended) GTEST_SKIP() << "the model wrote its end token first";
  EXPECT_EQ(rc, -9);
  EXPECT_EQ(s->steps, kVoxtral4bMaxSteps);
  EXPECT_NE(err.find("voxtral4b_stream: decoding stopped after 512 steps"), std::string::npos) << err;
  voxtral4b_stream_close(s);
  voxtral4b_free(c);
}

TEST(Voxtral4bStream, ReadCopiesWhatFits) {
  voxtral4b_context* c = open(write_model("read", {}));
  ASSERT_NE(c, nullptr);
  voxtral4b_stream* s = voxtral4b_stream_open(c, 0, 0);
  ASSERT_NE(s, nullptr);
  s->text = "ab\xC3\xA9z";
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(voxtral4b_stream_read(s, buf, 1, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(buf, "");
  // the copy may end inside a character; the rest follows
  EXPECT_EQ(voxtral4b_stream_read(s, buf, 4, nullptr, nullptr, nullptr), 3);
  EXPECT_STREQ(buf, "ab\xC3");
  EXPECT_EQ(voxtral4b_stream_read(s, buf, sizeof buf, nullptr, nullptr, nullptr), 2);
  EXPECT_STREQ(buf, "\xA9z");
  EXPECT_EQ(voxtral4b_stream_read(s, buf, sizeof buf, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(voxtral4b_stream_read(s, nullptr, 4, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(voxtral4b_stream_read(s, buf, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(voxtral4b_stream_read(nullptr, buf, 4, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(voxtral4b_stream_feed(s, nullptr, 4), -1);
  const float one = 0.0f;
  EXPECT_EQ(voxtral4b_stream_feed(s, &one, -1), -1);
  EXPECT_EQ(voxtral4b_stream_feed(s, &one, 0), 0);
  EXPECT_EQ(voxtral4b_stream_flush(nullptr), -1);
  EXPECT_EQ(voxtral4b_stream_open(nullptr, 0, 0), nullptr);
  voxtral4b_stream_close(nullptr);
  voxtral4b_stream_close(s);
  voxtral4b_free(c);
}

// What a stream writes for 3.04 s of a tone fed in 80 ms pieces, read on a thread of its own
// while the stream runs.
std::string stream_text(voxtral4b_context* c) {
  voxtral4b_stream* s = voxtral4b_stream_open(c, 0, 0);
  if (s == nullptr) return "no stream";
  std::string text;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[16];
    while (!done) {
      if (voxtral4b_stream_read(s, buf, sizeof buf, nullptr, nullptr, nullptr) > 0) text += buf;
      std::this_thread::yield();
    }
  });
  const int n = 38 * 1280;
  const auto pcm = tone(n);
  int rc = 0;
  for (int at = 0; at < n && rc == 0; at += 1280) rc = voxtral4b_stream_feed(s, pcm.data() + at, 1280);
  if (rc == 0) rc = voxtral4b_stream_flush(s) == 1 ? 0 : -1;
  done = true;
  reader.join();
  char buf[4096];
  voxtral4b_stream_read(s, buf, sizeof buf, nullptr, nullptr, nullptr);
  text += buf;
  voxtral4b_stream_close(s);
  return rc == 0 ? text : "failed";
}

TEST(Voxtral4bStream, DecoderThreadWritesWhatTheCallerWould) {
  voxtral4b_context* c = open(write_model("read_live", {{"seed", "5"}}));
  ASSERT_NE(c, nullptr);
  const std::string plain = stream_text(c);
  EXPECT_NE(plain, "failed");
  EXPECT_FALSE(plain.empty());
  const Env env("SONUS_VOXTRAL4B_STREAM_DECODER_THREAD", "1");
  EXPECT_EQ(stream_text(c), plain);
  voxtral4b_free(c);
}

TEST(Voxtral4bStream, CloseStopsTheDecoderThread) {
  const Env env("SONUS_VOXTRAL4B_STREAM_DECODER_THREAD", "1");
  voxtral4b_context* c = open(write_model("close", {}));
  ASSERT_NE(c, nullptr);
  // waiting: nothing to decode before the prefill
  voxtral4b_stream* s = voxtral4b_stream_open(c, 0, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->thread.joinable());
  voxtral4b_stream_close(s);
  // decoding: the feed's prefill hands 13 embeddings to the thread, closed at once
  s = voxtral4b_stream_open(c, 0, 0);
  ASSERT_NE(s, nullptr);
  const auto pcm = tone(16000);
  ASSERT_EQ(voxtral4b_stream_feed(s, pcm.data(), 16000), 0);
  EXPECT_TRUE(s->prefilled);
  voxtral4b_stream_close(s);
  voxtral4b_free(c);
}

}  // namespace
