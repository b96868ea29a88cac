/*
 * Cleans model replies and lays two languages over one set of subtitle blocks. Replies are first
 * reduced to their text lines, then stripped of end punctuation, and each step falls back to the
 * source text when nothing usable remains. As a result, a block with source text does not end up
 * blank because of a bad reply.
 */
#include "translation/bilingual_text.h"

#include "text/text_split.h"
#include "text/utf8.h"
#include "translation/language_checks.h"
#include "translation/prompts.h"

namespace quorle::translation {

namespace {

// True for an empty string as well; the caller has already skipped empty lines.
bool digits_only(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Points into blocks, so the result is valid only while that list is unchanged; null if no block
// has the index.
const SrtBlock* first_with_index(const Blocks& blocks, std::uint64_t index) {
  for (const auto& b : blocks)
    if (b.index == index) return &b;
  return nullptr;
}

}  // namespace

std::string clean_subtitle_line(std::string_view line) {
  std::string s = commas_to_spaces_collapsed(line);
  while (!s.empty()) {
    // Works on whole characters: last.start is where the final one begins, so a multi-byte mark is
    // removed completely. A line ending in several marks loses them all, and a line of nothing
    // else becomes empty.
    auto last = text::decode_before(s, s.size());
    if (!is_sentence_punctuation(last.c)) break;
    s.resize(last.start);
  }
  return s;
}

std::vector<std::string> reply_text_lines(std::string_view reply) {
  std::vector<std::string> out;
  for (std::string_view line : text::text_lines(reply)) {
    line = text::trim(line);
    // Drops what belongs to the SRT frame or a code fence. A line such as 42 is taken for a block
    // number, even if it was meant as text.
    if (line.empty() || digits_only(line) || line.find(" --> ") != std::string_view::npos || line.starts_with("```"))
      continue;
    out.emplace_back(line);
  }
  return out;
}

std::string reply_text_or_source(std::string_view reply, std::string_view source) {
  std::string joined;
  for (const auto& l : reply_text_lines(reply)) {
    if (!joined.empty()) joined += '\n';
    joined += l;
  }
  std::string_view t = text::trim(joined);
  if (t.empty()) return std::string(text::trim(source));
  return std::string(t);
}

std::string clean_translated_text(std::string_view translated, std::string_view source) {
  std::string s = reply_text_or_source(translated, source);
  std::string_view src = text::trim(source);
  // Text equal to the source is returned before cleaning, so a kept source line retains its
  // punctuation.
  if (s == src) return s;
  std::string out;
  for (std::string_view line : text::text_lines(s)) {
    std::string c = clean_subtitle_line(line);
    if (c.empty()) continue;
    if (!out.empty()) out += '\n';
    out += c;
  }
  // Cleaning can remove everything, for example from a reply of only punctuation; the source is
  // used then.
  if (out.empty()) return std::string(src);
  return out;
}

Blocks apply_reply_lines_to_blocks(std::string_view reply, const Blocks& blocks) {
  auto lines = reply_text_lines(reply);
  Blocks out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SrtBlock b = blocks[i];
    // The first line goes to the first block and so on. With 2 lines for 3 blocks the third gets
    // an empty reply and keeps its source; surplus lines are ignored.
    b.text = clean_translated_text(i < lines.size() ? std::string_view(lines[i]) : std::string_view(), blocks[i].text);
    out.push_back(std::move(b));
  }
  return out;
}

std::string bilingual_block_text(std::string_view top, std::string_view bottom, std::string_view source) {
  std::string a = reply_text_or_source(top, source);
  std::string b = reply_text_or_source(bottom, source);
  // Identical sides are written once, so a block that fell back to its source on both sides does
  // not show the same text twice.
  if (a == b) return a;
  return a + "\n" + b;
}

Blocks merge_bilingual_blocks(const Blocks& source, const Blocks& top, bool top_translated, const Blocks& bottom,
                              bool bottom_translated, std::string_view source_language,
                              std::string_view bottom_language) {
  bool bottom_is_source = same_language(source_language, bottom_language);
  Blocks out;
  for (const auto& s : source) {
    std::string top_text;
    if (top_translated) {
      // A block missing from a translated side leaves the text empty, which bilingual_block_text
      // then fills from the source.
      if (auto* t = first_with_index(top, s.index)) top_text = t->text;
    } else {
      top_text = s.text;
    }
    std::string bottom_text;
    if (bottom_translated) {
      if (auto* b = first_with_index(bottom, s.index)) bottom_text = b->text;
    } else {
      bottom_text = bottom_is_source ? s.text : top_text;
    }
    // Copying the source block keeps its index and times, so times changed by the model do not
    // reach the merged subtitles.
    SrtBlock m = s;
    m.text = bilingual_block_text(top_text, bottom_text, s.text);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quorle::translation
