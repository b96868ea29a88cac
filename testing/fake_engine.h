#pragma once
// A stand-in speech engine for test builds and qdev (no model weights exist here): an
// energy detector for voice activity, and a recogniser that names each voiced region by
// its tone: the frequency picks a phrase from a fixed table, written as a sentence with
// its full stop. Sessions opened with the
// backend "parakeet" answer with one timed token per character. It counts its calls so
// tests can see loads, releases and whether recognitions ever overlapped.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "transcription/aligner.h"
#include "transcription/engine_api.h"

namespace quorle::testing {

struct FakeTone {
  double hz;
  const char* phrase;          // null: the recogniser fails on this tone
  bool parakeet_hears = true;  // false: parakeet sessions give no text for it
};
// 400, 600, 800, 1000, 1200 Hz name phrases; 1500 Hz makes recognition fail; 2000 Hz is
// heard by every backend except parakeet.
const std::vector<FakeTone>& fake_tones();

struct FakeEngineStats {
  std::atomic<int> opens{0}, closes{0}, transcribes{0}, in_flight{0}, max_in_flight{0};
  std::atomic<int> vad_loads{0};
  std::mutex mu;
  std::vector<std::string> opened;  // "path|backend" per open
};
FakeEngineStats& fake_engine_stats();
void reset_fake_engine_stats();
// Busy work per sample inside each recognition, for benchmarks.
void set_fake_engine_cost_ns_per_sample(double ns);

const transcription::EngineApi& fake_engine_api();
// Aligns each chunk's text one character per word: its sentences onto the chunk's voiced
// regions in order when there are as many of each, else evenly over the whole chunk.
const transcription::Aligner& fake_aligner();

// A 16 kHz mono 16-bit WAV file: `gap_s` of silence, then each tone for `burst_s`
// followed by `gap_s` of silence.
void write_tone_bursts(const std::filesystem::path& wav, const std::vector<double>& hz, double burst_s, double gap_s);

// Test builds of quorle: with QUORLE_FAKE_ENGINE=1 in the environment the whole run
// uses the stand-in engine and aligner, and a voice-activity model and the models named
// in QUORLE_FAKE_ENGINE_MODELS (comma-separated names; default qwen3-asr-0.6b-q8_0) are
// put in place (placeholder files the stand-in never reads), so the page finds them
// installed. QUORLE_FAKE_ENGINE_COST_NS slows recognition by that many ns per sample.
// Returns whether the switch was on.
bool install_fake_engine_from_env();

// Installs the fake engine and aligner until destroyed.
class ScopedFakeEngine {
 public:
  ScopedFakeEngine();
  ~ScopedFakeEngine();
  ScopedFakeEngine(const ScopedFakeEngine&) = delete;
  ScopedFakeEngine& operator=(const ScopedFakeEngine&) = delete;
};

}  // namespace quorle::testing
