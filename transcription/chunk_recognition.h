/*
 * Defines what goes into and comes out of a chunk's recognition, plus two helpers that turn texts
 * into lines. A job carries its own strings and a share of the session, so it can be moved to
 * another thread.
 */
#pragma once
// Recognition of one chunk file through the run's shared session: plain text, or
// segments with the recogniser's own word times (times relative to the chunk).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"
#include "records/segment.h"
#include "transcription/session_cache.h"

namespace quorle::transcription {

struct ChunkJob {
  std::string chunk_path;
  std::string language;
  SessionShare session;
  double chunk_start = 0;
  bool native_word_timing = false;
};

// One chunk's outcome; chunk_start is copied from the job so that times can later be moved into
// the recording.
struct ChunkTranscript {
  std::string text;
  std::string chunk_path;
  // Unset on the plain text path. On the word path it is set, though the vector may be empty.
  std::optional<std::vector<Segment>> segments;
  double chunk_start = 0;
};

Result<ChunkTranscript> transcribe_chunk_worker(const ChunkJob& job);
Result<std::string> session_transcribe_text(const EngineSession& session, const std::vector<float>& samples,
                                            std::string_view language);
Result<std::vector<Segment>> session_transcribe_words(const EngineSession& session, const std::vector<float>& samples,
                                                      std::string_view language);

// Works on any type with a text member. The views borrow from items, which must outlive them and
// keep its texts unchanged.
template <class T>
std::vector<std::string_view> collect_nonempty_trimmed(const std::vector<T>& items);
std::string join_lines(const std::vector<std::string_view>& texts);

}  // namespace quorle::transcription

#include "text/utf8.h"

template <class T>
std::vector<std::string_view> quorle::transcription::collect_nonempty_trimmed(const std::vector<T>& items) {
  std::vector<std::string_view> out;
  for (const auto& it : items) {
    std::string_view t = text::trim(it.text);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}
