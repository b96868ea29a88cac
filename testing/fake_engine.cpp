/*
 * Implements the speech engine's function table and the aligner with plain signal measurements in
 * place of a model. Audio is cut into 10 ms frames, frames are marked voiced by loudness and
 * joined into regions, and a region's zero crossings give the frequency that selects a phrase.
 * Voice detection, recognition and alignment share these helpers, so they agree on where speech
 * lies. Handles are heap objects cast to the engine's opaque pointer types and freed by the
 * matching close or free function. Call counts and the simulated cost are process-wide, shared by
 * all sessions, and the tables take effect once installed through the environment switch or the
 * scoped class.
 */
#include "testing/fake_engine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "models/folders.h"
#include "platform/known_folders.h"
#include "testing/fixtures.h"
#include "transcription/audio_load.h"
#include "text/utf8.h"

namespace quorle::testing {
namespace {

// What a sonus_session pointer really points to. The backend name is kept because recognise picks
// its output form by it.
struct FakeSession {
  std::string backend;
};
struct FakeToken {
  std::string text;
  int64_t t0, t1;
};
// Times are counted in 10 ms frames from the start of the samples, so 150 means 1.5 s. Tokens are
// filled only for parakeet sessions.
struct FakeSegment {
  std::string text;
  int64_t t0, t1;
  std::vector<FakeToken> tokens;
};
struct FakeResult {
  std::vector<FakeSegment> segments;
};
// Has no state; it only gives vad_load a distinct non-null handle that vad_free can delete.
struct FakeVad {};

// Atomic because it can be set while recognitions read it on other threads.
std::atomic<double> g_cost_ns{0};

constexpr int kFrame = 160;  // 10 ms
constexpr float kEnergy = 0.02f;

std::vector<bool> voiced_frames(const float* s, int n) {
  // The division drops a tail shorter than one frame: 1000 samples give 6 frames and the last 40
  // samples are ignored.
  std::vector<bool> out(static_cast<std::size_t>(n / kFrame));
  for (std::size_t f = 0; f < out.size(); ++f) {
    double sum = 0;
    for (int i = 0; i < kFrame; ++i) {
      double v = s[f * kFrame + static_cast<std::size_t>(i)];
      sum += v * v;
    }
    // Root mean square of the frame, so the sign of the samples does not matter and one stray peak
    // counts for little.
    out[f] = std::sqrt(sum / kFrame) >= kEnergy;
  }
  return out;
}

// Voiced regions in frames, with short dips (under `min_silence` frames) bridged and
// regions under `min_speech` frames dropped.
std::vector<std::pair<int, int>> regions(const std::vector<bool>& v, int min_speech, int min_silence) {
  std::vector<std::pair<int, int>> out;
  int n = static_cast<int>(v.size());
  int i = 0;
  while (i < n) {
    while (i < n && !v[static_cast<std::size_t>(i)]) ++i;
    if (i >= n) break;
    int b = i, e = i;
    while (i < n) {
      if (v[static_cast<std::size_t>(i)]) {
        // The end is exclusive and moves only on voiced frames, so trailing silence never becomes
        // part of a region.
        e = ++i;
        continue;
      }
      int j = i;
      while (j < n && !v[static_cast<std::size_t>(j)]) ++j;
      // A dip is bridged only when speech follows it. With min_silence 30, 29 quiet frames are
      // joined and 30 split the region.
      if (j < n && j - i < min_silence) {
        i = j;
        continue;
      }
      break;
    }
    // The length is tested after bridging, so two short bursts with a small dip between them can
    // pass together where neither would alone.
    if (e - b >= min_speech) out.emplace_back(b, e);
    i = std::max(i, e);
  }
  return out;
}

// On a tie the earlier table entry stays, because the comparison is strict: 500 Hz gives the 400
// Hz tone.
const FakeTone* nearest_tone(double hz) {
  const FakeTone* best = nullptr;
  for (const auto& t : fake_tones())
    if (!best || std::abs(t.hz - hz) < std::abs(best->hz - hz)) best = &t;
  return best;
}

// A sine changes sign twice per cycle, so about 800 changes in one second give 400 Hz. A bridged
// silent dip adds time but hardly any crossings, which pulls the estimate down.
double tone_of(const float* s, int b, int e) {
  int crossings = 0;
  for (int i = b + 1; i < e; ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  return crossings / 2.0 / ((e - b) / 16000.0);
}

// Spins instead of sleeping, so the cost shows up as processor time. At 1000 ns per sample, 16000
// samples take 16 ms.
void busy(int n) {
  double ns = g_cost_ns.load();
  if (ns <= 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(ns * n));
  while (std::chrono::steady_clock::now() < until) {
  }
}

sonus_session* open(const char* path, const char* backend, int) {
  std::error_code ec;
  // Either a file or a folder counts as a model. A missing path returns null before the counters
  // change, so opens counts successes only.
  if (!std::filesystem::is_regular_file(path, ec) && !std::filesystem::is_directory(path, ec)) return nullptr;
  auto& st = fake_engine_stats();
  ++st.opens;
  {
    std::lock_guard lock(st.mu);
    st.opened.push_back(std::string(path) + "|" + backend);
  }
  return reinterpret_cast<sonus_session*>(new FakeSession{backend});
}
// The text belongs to the session and is valid only until close.
const char* backend_name(const sonus_session* s) { return reinterpret_cast<const FakeSession*>(s)->backend.c_str(); }
void close(sonus_session* s) {
  ++fake_engine_stats().closes;
  delete reinterpret_cast<FakeSession*>(s);
}

sonus_result* recognise(sonus_session* session, const float* s, int n, const char*) {
  auto& st = fake_engine_stats();
  ++st.transcribes;
  int now = ++st.in_flight;
  // Raises the recorded peak without a lock. A failed exchange reloads m, so the loop ends once
  // this call has stored its count or another thread has stored one at least as high.
  for (int m = st.max_in_flight.load(); now > m && !st.max_in_flight.compare_exchange_weak(m, now);) {
  }
  // Long enough that overlapping calls would be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  busy(n);
  const bool per_char = reinterpret_cast<FakeSession*>(session)->backend == "parakeet";
  auto* r = new FakeResult;
  bool failed = false;
  // Regions need 5 voiced frames (50 ms) and are split by 30 quiet ones (300 ms). kFakeAligner
  // uses the same numbers so that its spans match the sentences made here.
  for (auto [b, e] : regions(voiced_frames(s, n), 5, 30)) {
    const FakeTone* tone = nearest_tone(tone_of(s, b * kFrame, e * kFrame));
    // Tested before the parakeet case, so a tone without a phrase fails the whole call on every
    // backend, even when earlier regions were recognised.
    if (!tone || !tone->phrase) {
      failed = true;
      break;
    }
    if (per_char && !tone->parakeet_hears) continue;
    // As a recogniser writes it: each phrase a sentence with its full stop.
    const std::string sentence = std::string(tone->phrase) + "。";
    FakeSegment seg{sentence, b, e, {}};
    if (per_char) {
      std::u32string chars = text::decode(sentence);
      seg.text.clear();  // the text comes from the tokens
      for (std::size_t i = 0; i < chars.size(); ++i) {
        // Splits the region evenly by character. A 100-frame region with 4 characters gives 0-25,
        // 25-50, 50-75 and 75-100 from its start; each token ends where the next begins, and the
        // last ends exactly at e.
        int64_t t0 = b + static_cast<int64_t>((e - b) * i / chars.size());
        int64_t t1 = b + static_cast<int64_t>((e - b) * (i + 1) / chars.size());
        seg.tokens.push_back({text::encode(std::u32string(1, chars[i])), t0, t1});
      }
    }
    r->segments.push_back(std::move(seg));
  }
  // Must come before the failure return, or a failed call would stay counted as running.
  --st.in_flight;
  if (failed) {
    delete r;
    return nullptr;
  }
  return reinterpret_cast<sonus_result*>(r);
}
sonus_result* transcribe(sonus_session* s, const float* x, int n) { return recognise(s, x, n, nullptr); }

const FakeResult& R(const sonus_result* r) { return *reinterpret_cast<const FakeResult*>(r); }
void result_free(sonus_result* r) { delete reinterpret_cast<FakeResult*>(r); }
int n_segments(const sonus_result* r) { return static_cast<int>(R(r).segments.size()); }
// Points into the result, so callers must copy the text if they need it after result_free.
const char* segment_text(const sonus_result* r, int i) {
  return R(r).segments[static_cast<std::size_t>(i)].text.c_str();
}
int64_t segment_t0(const sonus_result* r, int i) { return R(r).segments[static_cast<std::size_t>(i)].t0; }
int64_t segment_t1(const sonus_result* r, int i) { return R(r).segments[static_cast<std::size_t>(i)].t1; }
int n_tokens(const sonus_result* r, int i) {
  return static_cast<int>(R(r).segments[static_cast<std::size_t>(i)].tokens.size());
}
const FakeToken& T(const sonus_result* r, int i, int j) {
  return R(r).segments[static_cast<std::size_t>(i)].tokens[static_cast<std::size_t>(j)];
}
const char* token_text(const sonus_result* r, int i, int j) { return T(r, i, j).text.c_str(); }
int64_t token_t0(const sonus_result* r, int i, int j) { return T(r, i, j).t0; }
int64_t token_t1(const sonus_result* r, int i, int j) { return T(r, i, j).t1; }
float token_p(const sonus_result*, int, int) { return 0.9f; }

sonus_firered_vad* vad_load(const char* path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  ++fake_engine_stats().vad_loads;
  return reinterpret_cast<sonus_firered_vad*>(new FakeVad);
}
// Returns -1 for under 400 samples and leaves both outputs untouched. Otherwise it returns 0 with
// start and end pairs in seconds, in a malloc buffer that passes to the caller. The limits are
// turned into frames by * 100, so 0.25 s is 25 frames.
int vad_detect(const sonus_firered_vad*, const float* s, int32_t n, float** out, int32_t* count, float,
               float min_speech_s, float min_silence_s) {
  if (n < 400) return -1;
  auto rs = regions(voiced_frames(s, n), static_cast<int>(min_speech_s * 100), static_cast<int>(min_silence_s * 100));
  *count = static_cast<int32_t>(rs.size());
  *out = nullptr;
  // No speech is a success with a count of 0 and a null buffer, not an error.
  if (rs.empty()) return 0;
  *out = static_cast<float*>(std::malloc(rs.size() * 2 * sizeof(float)));
  for (std::size_t i = 0; i < rs.size(); ++i) {
    (*out)[2 * i] = static_cast<float>(rs[i].first) / 100.0f;
    (*out)[2 * i + 1] = static_cast<float>(rs[i].second) / 100.0f;
  }
  return 0;
}
void vad_free(sonus_firered_vad* v) { delete reinterpret_cast<FakeVad*>(v); }

// No Silero model exists in the fake: the fallback finds no context.
whisper_vad_context* silero_init(const char*, transcription::VadContextOptions) { return nullptr; }
whisper_vad_segments* silero_segments(whisper_vad_context*, transcription::VadDetectOptions, const float*, int) {
  return nullptr;
}
int silero_n(const whisper_vad_segments*) { return 0; }
float silero_t(const whisper_vad_segments*, int) { return 0; }
void silero_segments_free(whisper_vad_segments*) {}
void silero_free(whisper_vad_context*) {}
const char* no_error() { return ""; }

// Filled by position, so the order must follow the fields of EngineApi. Neighbours such as
// token_t0 and token_t1 have the same signature, and the compiler would not notice a swap.
const transcription::EngineApi kFake{
    open,        backend_name, close,       transcribe,      recognise, result_free, n_segments, segment_text,
    segment_t0,  segment_t1,   n_tokens,    token_text,      token_t0,  token_t1,    token_p,    vad_load,
    vad_detect,  vad_free,     silero_init, silero_segments, silero_n,  silero_t,    silero_t,   silero_segments_free,
    silero_free, no_error, nullptr,
};

const transcription::Aligner kFakeAligner{
    []() -> Result<transcription::AlignModelKind> { return transcription::AlignModelKind::Gguf; },
    [](const std::string& path, const std::string& text, double start,
       transcription::AlignModelKind) -> Result<transcription::ChunkAlignment> {
      auto samples = transcription::load_audio_16k(path);
      if (!samples) return fail("读取切段音频样本失败：" + samples.error());
      const int n = static_cast<int>(samples->size());
      const double d = n / 16000.0;
      Segment seg;
      seg.text = text;
      seg.start = start;
      seg.end = start + d;
      // One character per word, as the real aligner gives them. The sentences go onto
      // the voiced regions in order, as alignment finds them in the speech; when they do
      // not pair up, the characters spread over the whole chunk.
      std::vector<std::u32string> sentences(1);
      // Whitespace is dropped and each full stop closes a sentence and stays in it. A tail without
      // a full stop counts as a sentence of its own.
      for (char32_t c : text::decode(text)) {
        if (text::is_white_space(c)) continue;
        sentences.back().push_back(c);
        if (c == U'。') sentences.emplace_back();
      }
      // Text that ends in a full stop leaves an empty sentence behind, which would upset the count
      // compared with the spans below.
      if (sentences.back().empty()) sentences.pop_back();
      std::vector<std::pair<double, double>> spans;
      for (auto [b, e] : regions(voiced_frames(samples->data(), n), 5, 30))
        spans.emplace_back(b * kFrame / 16000.0, e * kFrame / 16000.0);
      // Happens, for example, when a parakeet session skipped the 2000 Hz tone: the audio then has
      // one region more than the text has sentences.
      if (spans.size() != sentences.size()) {
        std::u32string all;
        for (const auto& t : sentences) all += t;
        sentences.assign(1, all);
        spans.assign(1, {0.0, d});
      }
      std::vector<WordTimestamp> words;
      for (std::size_t k = 0; k < sentences.size(); ++k) {
        const auto [b, e] = spans[k];
        const std::u32string& chars = sentences[k];
        for (std::size_t i = 0; i < chars.size(); ++i) {
          WordTimestamp w;
          w.word = text::encode(std::u32string(1, chars[i]));
          // Offset by the chunk's start. With start 10, a span of 0.5 to 1.5 and 4 characters, the
          // second one runs from 10.75 to 11.0.
          w.start = start + b + (e - b) * static_cast<double>(i) / static_cast<double>(chars.size());
          w.end = start + b + (e - b) * static_cast<double>(i + 1) / static_cast<double>(chars.size());
          words.push_back(std::move(w));
        }
      }
      // Tightens the segment to its words; empty text keeps the whole chunk's times. The ends are
      // read before the words are moved away.
      if (!words.empty()) {
        seg.start = words.front().start;
        seg.end = words.back().end;
        seg.words = std::move(words);
      }
      return transcription::ChunkAlignment(std::move(seg));
    },
};

}  // namespace

// Bursts should last at least 0.05 s to count as speech. With a gap of 0.2 s the region finder
// bridges neighbouring bursts and measures one blended tone.
void write_tone_bursts(const std::filesystem::path& wav, const std::vector<double>& hz, double burst_s, double gap_s) {
  std::vector<int16_t> pcm;
  auto silence = [&](double s) { pcm.insert(pcm.end(), static_cast<std::size_t>(s * 16000), 0); };
  silence(gap_s);
  for (double f : hz) {
    auto n = static_cast<std::size_t>(burst_s * 16000);
    for (std::size_t i = 0; i < n; ++i)
      pcm.push_back(static_cast<int16_t>(16000 * std::sin(2 * M_PI * f * static_cast<double>(i) / 16000.0)));
    silence(gap_s);
  }
  write_wav_16k(wav, pcm);
}

const std::vector<FakeTone>& fake_tones() {
  // Neighbouring tones are at least 200 Hz apart, so an estimate that is off by less than 100 Hz
  // still finds its phrase.
  static const std::vector<FakeTone> t = {
      {400, "今天天气很好"}, {600, "我们去公园散步"}, {800, "晚上一起吃饭"},       {1000, "明天见"},
      {1200, "谢谢大家"},    {1500, nullptr},         {2000, "漏掉的句子", false},
  };
  return t;
}

FakeEngineStats& fake_engine_stats() {
  static FakeEngineStats s;
  return s;
}

// Call it between runs: a recognition still in progress would later take in_flight below zero. The
// lock covers only the list of opened paths, as the counters are atomic.
void reset_fake_engine_stats() {
  auto& s = fake_engine_stats();
  s.opens = s.closes = s.transcribes = s.in_flight = s.max_in_flight = s.vad_loads = 0;
  std::lock_guard lock(s.mu);
  s.opened.clear();
}

void set_fake_engine_cost_ns_per_sample(double ns) { g_cost_ns.store(ns); }

const transcription::EngineApi& fake_engine_api() { return kFake; }
const transcription::Aligner& fake_aligner() { return kFakeAligner; }

bool install_fake_engine_from_env() {
  const char* on = std::getenv("QUORLE_FAKE_ENGINE");
  if (!on || std::string(on) != "1") return false;
  transcription::set_engine_api(&kFake);
  transcription::set_aligner(&kFakeAligner);
  // Leaves an existing file alone, so a real model in the folder is not overwritten. Errors from
  // creating the folder are ignored.
  auto place = [](const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream(file, std::ios::binary) << "stand-in";
  };
  place(platform::app_data_dir() / "resources" / "firered-vad.gguf");
  // A slower recogniser, so a window test can act while a run is under way.
  if (const char* cost = std::getenv("QUORLE_FAKE_ENGINE_COST_NS"); cost && *cost) {
    double ns = 0;
    // Text that is not a number leaves ns at 0, which makes busy return at once.
    std::from_chars(cost, cost + std::strlen(cost), ns);
    g_cost_ns.store(ns);
  }
  const char* listed = std::getenv("QUORLE_FAKE_ENGINE_MODELS");
  std::string names = listed && *listed ? listed : "qwen3-asr-0.6b-q8_0";
  if (auto dir = models::get_model_cache_dir())
    for (std::size_t at = 0; at <= names.size();) {
      // The min turns "not found" into the string's end. For "a,b" at goes 0, 2, 4, and 4 is past
      // the size of 3, which ends the loop.
      std::size_t comma = std::min(names.find(',', at), names.size());
      std::string name = names.substr(at, comma - at);
      // Empty names, as from a doubled comma, and names with a slash are skipped.
      if (!name.empty() && name.find('/') == std::string::npos) place(*dir / (name + ".gguf"));
      at = comma + 1;
    }
  std::printf("[test] stand-in speech engine installed\n");
  // Flushed so that a process reading the output through a pipe sees the line at once.
  std::fflush(stdout);
  return true;
}

ScopedFakeEngine::ScopedFakeEngine() {
  transcription::set_engine_api(&kFake);
  transcription::set_aligner(&kFakeAligner);
}
// Sets both to null and does not restore what was installed before, so the end of an inner scope
// also removes the engine of an outer one.
ScopedFakeEngine::~ScopedFakeEngine() {
  transcription::set_engine_api(nullptr);
  transcription::set_aligner(nullptr);
}

}  // namespace quorle::testing
