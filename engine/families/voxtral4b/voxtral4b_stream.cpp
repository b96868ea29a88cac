// The voxtral4b stream: samples in as they arrive, mel frames, encoder chunks over a
// rolling cache, projected audio embeddings, and a decoder that writes one token per
// embedding, on the caller's thread or on a thread of the stream's own. Also the family's
// row in the engine's table, which transcribes a chunk as one stream.
//
// Locks: the model lock serialises everything that touches the model, its caches and the
// audio embeddings; the hand-off lock guards the pending text, the times and whatever the
// decoder thread's wait reads. Always the model lock first.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/sonus_family.h"
#include "engine/core/sonus_log.h"
#include "engine/core/sonus_recipes.h"
#include "engine/families/voxtral4b/voxtral4b_impl.h"

namespace {

constexpr int kMels = 128;
constexpr int kLeadIn = 200;            // zeros before the first sample: the frames come out centred
// This is 32 tokens of 1280 samples. With the 200 lead-in zeros it makes (41160 - 400) / 160 + 1 =
// 255 mel frames; the default chunk of 24 encodes 240 of them, which gives 30 audio embeddings, so
// the prefill still waits for 9 more from the caller's audio.
constexpr int kWarmUp = 40960;          // 2.56 s of zeros fed at open
constexpr int kSamplesPerToken = 1280;  // 80 ms
// Ten more tokens. With the 32 of the warm-up a flush reaches 42 embeddings even when the caller
// fed nothing, which is above the 39 the prefill needs.
constexpr int kTail = 12800;            // 800 ms of silence after the audio at flush
constexpr int kPrefill = 39;            // the begin token, 38 streaming pads, one audio embedding each
// Step k of the decoder writes position 39 + k, so 528 steps fill the cache to its last position,
// 566. Raising kVoxtral4bMaxSteps beyond that needs a larger value here.
constexpr int kCacheSize = 567;         // the prefill and every decode step fit
constexpr int kBeginId = 1, kEndId = 2, kPadId = 32, kFirstTextId = 1000;

// Only the presence of the variable counts: set to "0" or to nothing, it still switches the option
// on.
bool present(const char* name) { return std::getenv(name) != nullptr; }

// Rounds down to whole 80 ms units of 8 mel frames, with one unit as the least: 250 gives 3 units
// or 24 frames, while 100, 0 and text that is no number all give 8. Multiples of 8 matter because
// 8 mel frames make 4 encoder frames, the group that one audio embedding is projected from.
int chunk_frames() {
  const char* v = std::getenv("SONUS_VOXTRAL4B_STREAM_CHUNK_MS");
  if (v == nullptr) return 24;
  return 8 * std::max(1, std::atoi(v) / 80);
}

// Read once per process, unlike the other switches, so the feeds and the flush of a stream cannot
// disagree about the mode.
bool batch_encoder() {
  static const bool on = present("SONUS_VOXTRAL4B_STREAM_BATCH_ENCODER");
  return on;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Inserting at the front shifts every index, so this has to come before the first frame is cut,
// while mel_offset is still 0. Later calls return at the flag. The caller holds the model lock.
void ensure_lead_in(voxtral4b_stream* s) {
  if (s->lead_in) return;
  s->samples.insert(s->samples.begin(), kLeadIn, 0.0f);
  s->lead_in = true;
}

// Frames every whole 400-sample window not yet framed. False when the front end fails.
bool mel_step(voxtral4b_stream* s) {
  // mel_offset is where the next window starts in the buffer. Samples are kept after framing,
  // because the batch encoder and print_diff go over the whole audio again.
  const size_t S = s->samples.size(), c = s->mel_offset;
  // The first test also keeps the unsigned S - 400 from wrapping round.
  if (S < 400 || S - 400 < c) return true;
  // After the warm-up the offset stands at 255 * 160 = 40800. A feed of 1600 samples brings S to
  // 42760, and (42760 - 40800 - 400) / 160 + 1 gives 10 new frames.
  const int a = static_cast<int>((S - c - 400) / 160 + 1);
  int frames = 0;
  // a windows of 400 samples with a hop of 160 span exactly 160 * a + 240 samples, so the front
  // end is given nothing it would have to leave over.
  const std::vector<float> m = voxtral4b_stream_mel(s->ctx, s->samples.data() + c, 160 * a + 240, &frames);
  if (m.empty()) return false;
  // The rows below are cut with a stride of a, so another frame count would mix the mel bands.
  if (frames != a) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtral4bStreamTag, "mel mismatch: expected %d frames, got %d", a, frames);
    return false;
  }
  for (int b = 0; b < kMels; ++b) {
    const float* row = m.data() + static_cast<size_t>(b) * static_cast<size_t>(a);
    s->mel[static_cast<size_t>(b)].insert(s->mel[static_cast<size_t>(b)].end(), row, row + a);
  }
  // Advances by hops, not by windows: the last 240 samples used are read again by the next frame.
  // A failure returns before this, so the same samples are framed again next time.
  s->mel_offset += 160 * static_cast<size_t>(a);
  return true;
}

// One row speaks for all 128, since they grow and shrink by the same amount.
int mel_frames(const voxtral4b_stream* s) { return static_cast<int>(s->mel[0].size()); }

// The first n buffered frames through the encoder. False when the chunk's graph fails; the
// frames then stay.
bool encode_frames(voxtral4b_stream* s, int n) {
  // n has to be even, as p0 moves on by n / 2 below. Both callers pass multiples of 8.
  std::vector<float> block(static_cast<size_t>(kMels) * static_cast<size_t>(n));
  for (int b = 0; b < kMels; ++b) std::copy_n(s->mel[static_cast<size_t>(b)].begin(), n, block.begin() + b * n);
  const std::vector<float> out =
      voxtral4b_encode_chunk(s->ctx, s->cache, block.data(), n, s->p0, s->mel_ctx, s->conv_ctx);
  if (out.empty()) return false;
  // Output is queued before the mel frames are dropped and the position moves, and all three
  // happen only after success, so a failed chunk can be tried again from the same p0.
  s->pending.insert(s->pending.end(), out.begin(), out.end());
  for (auto& row : s->mel) row.erase(row.begin(), row.begin() + n);
  s->p0 += n / 2;
  return true;
}

// Leaves fewer than one chunk of frames behind; they wait for the next feed, or for the flush to
// pad them.
bool encode_chunks(voxtral4b_stream* s) {
  while (mel_frames(s) >= s->chunk)
    if (!encode_frames(s, s->chunk)) return false;
  return true;
}

// The rows and their count change together under the hand-off lock, since the decoder thread's
// wait looks at the stream's state without the model lock. The caller already holds the model
// lock, which keeps the lock order.
void add_embeddings(voxtral4b_stream* s, const float* rows, int m) {
  std::lock_guard<std::mutex> hand(s->handoff_mu);
  s->audio.insert(s->audio.end(), rows, rows + static_cast<size_t>(m) * static_cast<size_t>(s->dim));
  s->n_audio += m;
}

// Complete groups of 4 pending frames become audio embeddings. False on failure.
bool project_step(voxtral4b_stream* s) {
  const size_t D = s->ctx->hp.audio_d_model;
  // Integer division leaves up to 3 encoder frames pending: 14 of them give 3 embeddings and keep
  // 2.
  const int m = static_cast<int>(s->pending.size() / D / 4);
  if (m == 0) return true;
  const std::vector<float> emb = voxtral4b_project(s->ctx, s->pending.data(), m);
  // An empty result fails this test too, and so does a projector whose width differs from the
  // decoder's. The pending frames are then still in place.
  if (emb.size() != static_cast<size_t>(m) * static_cast<size_t>(s->dim)) return false;
  add_embeddings(s, emb.data(), m);
  s->pending.erase(s->pending.begin(), s->pending.begin() + static_cast<std::ptrdiff_t>(4 * m * D));
  return true;
}

// The first 39 positions in one pass, once 39 audio embeddings exist: 0 (also when not yet
// due), or -1 embedding, -2 cache, -3 step.
int prefill(voxtral4b_stream* s) {
  // n_audio can be read here without the hand-off lock because its writers hold the model lock, as
  // the caller of this does.
  if (s->prefilled || s->n_audio < kPrefill) return 0;
  voxtral4b_context* c = s->ctx;
  std::vector<int32_t> ids(kPrefill, kPadId);
  ids[0] = kBeginId;
  float* rows = voxtral4b_embed_tokens(c, ids.data(), kPrefill);
  if (rows == nullptr) return -1;
  const size_t D = static_cast<size_t>(s->dim);
  // Token and audio embeddings are summed position by position; both blocks are 39 rows of D
  // floats, so one flat loop covers them.
  for (size_t i = 0; i < kPrefill * D; ++i) rows[i] += s->audio[i];
  // The cache is allocated once per stream. In batch mode a later flush prefills again and reuses
  // it, which is why the clearing below is outside this branch.
  if (!s->kv_made) {
    if (voxtral4b_kv_init(c, kCacheSize) != 1) {
      std::free(rows);
      return -2;
    }
    s->kv_made = true;
  }
  ggml_backend_buffer_clear(c->kv.buffer, 0);
  float* logits = voxtral4b_run_llm_kv(c, rows, kPrefill, 0, nullptr, nullptr);
  // Freed before the result is looked at, so the failing path does not leak the rows.
  std::free(rows);
  if (logits == nullptr) return -3;
  // The slow pass ran without this lock, so a reader could still collect text. It is taken for
  // publishing the state that the decoder thread waits on.
  std::lock_guard<std::mutex> hand(s->handoff_mu);
  s->logits.assign(logits, logits + c->lm.n_vocab_out);
  std::free(logits);
  // The first text token comes from these logits, so 39 embeddings already yield one token before
  // any decode step.
  s->logits_used = false;
  s->prefilled = s->decoding = true;
  // n_past and audio_used start equal and rise together in drain, so audio embedding i always
  // meets cache position i.
  s->n_past = kPrefill;
  s->audio_used = kPrefill;
  return 0;
}

// Ids below 1000 write no text, yet drain still feeds them back as the last token. The caller
// holds the hand-off lock, which guards the text.
void append_token_text(voxtral4b_stream* s, int id) {
  if (id < kFirstTextId) return;
  int len = 0;
  const char* t = s->ctx->vocab.text(id, &len);
  if (t == nullptr) return;
  // the word-start mark U+2581 reads as a space
  const std::string_view piece(t, static_cast<size_t>(len)), mark("\xE2\x96\x81");
  for (size_t from = 0; from <= piece.size();) {
    const size_t at = piece.find(mark, from);
    s->text += piece.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (at == std::string_view::npos) break;
    s->text += ' ';
    from = at + mark.size();
  }
}

// Decodes as far as the audio embeddings go (both locks held): 0, or -1 no logits, -2
// embedding, -3 step.
int drain(voxtral4b_stream* s) {
  // Before the prefill there is nothing to continue from, and after the end token further audio
  // changes nothing; neither is an error.
  if (!s->decoding || s->ended) return 0;
  if (s->logits.empty()) return -1;
  voxtral4b_context* c = s->ctx;
  const size_t D = static_cast<size_t>(s->dim);
  while (true) {
    // A call may stop for want of audio after its token was picked and written. The flag makes the
    // next call go straight to the step with last_token instead of writing that token twice.
    if (!s->logits_used) {
      // Greedy choice; max_element returns the first maximum, so a tie goes to the lower id.
      const int tok = static_cast<int>(std::max_element(s->logits.begin(), s->logits.end()) - s->logits.begin());
      s->logits_used = true;
      if (tok == kEndId) {
        s->ended = true;
        return 0;
      }
      append_token_text(s, tok);
      s->last_token = tok;
    }
    // Checked after the pick, so the logits of the last step still give their token. With 45
    // embeddings the prefill uses 39, six steps use the rest, and seven tokens are picked in all.
    if (s->audio_used >= s->n_audio || s->steps >= kVoxtral4bMaxSteps) return 0;
    float* in = voxtral4b_embed_tokens(c, &s->last_token, 1);
    if (in == nullptr) return -2;
    const float* a = s->audio.data() + static_cast<size_t>(s->audio_used) * D;
    for (size_t i = 0; i < D; ++i) in[i] += a[i];
    float* logits = voxtral4b_run_llm_kv(c, in, 1, s->n_past, nullptr, nullptr);
    std::free(in);
    // The counters have not moved, so the stream still stands before the failed step.
    if (logits == nullptr) return -3;
    s->logits.assign(logits, logits + c->lm.n_vocab_out);
    std::free(logits);
    s->logits_used = false;
    ++s->n_past;
    ++s->audio_used;
    ++s->steps;
  }
}

// Both locks are held for the whole drain, so a feed or a read from another thread waits until the
// decoder has caught up with the audio.
int locked_drain(voxtral4b_stream* s) {
  std::lock_guard<std::mutex> model(s->model_mu);
  std::lock_guard<std::mutex> hand(s->handoff_mu);
  return drain(s);
}

void decoder_main(voxtral4b_stream* s) {
  while (!s->stop) {
    {
      std::unique_lock<std::mutex> hand(s->handoff_mu);
      // Set under the lock just before waiting. The flush polls it to tell a thread that has gone
      // back to waiting from one that has been woken and is about to decode.
      s->idle = true;
      s->cv.wait(hand, [&] { return s->stop || s->can_decode(); });
      if (s->stop) break;
      s->idle = false;
    }
    // The hand-off lock was released above on purpose: waiting for the model lock while holding it
    // would deadlock with a feed, which holds the model lock when add_embeddings asks for the
    // hand-off lock. The state may change in between, so drain tests it again.
    std::lock_guard<std::mutex> model(s->model_mu);
    std::lock_guard<std::mutex> hand(s->handoff_mu);
    const int rc = drain(s);
    if (rc < 0) {
      // retrying would fail the same way: the flush reports it
      s->failure = rc;
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtral4bStreamTag, "decoder thread: decoding failed (%d)", rc);
    }
  }
  s->idle = true;
}

void destroy(voxtral4b_stream* s) {
  if (s->thread.joinable()) {
    {
      // Setting stop under the lock keeps the wake-up from falling between the thread's test of
      // the condition and its sleep, which would leave the join waiting forever.
      std::lock_guard<std::mutex> hand(s->handoff_mu);
      s->stop = true;
    }
    s->cv.notify_all();
    // A drain in progress runs to its end first. Only then may the encoder cache and the stream
    // go, as the thread uses the stream. The context stays with the caller.
    s->thread.join();
  }
  voxtral4b_encoder_cache_free(s->cache);
  delete s;
}

// The streamed embeddings against a whole-audio run of the same samples (printed only).
void print_diff(voxtral4b_stream* s) {
  voxtral4b_context* c = s->ctx;
  // The lead-in zeros are left out for the whole-audio front end; the warm-up and the tail stay
  // in, so both runs cover the same stretch.
  const int n = static_cast<int>(s->samples.size()) - kLeadIn;
  int mels = 0, frames = 0, batch_n = 0, dim = 0;
  float* mel = n > 0 ? voxtral4b_compute_mel(c, s->samples.data() + kLeadIn, n, &mels, &frames) : nullptr;
  float* batch = mel ? voxtral4b_run_encoder(c, mel, mels, frames, &batch_n, &dim) : nullptr;
  std::free(mel);
  sonus_log(GGML_LOG_LEVEL_INFO,
            "voxtral4b_stream DIFF: stream_N=%d batch_N=%d dim=%d stream_T_mel=%d batch_T_mel=%d\n", s->n_audio,
            batch_n, dim, static_cast<int>(2 * s->p0), frames);
  const int count = batch ? std::min(s->n_audio, batch_n) : 0;
  int first = -1;
  for (int i = 0; i < count; ++i) {
    const float* a = s->audio.data() + static_cast<size_t>(i) * static_cast<size_t>(s->dim);
    const float* b = batch + static_cast<size_t>(i) * static_cast<size_t>(dim);
    double dot = 0, na = 0, nb = 0, most = 0;
    for (int k = 0; k < dim; ++k) {
      dot += double(a[k]) * b[k];
      na += double(a[k]) * a[k];
      nb += double(b[k]) * b[k];
      most = std::max(most, std::fabs(double(a[k]) - b[k]));
    }
    // The small term keeps the division defined when a vector is all zeros; the cosine is then 0
    // and counts as divergent.
    const double cosine = dot / (std::sqrt(na) * std::sqrt(nb) + 1e-12);
    if (first < 0 && cosine < 0.999) first = i;
    // Prints the first 8 pairs, then the first pair below 0.999 and the three after it.
    if (i < 8 || (first >= 0 && i <= first + 3)) {
      auto at = [&](const float* v, int k) { return k < dim ? static_cast<double>(v[k]) : 0.0; };
      sonus_log(
          GGML_LOG_LEVEL_INFO,
          "  embed[%3d] cos=%.6f max_abs=%.4f stream[0..3]=[%.4f,%.4f,%.4f,%.4f] batch[0..3]=[%.4f,%.4f,%.4f,%.4f]\n",
          i, cosine, most, at(a, 0), at(a, 1), at(a, 2), at(a, 3), at(b, 0), at(b, 1), at(b, 2), at(b, 3));
    }
  }
  sonus_log(GGML_LOG_LEVEL_INFO, "voxtral4b_stream DIFF: first divergent embed = %d\n", first);
  std::free(batch);
}

}  // namespace

// The two integers are ignored. Cache, thread and warm-up come in that order, and a failure at any
// of them releases what exists through destroy and returns null.
voxtral4b_stream* voxtral4b_stream_open(voxtral4b_context* ctx, int, int) {
  if (ctx == nullptr) return nullptr;
  auto* s = new voxtral4b_stream;
  s->ctx = ctx;
  s->chunk = chunk_frames();
  s->threaded = present("SONUS_VOXTRAL4B_STREAM_DECODER_THREAD");
  // A decoder thread implies live decoding. With neither switch set, feeds go no further than the
  // prefill, and text appears at the flush.
  s->live = s->threaded || present("SONUS_VOXTRAL4B_STREAM_LIVE");
  s->mel.assign(kMels, {});
  // Two mel frames and one encoder-width row carry over from chunk to chunk; zeros stand for what
  // precedes the first chunk.
  s->mel_ctx.assign(2 * kMels, 0.0f);
  s->conv_ctx.assign(ctx->hp.audio_d_model, 0.0f);
  s->dim = static_cast<int>(ctx->hp.llm_d_model);
  // the encoder's window and one chunk: every key a chunk's queries may see is still held
  const int capacity = static_cast<int>(ctx->hp.audio_sliding_window) + s->chunk / 2;
  if (!voxtral4b_encoder_cache_alloc(ctx, s->cache, capacity)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtral4bStreamTag, "encoder cache allocation failed");
    destroy(s);
    return nullptr;
  }
  if (ctx->params.verbosity >= 1) {
    const double mib = static_cast<double>(ggml_backend_buffer_get_size(s->cache.buffer)) / (1024.0 * 1024.0);
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtral4bStreamTag, "enc kv cache %.1f MiB (max_T=%d)", mib, capacity);
  }
  if (s->threaded) {
    try {
      s->thread = std::thread(decoder_main, s);
    } catch (const std::exception&) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtral4bStreamTag, "cannot start the decoder thread");
      destroy(s);
      return nullptr;
    }
  }
  const std::vector<float> zeros(kWarmUp, 0.0f);
  if (voxtral4b_stream_feed(s, zeros.data(), kWarmUp) != 0) {
    destroy(s);
    return nullptr;
  }
  // The warm-up went through the normal feed and was counted there. Times and the flush's padding
  // have to count the caller's samples alone.
  s->user_samples = 0;
  return s;
}

// Returns 0, or -1 for bad arguments, -2 front end, -3 projection, -4 prefill and -5 decoding. The
// samples are appended before any of the later steps can fail, so feeding the same block again
// would double it.
int voxtral4b_stream_feed(voxtral4b_stream* s, const float* pcm, int n) {
  if (s == nullptr || pcm == nullptr || n < 0) return -1;
  if (n == 0) return 0;
  {
    // The block ends before the decoder is woken or run, since both ways of decoding take this
    // mutex themselves.
    std::lock_guard<std::mutex> model(s->model_mu);
    ensure_lead_in(s);
    s->samples.insert(s->samples.end(), pcm, pcm + n);
    s->user_samples += n;
    if (batch_encoder()) return 0;
    if (!mel_step(s)) return -2;
    encode_chunks(s);  // a failed chunk stays buffered for the next feed or the flush
    if (!project_step(s)) return -3;
    if (prefill(s) != 0) return -4;
  }
  // Does not wait for the text. A failure on the decoder thread is not seen here but makes the
  // flush return -9.
  if (s->threaded) {
    s->cv.notify_one();
    return 0;
  }
  if (s->live && locked_drain(s) != 0) return -5;
  return 0;
}

int voxtral4b_stream_flush(voxtral4b_stream* s) {
  if (s == nullptr) return -1;
  const auto start = std::chrono::steady_clock::now();
  const bool timing = present("SONUS_VOXTRAL4B_STREAM_TIMING");
  // Fills the last token and adds the tail. For 16000 samples the remainder is 640, so pad is 640
  // + 12800 = 13440; with the warm-up that makes 70400 samples, exactly 55 tokens.
  const int64_t pad = kTail + (kSamplesPerToken - s->user_samples % kSamplesPerToken) % kSamplesPerToken;
  if (!batch_encoder()) {
    std::lock_guard<std::mutex> model(s->model_mu);
    ensure_lead_in(s);
    s->samples.insert(s->samples.end(), static_cast<size_t>(pad), 0.0f);
    if (!mel_step(s)) return -3;
    if (!encode_chunks(s)) return -4;
    const int F = mel_frames(s);
    if (F > 0) {
      // The frames still missing lie in the silent tail: they are what the front end makes
      // of zeros, as in a whole-audio run of the same samples (a zero frame would not be).
      const std::vector<float> zeros(400, 0.0f);
      int one = 0;
      const std::vector<float> silence = voxtral4b_stream_mel(s->ctx, zeros.data(), 400, &one);
      if (one != 1) return -4;
      // In the same example there are 439 frames; 18 chunks of 24 take 432, the 7 left are padded
      // to 8, and the total of 440 gives 55 embeddings with none pending.
      const int padded = (F + 7) / 8 * 8;
      for (int b = 0; b < kMels; ++b)
        s->mel[static_cast<size_t>(b)].resize(static_cast<size_t>(padded), silence[static_cast<size_t>(b)]);
      if (!encode_frames(s, padded)) return -4;
    }
    if (!project_step(s)) return -5;
  } else {
    // The feed below counts the padding as the caller's audio, so the count is put back
    // afterwards. The feed also takes the model lock itself, so it has to run before the lock is
    // taken here.
    const int64_t before = s->user_samples;
    const std::vector<float> zeros(static_cast<size_t>(pad), 0.0f);
    if (voxtral4b_stream_feed(s, zeros.data(), static_cast<int>(pad)) != 0) return -2;
    std::lock_guard<std::mutex> model(s->model_mu);
    s->user_samples = before;
    const int n = static_cast<int>(s->samples.size()) - kLeadIn;
    if (n <= 0) return 1;
    int mels = 0, frames = 0, count = 0, dim = 0;
    float* mel = voxtral4b_compute_mel(s->ctx, s->samples.data() + kLeadIn, n, &mels, &frames);
    if (mel == nullptr) return -3;
    if (mels != kMels || frames < 1 || frames % 2 != 0) {
      std::free(mel);
      return -4;
    }
    float* emb = voxtral4b_run_encoder(s->ctx, mel, mels, frames, &count, &dim);
    std::free(mel);
    if (emb == nullptr || dim != s->dim) {
      std::free(emb);
      return -4;
    }
    std::lock_guard<std::mutex> hand(s->handoff_mu);
    // Replaces the embeddings instead of adding to them, because this run covers all samples since
    // the stream opened. The decoder state is reset below so that the prefill runs on the new
    // ones.
    s->audio.assign(emb, emb + static_cast<size_t>(count) * static_cast<size_t>(dim));
    s->n_audio = count;
    std::free(emb);
    s->prefilled = s->decoding = false;
    s->logits.clear();
    s->logits_used = true;
  }
  if (present("SONUS_VOXTRAL4B_STREAM_DEBUG")) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtral4bStreamTag, "flush enc_T=%d N_audio=%d user_samples=%lld",
                   static_cast<int>(s->p0), s->n_audio, static_cast<long long>(s->user_samples));
  }
  if (present("SONUS_VOXTRAL4B_STREAM_DIFF") && !batch_encoder()) {
    std::lock_guard<std::mutex> model(s->model_mu);
    print_diff(s);
  }
  if (s->n_audio < kPrefill) return 1;
  if (timing) {
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtral4bStreamTag, "timing: encoder+projector drain @ %.1f ms",
                   ms_since(start));
  }
  if (s->prefilled) {
    if (timing) {
      sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtral4bStreamTag,
                     "timing: prefill REUSED (saved ~250 ms); total @ %.1f ms", ms_since(start));
    }
  } else {
    const auto t = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> model(s->model_mu);
    const int rc = prefill(s);
    // Keeps the three prefill failures apart from the codes above: -1, -2 and -3 become -6, -7 and
    // -8.
    if (rc != 0) return rc - 5;
    if (timing) {
      sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtral4bStreamTag, "timing: prefill (%d tokens) %.1f ms; total @ %.1f ms",
                     kPrefill, ms_since(t), ms_since(start));
    }
  }
  const auto decode_start = std::chrono::steady_clock::now();
  int steps_before = 0;
  {
    std::lock_guard<std::mutex> hand(s->handoff_mu);  // the decoder thread may be stepping
    steps_before = s->steps;
  }
  if (s->threaded) {
    s->cv.notify_one();
    // Polls every millisecond and wakes the thread again each round. The lock is dropped before
    // the notify and the sleep, since the thread needs it to leave its wait.
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::unique_lock<std::mutex> hand(s->handoff_mu);
      if (s->failure != 0) return -9;
      if (s->settled() && s->idle) break;
      hand.unlock();
      s->cv.notify_one();
    }
  } else if (locked_drain(s) != 0) {
    return -9;
  }
  std::lock_guard<std::mutex> hand(s->handoff_mu);
  // A flush that made no steps skips the report, which also keeps ms / n from dividing by zero.
  if (timing && s->steps > steps_before) {
    const double ms = ms_since(decode_start);
    const int n = s->steps - steps_before;
    sonus_log_from(GGML_LOG_LEVEL_INFO, kVoxtral4bStreamTag,
                   "timing: drain %d decode steps in %.1f ms (avg %.1f ms/step); flush total %.1f ms", n, ms, ms / n,
                   ms_since(start));
  }
  if (!s->ended && s->audio_used < s->n_audio) {
    // the step limit stopped the decoder short of the audio's end
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kVoxtral4bStreamTag,
                   "decoding stopped after %d steps with %d audio embeddings left", s->steps,
                   s->n_audio - s->audio_used);
    return -9;
  }
  ++s->n_flushes;
  s->t0 = 0.0;
  // t1 is the length of everything fed since the stream opened, not since the last flush: 16000
  // samples give 1.0.
  s->t1 = static_cast<double>(s->user_samples) / 16000.0;
  return 1;
}

// Hands out at most cap - 1 bytes and removes them, so a longer text comes out over several calls.
// A call with nothing pending returns 0 and an empty string, and still fills in the times.
int voxtral4b_stream_read(voxtral4b_stream* s, char* buf, int cap, double* t0, double* t1, int64_t* n_flushes) {
  if (s == nullptr || buf == nullptr || cap < 1) return -1;
  std::lock_guard<std::mutex> hand(s->handoff_mu);
  const size_t n = std::min(s->text.size(), static_cast<size_t>(cap - 1));
  std::memcpy(buf, s->text.data(), n);
  buf[n] = '\0';
  s->text.erase(0, n);
  if (t0) *t0 = s->t0;
  if (t1) *t1 = s->t1;
  if (n_flushes) *n_flushes = s->n_flushes;
  return static_cast<int>(n);
}

void voxtral4b_stream_close(voxtral4b_stream* s) {
  if (s) destroy(s);
}

namespace {

voxtral4b_context* as(void* ctx) { return static_cast<voxtral4b_context*>(ctx); }

void* open(const sonus_open_request& request) {
  voxtral4b_context_params p = voxtral4b_default_params();
  // Only the settings the request marks as given replace the family's defaults.
  if (request.has_threads) p.n_threads = request.n_threads;
  if (request.has_verbosity) p.verbosity = request.verbosity;
  if (request.has_use_gpu) p.use_gpu = request.use_gpu;
  return voxtral4b_init_from_file(request.model_path, &p);
}

void close(void* ctx) { voxtral4b_free(as(ctx)); }

// One stream per chunk: open, feed everything, flush, read once, close.
sonus_result* transcribe(sonus_session&, void* ctx, const float* samples, int n, const sonus_call&) {
  voxtral4b_stream* s = voxtral4b_stream_open(as(ctx), 0, 0);
  if (s == nullptr) return nullptr;
  std::vector<char> buf(8192);
  double t0 = 0.0, t1 = 0.0;
  // The && chain stops at the first failure, and the close below runs either way. The text is
  // already in buf by then, so it outlives the stream.
  const bool ok = voxtral4b_stream_feed(s, samples, n) == 0 && voxtral4b_stream_flush(s) == 1 &&
                  voxtral4b_stream_read(s, buf.data(), static_cast<int>(buf.size()), &t0, &t1, nullptr) >= 0;
  voxtral4b_stream_close(s);
  return ok ? sonus::stream_text_result(buf.data(), t0, t1) : nullptr;
}

}  // namespace

// A const object at namespace scope has internal linkage in C++; this declaration makes the
// definition below visible to the engine's table.
extern const sonus_family_ops voxtral4b_family_ops;
const sonus_family_ops voxtral4b_family_ops{open, close, transcribe, nullptr, nullptr, nullptr, nullptr};
