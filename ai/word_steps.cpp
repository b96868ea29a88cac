/*
 * Converts a word to a timestamp and tidies its text, each step returning a new value and leaving
 * the times as they were.
 */
#include "ai/word_steps.h"

#include "text/spacing.h"
#include "text/utf8.h"

namespace quorle::ai {

WordTimestamp word_level_to_timestamp(const Word& w) {
  // Confidence stays empty when the word has neither probability nor confidence.
  WordTimestamp t{word_text(w), w.start, w.end, std::nullopt};
  if (w.probability)
    t.confidence = static_cast<float>(*w.probability);
  else if (w.confidence)
    t.confidence = static_cast<float>(*w.confidence);
  return t;
}

WordTimestamp trim_word_text(WordTimestamp w) {
  w.word = std::string(text::trim(w.word));
  return w;
}

WordTimestamp collapse_word_spaces(WordTimestamp w) {
  w.word = text::collapse_spaces_between_cjk(w.word);
  return w;
}

}  // namespace quorle::ai
