// Speech segments from window probabilities, and the voice-activity pass of full
// transcription with its time table.

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/core/sonus_log.h"
#include "engine/families/whisper_vad/whisper_vad.h"

namespace {

// Turns per-window speech probabilities into padded segments, then cuts a recording down to those
// segments and maps times back. Span finding, merging, filtering and padding work in 16 kHz
// samples; finished segments are kept in centiseconds. The full pass opens the model once, runs
// detection, segments the probabilities held by the context, and copies the chosen audio. That
// copy also fills the time table, which must exist before times of the reduced audio can be mapped
// to the recording.
constexpr int kRate = 16000;
constexpr int kLongSilence = 1568;  // 98 ms: a silence this long marks a place to cut
constexpr int kMergeGap = 3200;     // spans closer than 0.2 s are joined
constexpr int kJoinSilence = 1600;  // 0.1 s of silence between kept segments

// Adding 0.5 before the cast rounds non-negative values to the nearest centisecond. One
// centisecond is 160 samples, so a sample position can shift in a round trip: 512 gives 3 cs,
// which to_samples turns into 480.
int64_t to_cs(double samples) { return static_cast<int64_t>(samples / kRate * 100 + 0.5); }
int to_samples(int64_t cs) { return static_cast<int>(cs / 100.0 * kRate + 0.5); }

// A range in samples whose end is exclusive, so end - start is its length.
struct Span {
  int start;
  int end;
};

}  // namespace

whisper_vad_segments* whisper_vad_segments_from_prob_list(const float* probs, int n_probs, int n_window,
                                                          const whisper_vad_options& o) {
  static const char* fn = "whisper_vad_segments_from_probs";
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: detecting speech timestamps using %d probabilities\n", fn, n_probs);
  const int window = n_window;
  const int audio_length = n_probs * window;
  const int min_speech = o.min_speech_ms * 16;
  const int min_silence = o.min_silence_ms * 16;
  const int pad = o.speech_padding_ms * 16;
  int max_speech;
  // The limit keeps only whole seconds and leaves room for padding on both sides plus one window:
  // 30 s with 30 ms padding and a 512-sample window gives 480000 - 960 - 512 = 478528. Very large
  // and negative results both become 1073741823, in effect no limit.
  if (o.max_speech_s > 100000.0f) {
    max_speech = 1073741823;
  } else {
    int64_t v = static_cast<int64_t>(std::trunc(o.max_speech_s)) * kRate - 2 * static_cast<int64_t>(pad) - window;
    if (v > 2147483647) v = 1073741823;
    max_speech = static_cast<int32_t>(v);
    if (max_speech < 0) max_speech = 1073741823;
  }
  // Two thresholds stop a span from flickering: with 0.5, speech starts at 0.5 but silence starts
  // only below 0.35. Probabilities in between neither start a silence nor end one.
  const float neg_threshold = std::max(o.threshold - 0.15f, 0.01f);

  std::vector<Span> spans;
  bool triggered = false, open = false;
  // Zero means "not set" for temp_end and prev_end. This works because a silence can begin only
  // after the window that opened the span, so its position is above 0. temp_end is where the
  // current silence began, prev_end the latest place to cut, and next_start where speech resumed
  // after it.
  int start = 0, temp_end = 0, prev_end = 0, next_start = 0;
  for (int i = 0; i < n_probs; ++i) {
    const float p = probs[i];
    const int cur = i * window;
    if (p >= o.threshold && temp_end != 0) {
      temp_end = 0;
      // Only the first return of speech after prev_end is recorded; later pauses too short to move
      // prev_end leave it alone.
      if (next_start < prev_end) next_start = cur;
    }
    if (p >= o.threshold && !triggered) {
      triggered = open = true;
      start = cur;
      continue;
    }
    if (triggered && cur - start > max_speech) {
      if (prev_end != 0) {
        spans.push_back({start, prev_end});
        // next_start still below prev_end means speech has not resumed since the cut, so the span
        // simply ends. Otherwise the rest continues as a new span from next_start, and this window
        // still goes through the silence check below.
        if (next_start < prev_end) {
          triggered = open = false;
        } else {
          start = next_start;
        }
        prev_end = next_start = temp_end = 0;
      } else {
        // With no long silence to cut at, the span ends at the current window, and a later window
        // at or above the threshold opens the next one.
        spans.push_back({start, cur});
        prev_end = next_start = temp_end = 0;
        triggered = open = false;
        continue;
      }
    }
    if (p < neg_threshold && triggered) {
      if (temp_end == 0) temp_end = cur;
      // A cut place matters only while the span stays open, so it needs min_silence to be longer
      // than this silence. With 512-sample windows and 100 ms, the silence reaches 2048 samples,
      // passes both tests in the same window and closes the span.
      if (cur - temp_end > kLongSilence) prev_end = temp_end;
      if (cur - temp_end < min_silence) continue;
      // The span ends where the silence began, not where it was confirmed.
      if (temp_end - start > min_speech) spans.push_back({start, temp_end});
      prev_end = next_start = temp_end = 0;
      triggered = open = false;
    }
  }
  // Speech still open at the end runs to the end of the last window, including any unconfirmed
  // silence. That can lie beyond the last real sample when the final window was partly filled;
  // whisper_vad_reduce clamps it.
  if (open && audio_length - start > min_speech) spans.push_back({start, audio_length});

  if (spans.size() >= 2) {
    int merged = 0;
    for (size_t i = 0; i + 1 < spans.size();) {
      // The index stays put after a join, so the widened span is compared with its new neighbour
      // and a whole chain can collapse into one.
      if (spans[i + 1].start - spans[i].end < kMergeGap) {
        spans[i].end = spans[i + 1].end;
        spans.erase(spans.begin() + static_cast<long>(i) + 1);
        ++merged;
      } else {
        ++i;
      }
    }
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: Merged %d adjacent segments, now have %d segments\n", fn, merged,
              static_cast<int>(spans.size()));
  }

  for (size_t i = 0; i < spans.size();) {
    const int len = spans[i].end - spans[i].start;
    // Runs after merging so that short pieces get the chance to join a neighbour first. It also
    // covers spans cut by the length limit, which were added without a length check.
    if (len < min_speech) {
      sonus_log(GGML_LOG_LEVEL_INFO, "%s: Removing segment %d (too short: %d samples)\n", fn, static_cast<int>(i), len);
      spans.erase(spans.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: Final speech segments after filtering: %d\n", fn, static_cast<int>(spans.size()));

  auto* out = new (std::nothrow) whisper_vad_segments;
  if (!out) return nullptr;
  const size_t n = spans.size();
  for (size_t i = 0; i < n; ++i) {
    Span& s = spans[i];
    if (i == 0) s.start = s.start > pad ? s.start - pad : 0;
    if (i + 1 < n) {
      Span& next = spans[i + 1];
      const int gap = next.start - s.end;
      // Neighbours share a gap too small for both pads, so padding never makes them overlap.
      // Merging left gaps of at least 3200 samples, so this branch needs padding above 100 ms.
      if (gap < 2 * pad) {
        const int half = gap / 2;
        s.end += half;
        next.start = next.start > half ? next.start - half : 0;
      } else {
        s.end = s.end + pad < audio_length ? s.end + pad : audio_length;
        // The next span's start is padded here, before its own turn, which is why only the first
        // span pads its start separately. For example, a lone span 10240 to 20480 with 480 padding
        // becomes 9760 to 20960, or 61 to 131 cs.
        next.start = next.start > pad ? next.start - pad : 0;
      }
    } else {
      s.end = s.end + pad < audio_length ? s.end + pad : audio_length;
    }
    const whisper_vad_segment seg{to_cs(s.start), to_cs(s.end)};
    out->data.push_back(seg);
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: VAD segment %d: start = %.2f, end = %.2f (duration: %.2f)\n", fn,
              static_cast<int>(i), seg.start / 100.0, seg.end / 100.0, (seg.end - seg.start) / 100.0);
  }
  return out;
}

// Needs an earlier detection on the context. The probabilities stay there, so other options can be
// tried without computing them again.
whisper_vad_segments* whisper_vad_segments_from_probs(whisper_vad_context* ctx, whisper_vad_options options) {
  const std::vector<float>& probs = whisper_vad_probs(ctx);
  return whisper_vad_segments_from_prob_list(probs.data(), static_cast<int>(probs.size()), whisper_vad_n_window(ctx),
                                             options);
}

whisper_vad_segments* whisper_vad_segments_from_samples(whisper_vad_context* ctx, whisper_vad_options options,
                                                        const float* samples, int n_samples) {
  static const char* fn = "whisper_vad_segments_from_samples";
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: detecting speech timestamps in %d samples\n", fn, n_samples);
  if (!whisper_vad_detect_speech(ctx, samples, n_samples)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to detect speech\n", fn);
    // Null means failure, while a non-null result with no segments means no speech;
    // whisper_vad_pass relies on the difference. The caller frees the result.
    return nullptr;
  }
  return whisper_vad_segments_from_probs(ctx, options);
}

int whisper_vad_n_segments(const whisper_vad_segments* s) { return static_cast<int>(s->data.size()); }
float whisper_vad_segment_t0(const whisper_vad_segments* s, int i) { return static_cast<float>(s->data[i].start); }
float whisper_vad_segment_t1(const whisper_vad_segments* s, int i) { return static_cast<float>(s->data[i].end); }
void whisper_vad_segments_free(whisper_vad_segments* s) { delete s; }

bool whisper_vad_reduce(const whisper_vad_segments& segments, float samples_overlap_s, const float* samples,
                        int n_samples, std::vector<float>& out, std::vector<whisper_vad_time_point>& table) {
  static const char* fn = "whisper_vad";
  const auto& segs = segments.data;
  const int n = static_cast<int>(segs.size());
  out.clear();
  table.clear();
  if (n == 0 || n_samples < 1) return true;
  const int overlap = static_cast<int>(samples_overlap_s * static_cast<float>(kRate));
  const int last = n_samples - 1;

  // Sized with the same bounds the copy uses, so the copy can never run past the array.
  auto bounds = [&](int i, int& s, int& e0, int& e) {
    s = std::min(last, to_samples(segs[i].start));
    e0 = std::min(last, to_samples(segs[i].end));
    // Every segment but the last also takes the overlap samples after its end, while e0 keeps the
    // end without them for the time table.
    e = i == n - 1 ? e0 : std::min(last, e0 + overlap);
  };
  int64_t total = 0;
  int joins = 0;
  for (int i = 0; i < n; ++i) {
    int s, e0, e;
    bounds(i, s, e0, e);
    if (e - s >= 1) {
      total += e - s;
      joins += i < n - 1;
    }
    const double extra = i == n - 1 ? 0.0 : samples_overlap_s;
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: Including segment %d: %.2f - %.2f (duration: %.2f)\n", fn, i,
              segs[i].start / 100.0, segs[i].end / 100.0 + extra, (segs[i].end - segs[i].start) / 100.0 + extra);
  }
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: total duration of speech segments: %.2f seconds\n", fn,
            static_cast<double>(total) / kRate);
  const int64_t size = total + static_cast<int64_t>(joins) * kJoinSilence;
  try {
    // The zero fill is itself the joining silence: the copy loop writes only speech and steps over
    // the gaps.
    out.assign(static_cast<size_t>(std::max<int64_t>(size, 0)), 0.0f);
  } catch (const std::bad_alloc&) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to allocate memory for filtered samples\n", fn);
    out.clear();
    return false;
  }

  int64_t offset = 0;
  for (int i = 0; i < n; ++i) {
    const bool is_last = i == n - 1;
    int s, e0, e;
    bounds(i, s, e0, e);
    const int length = e - s;
    if (length < 1) continue;
    const int64_t vad_start = to_cs(static_cast<double>(offset));
    // Measured to e0, so the overlap tail lies after this point. Segments 100-200 and 300-400 cs
    // with 0.1 s overlap give the table 0→100, 100→200, 110→200, 120→300, 220→400, and tail times
    // from 100 to 110 all map to 200.
    const int64_t vad_end = to_cs(static_cast<double>(e0 + offset - s));
    table.push_back({vad_start, segs[i].start});
    table.push_back({vad_end, segs[i].end});
    sonus_log(GGML_LOG_LEVEL_INFO,
              "%s: vad_segment_info: orig_start: %.2f, orig_end: %.2f, vad_start: %.2f, vad_end: %.2f\n", fn,
              segs[i].start / 100.0, segs[i].end / 100.0, vad_start / 100.0, vad_end / 100.0);
    std::copy(samples + s, samples + e, out.begin() + offset);
    offset += length;
    if (!is_last) {
      table.push_back({to_cs(static_cast<double>(offset)), segs[i].end});
      table.push_back({to_cs(static_cast<double>(offset + kJoinSilence)), segs[i + 1].start});
      offset += kJoinSilence;
    }
  }
  // Mapping needs increasing processed times with no repeats. The stable order makes the first
  // point added win when several round to the same centisecond, as a join's end and the next
  // segment's start do.
  std::stable_sort(table.begin(), table.end(), [](const whisper_vad_time_point& a, const whisper_vad_time_point& b) {
    return a.processed < b.processed;
  });
  table.erase(std::unique(table.begin(), table.end(),
                          [](const whisper_vad_time_point& a, const whisper_vad_time_point& b) {
                            return a.processed == b.processed;
                          }),
              table.end());
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: Created time mapping table with %d points\n", fn, static_cast<int>(table.size()));
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: Reduced audio from %d to %d samples (%.1f%% reduction)\n", fn, n_samples,
            static_cast<int>(offset), (1.0 - static_cast<double>(offset) / n_samples) * 100);
  return true;
}

bool whisper_vad_pass(whisper_vad_state& state, const char* vad_model_file, const whisper_vad_options& options,
                      const float* samples, int n_samples, std::vector<float>& out) {
  static const char* fn = "whisper_vad";
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: VAD is enabled, processing speech segments only\n", fn);
  state.table.clear();
  state.mapping_active = false;
  out.clear();
  // The context stays in the state for later passes, so the model path is used only while none is
  // open; the state's destructor frees it.
  if (!state.ctx) {
    whisper_vad_context_options copts;
    copts.use_gpu = false;
    copts.gpu_device = 0;
    state.ctx = vad_model_file ? whisper_vad_init_from_file_with_params(vad_model_file, copts) : nullptr;
    if (!state.ctx) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to initialize VAD context\n", fn);
      return false;
    }
  }
  whisper_vad_segments* segs = whisper_vad_segments_from_samples(state.ctx, options, samples, n_samples);
  if (!segs) return false;
  if (segs->data.empty()) {
    whisper_vad_segments_free(segs);
    // No speech counts as success, with out and the table empty and mapping left inactive.
    return true;
  }
  state.mapping_active = true;
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: detected %d speech segments\n", fn, whisper_vad_n_segments(segs));
  const bool ok = whisper_vad_reduce(*segs, options.samples_overlap_s, samples, n_samples, out, state.table);
  whisper_vad_segments_free(segs);
  return ok;
}

int64_t whisper_vad_map_time(const std::vector<whisper_vad_time_point>& table, int64_t t) {
  if (table.empty()) return t;
  if (t <= table.front().processed) return table.front().source;
  if (t >= table.back().processed) return table.back().source;
  // The two checks above put t strictly inside the table, so the point found is never the first
  // and it - 1 is valid.
  auto it = std::lower_bound(table.begin(), table.end(), t,
                             [](const whisper_vad_time_point& p, int64_t v) { return p.processed < v; });
  if (it->processed == t) return it->source;
  const auto& p1 = *it;
  const auto& p0 = *(it - 1);
  if (p0.processed == p1.processed) return p0.source;
  // Multiplies before dividing to keep the fraction in integer arithmetic. Between 120→300 and
  // 220→400, t = 170 gives 300 + 100 * 50 / 100 = 350.
  return p0.source + (p1.source - p0.source) * (t - p0.processed) / (p1.processed - p0.processed);
}
