/*
 * Converts script at three levels, each built on the one before: a string, a word, and a subtitle
 * list read from JSON. The two reply functions resolve the direction name first and return a
 * failure for an unknown one before any text is converted. The converters they reach are shared
 * and live until the process ends.
 */
#include "text/han_convert.h"

#include <opencc/SimpleConverter.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "text/utf8.h"

namespace quorle::text {
namespace {

// Loading a direction's dictionaries is the slow step: once per direction,
// and only for the directions that are used.
const opencc::SimpleConverter& converter(HanDirection d) {
  auto build = [](const char* config) {
    try {
      return std::make_unique<opencc::SimpleConverter>(config);
    } catch (const std::exception& e) {
      // The dictionaries are part of the installation; without them nothing can convert.
      std::fprintf(stderr, "[HANCONV] cannot load %s: %s\n", config, e.what());
      std::abort();
    }
  };
  // Each static sits in its own branch, so asking for one direction does not load the other.
  // Initialisation of a local static runs once even when several threads arrive together.
  if (d == HanDirection::SimplifiedToTraditional) {
    static const auto s2t = build("s2t.json");
    return *s2t;
  }
  static const auto t2s = build("t2s.json");
  return *t2s;
}

std::string unknown_direction(std::string_view direction) {
  return "未知的转换方向: " + std::string(direction) + ", 请使用 's2t' 或 't2s'";
}

}  // namespace

std::optional<HanDirection> parse_han_direction(std::string_view direction) {
  const std::string d = to_lower(direction);
  if (d == "s2t" || d == "simplified_to_traditional") return HanDirection::SimplifiedToTraditional;
  if (d == "t2s" || d == "traditional_to_simplified") return HanDirection::TraditionalToSimplified;
  return std::nullopt;
}

std::string convert_text_script(std::string_view text, HanDirection direction) {
  if (text.empty()) return {};
  const auto& conv = converter(direction);
  try {
    return conv.Convert(text.data(), text.size());
  } catch (const std::exception&) {
    // A failed conversion gives the input back unchanged, so callers cannot tell it from a text
    // that needed no change.
    return std::string(text);
  }
}

std::string first_present_text(const WordLevel4& word) {
  // A `text` that is present but empty still wins over `word`; the word then counts as having no
  // text and is left as it was.
  if (word.text) return *word.text;
  if (word.word) return *word.word;
  return {};
}

WordLevel4 convert_word_script(WordLevel4 word, HanDirection direction) {
  const std::string t = first_present_text(word);
  if (t.empty()) return word;
  std::string converted = convert_text_script(t, direction);
  // Both members end up with the same converted text, whichever one it came from. The copy has to
  // come before the move.
  word.word = converted;
  word.text = std::move(converted);
  return word;
}

Result<ConvertHanReply> convert_han_text(std::string_view text, std::string_view direction) {
  // The view need not end in a null byte, so its length is passed along with the pointer.
  std::printf("[HANCONV] Starting conversion, direction: %.*s\n", static_cast<int>(direction.size()), direction.data());
  std::printf("[HANCONV] Original text length: %zu\n", text.size());
  const auto d = parse_han_direction(direction);
  if (!d) return fail(unknown_direction(direction));
  ConvertHanReply reply;
  reply.text = convert_text_script(text, *d);
  // Both lengths are UTF-8 bytes, not characters.
  reply.original_len = text.size();
  reply.converted_len = reply.text.size();
  std::printf("[HANCONV] Conversion complete, converted length: %zu\n", reply.text.size());
  std::fflush(stdout);
  return reply;
}

Result<ConvertSubtitleReply> convert_subtitle_segments(std::string_view segments_json, std::string_view direction) {
  const auto d = parse_han_direction(direction);
  if (!d) return fail(unknown_direction(direction));
  auto read = records::from_text<std::vector<SubtitleSegment4>>(segments_json);
  if (!read) return fail("解析字幕失败: " + read.error());
  ConvertSubtitleReply reply;
  reply.original_count = read->size();
  for (auto& seg : *read) {
    // Text and words are converted separately and in place, so timings stay as they are and both
    // counts are equal.
    seg.text = convert_text_script(seg.text, *d);
    for (auto& w : seg.words) w = convert_word_script(std::move(w), *d);
  }
  reply.converted_count = read->size();
  reply.segments = std::move(*read);
  return reply;
}

}  // namespace quorle::text
