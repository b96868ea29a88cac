/*
 * Turns a chunk's samples into text with one engine call and copies what it needs out of the
 * engine's result before that is freed. The worker loads the audio, takes the word path or the
 * plain text path by the job's flag, and cleans the joined lines into one text. Both paths go
 * through engine_call, which chooses the entry point by language and takes the session lock when
 * calls must have turns. Engine times are divided by 100 to give seconds.
 */
#include "transcription/chunk_recognition.h"

#include <algorithm>
#include <mutex>

#include "text/chinese_cleanup.h"
#include "text/recogniser_cleanup.h"
#include "transcription/audio_load.h"
#include "transcription/engine_api.h"

namespace quorle::transcription {
namespace {

// Null gives an empty string. The range tested is that of lone surrogates, which valid UTF-8
// cannot hold, so no real character is replaced.
std::string decode(const char* s) {
  if (!s) return {};
  std::string out;
  // Bytes that are not UTF-8 become U+FFFD rather than travelling on raw.
  for (char32_t c : text::decode(s)) text::append_utf8(out, c >= 0xDC80 && c <= 0xDCFF ? U'\uFFFD' : c);
  return out;
}

// Matches in any ASCII case, so "Auto" counts but "auto " does not; engine_call trims the language
// first for that reason.
bool is_auto(std::string_view lang) {
  if (lang.size() != 4) return false;
  std::string l(lang);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return l == "auto";
}

// Runs the engine (under the session lock unless the engine runs the session's calls
// together) and hands the result to `read` before freeing it.
template <class Read>
auto engine_call(const EngineSession& session, const std::vector<float>& samples, std::string_view language, Read read)
    -> Result<decltype(read(static_cast<const sonus_result*>(nullptr)))> {
  const EngineApi& api = engine_api();
  // Built unlocked, so its destructor releases the session on every return path when the lock was
  // taken and does nothing when it was not.
  std::unique_lock lock(session.lock(), std::defer_lock);
  if (!session.runs_together()) lock.lock();
  std::string_view lang = text::trim(language);
  sonus_result* r = nullptr;
  if (!lang.empty() && !is_auto(lang)) {
    std::string l(lang);
    // c_str() would end at the nul, and the engine would quietly get a shorter language than the
    // caller gave.
    if (auto pos = l.find('\0'); pos != std::string::npos)
      return fail("语言参数包含非法字符：nul byte found in provided data at position: " + std::to_string(pos));
    r = api.transcribe_ex(session.raw(), samples.data(), static_cast<int>(samples.size()), l.c_str());
  } else {
    r = api.transcribe(session.raw(), samples.data(), static_cast<int>(samples.size()));
  }
  if (!r) return fail(with_engine_reason("Sonus session 转录失败，后端：" + session.backend_name()));
  // The value read returns must own its data, because r is gone after the next statement.
  auto out = read(r);
  api.result_free(r);
  return out;
}

}  // namespace

std::string join_lines(const std::vector<std::string_view>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += '\n';
    out += texts[i];
  }
  return out;
}

Result<std::string> session_transcribe_text(const EngineSession& session, const std::vector<float>& samples,
                                            std::string_view language) {
  // Silence of zero length is a valid empty answer, not an engine failure.
  if (samples.empty()) return std::string();
  return engine_call(session, samples, language, [](const sonus_result* r) {
    const EngineApi& api = engine_api();
    std::vector<std::string> kept;
    for (int i = 0; i < api.n_segments(r); ++i) {
      std::string t(text::trim(decode(api.segment_text(r, i))));
      if (!t.empty()) kept.push_back(std::move(t));
    }
    // The views point into kept, which must stay unchanged until the lines are joined.
    std::vector<std::string_view> views(kept.begin(), kept.end());
    return join_lines(views);
  });
}

Result<std::vector<Segment>> session_transcribe_words(const EngineSession& session, const std::vector<float>& samples,
                                                      std::string_view language) {
  if (samples.empty()) return std::vector<Segment>{};
  return engine_call(session, samples, language, [](const sonus_result* r) {
    const EngineApi& api = engine_api();
    std::vector<Segment> out;
    for (int i = 0; i < api.n_segments(r); ++i) {
      Segment seg;
      seg.text = std::string(text::trim(decode(api.segment_text(r, i))));
      std::vector<WordTimestamp> words;
      for (int j = 0; j < api.n_tokens(r, i); ++j) {
        std::string t = decode(api.token_text(r, i, j));
        // Blank tokens go, but the others keep their own spaces, so joining the words below still
        // separates them.
        if (text::trim(t).empty()) continue;
        WordTimestamp w;
        w.word = std::move(t);
        w.start = static_cast<double>(api.token_t0(r, i, j)) / 100.0;
        // An end before its start is raised to it: 150 and 140 give 1.5 to 1.5 s.
        w.end = std::max(w.start, static_cast<double>(api.token_t1(r, i, j)) / 100.0);
        float p = api.token_p(r, i, j);
        // A negative probability is not stored; confidence keeps its default.
        if (p >= 0) w.confidence = p;
        words.push_back(std::move(w));
      }
      if (seg.text.empty()) {
        if (words.empty()) continue;
        for (const auto& w : words) seg.text += w.word;
      }
      // Word times win over the engine's segment times, so the segment's bounds agree with the
      // words it carries.
      if (!words.empty()) {
        seg.start = words.front().start;
        seg.end = std::max(seg.start, words.back().end);
        seg.words = std::move(words);
      } else {
        seg.start = static_cast<double>(api.segment_t0(r, i)) / 100.0;
        seg.end = std::max(seg.start, static_cast<double>(api.segment_t1(r, i)) / 100.0);
      }
      out.push_back(std::move(seg));
    }
    return out;
  });
}

Result<ChunkTranscript> transcribe_chunk_worker(const ChunkJob& job) {
  auto samples = load_audio_16k(job.chunk_path);
  if (!samples) return fail("读取切段音频样本失败：" + samples.error());
  ChunkTranscript out;
  out.chunk_path = job.chunk_path;
  out.chunk_start = job.chunk_start;
  std::string raw;
  if (job.native_word_timing) {
    auto segs = session_transcribe_words(*job.session, *samples, job.language);
    if (!segs) return fail(segs.error());
    // The lines are views into segs, so they must be joined before segs is moved away.
    raw = join_lines(collect_nonempty_trimmed(*segs));
    out.segments = std::move(*segs);
  } else {
    auto t = session_transcribe_text(*job.session, *samples, job.language);
    if (!t) return fail(t.error());
    raw = std::move(*t);
  }
  // Only the joined text is cleaned here. The segments keep the engine's wording until they are
  // collected for the whole run.
  out.text = text::remove_spaces_between_cjk(text::clean_chinese_transcript_text(raw, job.language));
  return out;
}

}  // namespace quorle::transcription
