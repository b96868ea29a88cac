// Token times from the timestamp probabilities and the signal energy, wrapping of long
// segments, the result accessors and the timestamp text.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/core/sonus_log.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

// Relative weight for how long text takes to say, used to share out a run of tokens without known
// times. Digits and pauses outweigh letters: " 42," gives 0.01 + 3 + 3 + 2 = 8.01. It counts
// bytes, so a two-byte UTF-8 letter weighs 2.
float voice_length(const std::string& text) {
  float v = 0.0f;
  for (char c : text) {
    if (c == ' ') {
      v += 0.01f;
    } else if (c == ',') {
      v += 2.0f;
    } else if (c == '.' || c == '!' || c == '?' || (c >= '0' && c <= '9')) {
      v += 3.0f;
    } else {
      v += 1.0f;
    }
  }
  return v;
}

}  // namespace

// Mean absolute signal over 32 samples either side. The divisor stays 65 where the window is cut
// short, so values near both ends come out lower. A count of zero or less gives an empty vector.
std::vector<float> whisper_signal_energy(const float* samples, int n) {
  constexpr int hw = 32;
  std::vector<float> energy(n > 0 ? n : 0);
  for (int i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (int k = std::max(0, i - hw); k <= std::min(n - 1, i + hw); ++k) sum += std::fabs(samples[k]);
    energy[i] = sum / (2 * hw + 1);
  }
  return energy;
}

// Works in four passes: accept confident timestamps, spread the unknown times, remove overlaps,
// then fit the edges to the energy curve. Times are centiseconds and a negative t1 means unknown.
// The ts_ fields carry over between calls, so segments must come in order.
void whisper_exp_compute_token_level_timestamps(whisper_context& ctx, whisper_state& state, int i_segment,
                                                float thold_pt, float thold_ptsum) {
  auto& segment = state.segments[i_segment];
  auto& tokens = segment.tokens;
  const int n = static_cast<int>(tokens.size());
  const auto& vocab = ctx.vocab;
  if (state.energy.empty()) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: no signal data available\n", "whisper_exp_compute_token_level_timestamps");
    return;
  }
  if (n == 0) return;
  if (n == 1) {
    tokens[0].t0 = segment.t0;
    tokens[0].t1 = segment.t1;
    return;
  }
  const int64_t t0 = segment.t0, t1 = segment.t1;
  for (int j = 0; j < n; ++j) {
    auto& token = tokens[j];
    // At least two tokens exist here, so tokens[1] can be written. Without a leading beg token the
    // segment continues from where the previous call ended.
    if (j == 0) {
      if (token.id == vocab.beg) {
        tokens[0].t0 = t0;
        tokens[0].t1 = t0;
        tokens[1].t0 = t0;
        state.ts_window_start = t0;
        state.ts_last_time = t0;
        state.ts_last_id = vocab.beg;
      } else {
        tokens[0].t0 = state.ts_last_time;
      }
    }
    // One id step is 2 centiseconds: an id 50 above beg lies 1 s after the window start.
    const int64_t tt = state.ts_window_start + 2 * (token.timestamp_id - vocab.beg);
    token.voice_length = voice_length(ctx.vocab.text_or_empty(token.id));
    // The id must exceed the last accepted one, so accepted times cannot run backwards. Acceptance
    // also closes the previous token, which keeps a known t1 paired with the next token's t0.
    if (token.timestamp_p > thold_pt && token.timestamp_p_sum > thold_ptsum && token.timestamp_id > state.ts_last_id &&
        tt <= t1) {
      if (j > 0) tokens[j - 1].t1 = tt;
      token.t0 = tt;
      state.ts_last_id = token.timestamp_id;
    }
  }
  tokens[n - 2].t1 = t1;
  tokens[n - 1].t0 = t1;
  tokens[n - 1].t1 = t1;
  state.ts_last_time = t1;

  // spread unknown times over their run in proportion to how long each token sounds
  int p0 = 0, p1 = 0;
  // A run goes from p0, whose t0 is known, to the first token with a known t1. For 100 to 200 and
  // voice lengths 1, 3, 1 the boundaries fall at 120 and 180.
  while (true) {
    while (p1 < n && tokens[p1].t1 < 0) ++p1;
    if (p1 >= n) p1 = n - 1;
    if (p1 > p0) {
      double psum = 0.0;
      for (int j = p0; j <= p1; ++j) psum += tokens[j].voice_length;
      const double dt = static_cast<double>(tokens[p1].t1 - tokens[p0].t0);
      for (int j = p0 + 1; j <= p1; ++j) {
        const int64_t ct = tokens[j - 1].t0 + static_cast<int64_t>(dt * tokens[j - 1].voice_length / psum);
        tokens[j - 1].t1 = ct;
        tokens[j].t0 = ct;
      }
    }
    ++p1;
    p0 = p1;
    if (p1 >= n) break;
  }
  for (int j = 0; j < n - 1; ++j) {
    if (tokens[j].t1 < 0) tokens[j + 1].t0 = tokens[j].t1;
    if (j > 0 && tokens[j - 1].t1 > tokens[j].t0) {
      tokens[j].t0 = tokens[j - 1].t1;
      tokens[j].t1 = std::max(tokens[j].t0, tokens[j].t1);
    }
  }

  // move the edges to where the signal rises above half its local mean
  const int n_samples = static_cast<int>(state.energy.size());
  const float* energy = state.energy.data();
  // One centisecond is 160 samples at 16 kHz. The clamp keeps a time at or past the end on a valid
  // index.
  auto sample_of = [&](int64_t t) { return static_cast<int>(std::clamp<int64_t>(t * 160, 0, n_samples - 1)); };
  auto time_of = [](int k) { return static_cast<int64_t>(k) * 100 / 16000; };
  constexpr int margin = 2000;
  for (int j = 0; j < n; ++j) {
    auto& token = tokens[j];
    if (token.id >= vocab.eot) continue;
    int s0 = sample_of(token.t0), s1 = sample_of(token.t1);
    const int ss0 = std::max(s0 - margin, 0);
    const int ss1 = std::min(s1 + margin, n_samples);
    if (ss1 <= ss0) continue;
    double sum = 0.0;
    for (int k = ss0; k < ss1; ++k) sum += energy[k];
    const float thold = static_cast<float>(0.5 * sum / (ss1 - ss0));
    int k = s0;
    // A loud start walks back to quiet, but not past the previous token's end, which is already
    // adjusted. A quiet start walks forward, at most to s1.
    if (energy[k] > thold && j > 0) {
      while (k > 0 && energy[k] > thold) --k;
      token.t0 = time_of(k);
      if (token.t0 < tokens[j - 1].t1) {
        token.t0 = tokens[j - 1].t1;
      } else {
        s0 = k;
      }
    } else {
      while (energy[k] < thold && k < s1) ++k;
      s0 = k;
      token.t0 = time_of(k);
    }
    k = s1;
    // The end mirrors this: a loud end grows up to the next token's start, and a quiet one shrinks
    // no further than the new s0.
    if (energy[k] > thold) {
      while (k < n_samples - 1 && energy[k] > thold) ++k;
      token.t1 = time_of(k);
      if (j < n - 1 && token.t1 > tokens[j + 1].t0) {
        token.t1 = tokens[j + 1].t0;
      } else {
        s1 = k;
      }
    } else {
      while (energy[k] < thold && k > s0) --k;
      s1 = k;
      token.t1 = time_of(k);
    }
  }
}

// Wraps the last segment into pieces of about max_len characters and returns how many it became.
// Cuts use the tokens' t0, so token times must be computed first. With a limit of 10, " Hello", "
// big", " world" count 6, 10, 16, so the cut falls before " world" and the result is 2.
int whisper_split_long_segment(whisper_context& ctx, whisper_state& state, int max_len, bool split_on_word) {
  whisper_text_segment copy = state.segments.back();
  int count = 1;
  int chars = 0;
  std::string text;
  for (size_t i = 0; i < copy.tokens.size(); ++i) {
    if (copy.tokens[i].id >= ctx.vocab.eot) continue;
    const std::string& piece = ctx.vocab.text_or_empty(copy.tokens[i].id);
    int len = 0;
    // Skips UTF-8 continuation bytes, so this counts code points.
    for (unsigned char c : piece) len += (c & 0xC0) != 0x80;
    chars += len;
    // Requiring i > 0 keeps an overlong first token in place instead of splitting before it
    // forever. With split_on_word a line may exceed the limit until a piece starts with a space.
    if (chars > max_len && i > 0 && (!split_on_word || (!piece.empty() && piece[0] == ' '))) {
      auto& last = state.segments.back();
      last.text = text;
      last.t1 = copy.tokens[i].t0;
      last.tokens.resize(i);
      if (last.alternatives.size() > i) last.alternatives.resize(i);
      last.speaker_turn_after = false;
      whisper_text_segment next;
      next.t0 = copy.tokens[i].t0;
      next.t1 = copy.t1;
      next.no_speech_prob = 0.0f;
      next.tokens.assign(copy.tokens.begin() + static_cast<long>(i), copy.tokens.end());
      if (copy.alternatives.size() > i)
        next.alternatives.assign(copy.alternatives.begin() + static_cast<long>(i), copy.alternatives.end());
      next.speaker_turn_after = copy.speaker_turn_after;
      state.segments.push_back(next);
      copy = std::move(next);
      chars = 0;
      text.clear();
      ++count;
      i = static_cast<size_t>(-1);  // the walk starts again at the new segment's first token
      continue;
    }
    text += piece;
  }
  state.segments.back().text = text;
  return count;
}

// Result accessors: they read the context's own state.

int whisper_result_n_segments(whisper_context* ctx) { return static_cast<int>(ctx->state->segments.size()); }

namespace {
bool mapped(const whisper_state& s) { return s.vad && s.vad->mapping_active && !s.vad->table.empty(); }
}  // namespace

int64_t whisper_segment_t0(const whisper_state& s, int i) {
  const int64_t t0 = s.segments[i].t0;
  return mapped(s) ? whisper_vad_map_time(s.vad->table, t0) : t0;
}

// Mapping can squeeze a segment to almost nothing, so a mapped end lies at least 10 centiseconds
// after the mapped start.
int64_t whisper_segment_t1(const whisper_state& s, int i) {
  const auto& seg = s.segments[i];
  if (!mapped(s)) return seg.t1;
  const int64_t t0 = whisper_vad_map_time(s.vad->table, seg.t0);
  const int64_t t1 = whisper_vad_map_time(s.vad->table, seg.t1);
  return t1 < t0 + 10 ? t0 + 10 : t1;
}

int64_t whisper_result_segment_t0(whisper_context* ctx, int i) { return whisper_segment_t0(*ctx->state, i); }
int64_t whisper_result_segment_t1(whisper_context* ctx, int i) { return whisper_segment_t1(*ctx->state, i); }

const char* whisper_result_segment_text(whisper_context* ctx, int i) { return ctx->state->segments[i].text.c_str(); }

int whisper_result_n_tokens(whisper_context* ctx, int i) {
  return static_cast<int>(ctx->state->segments[i].tokens.size());
}

// Returns a copy with the times as stored; unlike segment times, they do not pass through the VAD
// table.
whisper_token_record whisper_result_token_data(whisper_context* ctx, int i, int j) {
  return ctx->state->segments[i].tokens[j];
}

const char* whisper_result_token_text(whisper_context* ctx, int i, int j) {
  return ctx->vocab.text_or_empty(ctx->state->segments[i].tokens[j].id).c_str();
}

namespace {
// Unlike the accessors above, this checks its arguments. The bound for j is the alternatives list,
// which may be shorter than the token list.
const std::vector<whisper_token_alternative>* alternatives_of(whisper_context* ctx, int i, int j) {
  if (!ctx || !ctx->state || i < 0 || j < 0) return nullptr;
  const auto& segs = ctx->state->segments;
  if (i >= static_cast<int>(segs.size()) || j >= static_cast<int>(segs[i].alternatives.size())) return nullptr;
  return &segs[i].alternatives[j];
}
}  // namespace

int whisper_result_token_n_alts(whisper_context* ctx, int i, int j) {
  const auto* a = alternatives_of(ctx, i, j);
  return a ? static_cast<int>(a->size()) : 0;
}

// An index out of range gives 0, which looks like an ordinary id, so check the count first.
whisper_token_id whisper_result_token_alt_id(whisper_context* ctx, int i, int j, int k) {
  const auto* a = alternatives_of(ctx, i, j);
  return a && k >= 0 && k < static_cast<int>(a->size()) ? (*a)[k].id : 0;
}

float whisper_result_token_alt_p(whisper_context* ctx, int i, int j, int k) {
  const auto* a = alternatives_of(ctx, i, j);
  return a && k >= 0 && k < static_cast<int>(a->size()) ? (*a)[k].p : 0.0f;
}

// Takes centiseconds: 366150 becomes 3661500 ms and prints as 01:01:01.500. Hours do not wrap at
// 24.
std::string whisper_format_timestamp(int64_t t) {
  int64_t ms = t * 10;
  const int h = static_cast<int>(ms / 3600000);
  const int m = static_cast<int>(ms % 3600000 / 60000);
  const int s = static_cast<int>(ms % 60000 / 1000);
  const int msec = static_cast<int>(ms % 1000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%s%03d", h, m, s, ".", msec);
  return buf;
}
