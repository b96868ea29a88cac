// Subtitle and manuscript files saved by different editors: LF, CR LF or
// lone CR line ends, with or without a leading byte-order mark. Every reader
// must take the same cues out of each.
#include <gtest/gtest.h>

#include <functional>

#include "text/ass_writer.h"
#include "text/bilingual_merge.h"
#include "text/manuscript.h"
#include "text/srt.h"
#include "translation/srt_blocks.h"

namespace quorle::translation {
namespace {

using json::Json;

// Two cues of two text lines each, written with LF only; the other line ends are derived from it
// by replaced(). The last cue ends in a single newline with no blank line after it, so a reader
// also has to close a cue at the end of the input.
const std::string kBilingual =
    "1\n00:00:01,000 --> 00:00:02,000\nHello\n你好\n\n2\n00:00:03,000 --> 00:00:04,500\nBye\n再见\n";
// Cues without index lines, as some tools write them.
const std::string kNoIndex = "00:00:01,000 --> 00:00:02,000\n今天天气不错\n\n00:00:04,000 --> 00:00:05,000\n我们去公园吧！\n";
// The blank line and the punctuation are both expected to vanish: the comma splits the first
// sentence, giving three pieces in all.
const std::string kManuscript = "你好，世界！\n\n今天天气不错。\n";

// Builds a new string instead of editing in place, so the LF inside an inserted "\r\n" is never
// replaced again: "a\nb" becomes "a\r\nb".
std::string replaced(std::string_view s, std::string_view lf) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += lf;
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps just the event lines, joined by "|", so the expectations don't depend on the rest of the
// ASS output. A CR left before the LF stays in the piece and fails the comparison.
std::string dialogue_lines(const std::string& ass) {
  std::string out;
  std::size_t pos = 0;
  while ((pos = ass.find("Dialogue: ", pos)) != std::string::npos) {
    const auto end = ass.find('\n', pos);
    // If the last line has no LF, end is npos: substr clamps the length to the end of the string,
    // and the next find from npos ends the loop.
    out += std::string(out.empty() ? "" : "|") + ass.substr(pos, end - pos);
    pos = end;
  }
  return out;
}

// The bar depends on the text gathered so far, so leading empty entries leave no trace, while a
// later one shows as "||".
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "|") + l;
  return out;
}

// A failed parse becomes "ERR ..." text, which puts the reason in the mismatch and avoids
// dereferencing a result that holds no value.
std::string manuscript_of(const std::string& srt) {
  auto r = text::parse_srt(srt, std::nullopt);
  return r ? *r : "ERR " + r.error();
}

TEST(SrtLineEnds, EveryReaderTakesTheSameCuesFromEveryEditorsFile) {
  // Captured by reference in the burn-in lambdas, so it must outlive the table.
  const SubtitleStyle style{};
  const struct {
    const char* reader;
    const std::string& file;
    // std::function lets a plain function and capturing lambdas share one column.
    std::function<std::string(const std::string&)> read;
    std::string want;
  } cases[] = {
      {"manuscript from subtitles", kBilingual,
       manuscript_of, "Hello 你好，Bye 再见。"},
      {"manuscript from subtitles without index lines", kNoIndex,
       manuscript_of, "今天天气不错。我们去公园吧。"},
      {"bilingual split", kBilingual,
       [](const std::string& s) {
         // The fallback turns a failed split into "none|", an ordinary mismatch.
         auto p = text::parse_srt_blocks(s).value_or(std::pair<std::string, std::string>{"none", ""});
         return p.first + "|" + p.second;
       },
       "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,500\nBye|"
       "1\n00:00:01,000 --> 00:00:02,000\n你好\n\n2\n00:00:03,000 --> 00:00:04,500\n再见"},
      {"single-language burn-in", kBilingual,
       [&](const std::string& s) { return dialogue_lines(text::write_ass_subtitle(s, style)); },
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello\\N你好|"
       "Dialogue: 0,0:00:03.00,0:00:04.50,Default,,0,0,0,,Bye\\N再见"},
      {"dual burn-in, upper line", kBilingual,
       [&](const std::string& s) { return dialogue_lines(text::srt_to_ass(s, style, "top")); },
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello|Dialogue: 0,0:00:03.00,0:00:04.50,Default,,0,0,0,,Bye"},
      {"dual burn-in, lower line", kBilingual,
       [&](const std::string& s) { return dialogue_lines(text::srt_to_ass(s, style, "bottom")); },
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,你好|Dialogue: 0,0:00:03.00,0:00:04.50,Default,,0,0,0,,再见"},
      {"dual burn-in cues", kBilingual,
       [](const std::string& s) { return joined(collect_ass_dialogue_lines(s, "bottom")); },
       "1\n00:00:01,000 --> 00:00:02,000\n你好|2\n00:00:03,000 --> 00:00:04,500\n再见"},
      {"translation blocks", kBilingual,
       [](const std::string& s) { return blocks_to_srt_text(parse_translation_blocks(s)); },
       "1\n00:00:01,000 --> 00:00:02,000\nHello\n你好\n\n2\n00:00:03,000 --> 00:00:04,500\nBye\n再见"},
      {"manuscript clean-up", kManuscript, [](const std::string& s) { return joined(text::forma_draft(s)); },
       "你好|世界|今天天气不错"},
      {"bilingual merge", kBilingual,
       [](const std::string& s) {
         // the text of one cue as a segment carries it: its two lines
         const auto cue = s.substr(s.find("Hello"), s.find("Bye") - s.find("Hello"));
         const std::vector<Json> source{Json{{"index", 1}, {"text", cue}}};
         return text::merge_bilingual_segment_texts(source, {}, {})[0]["text"].get<std::string>();
       },
       "Hello\n你好"},
  };
  const struct {
    const char* name;
    const char* bom;
    const char* line_end;
  } editors[] = {
      {"LF", "", "\n"},
      {"CR LF", "", "\r\n"},
      {"CR", "", "\r"},
      {"BOM, LF", "\xEF\xBB\xBF", "\n"},
      {"BOM, CR LF", "\xEF\xBB\xBF", "\r\n"},
  };
  // Each reader meets each editor's form against one expected string. The plain LF row leaves the
  // input unchanged, so a failure there points to the reader itself, not to line ends.
  for (const auto& c : cases) {
    for (const auto& e : editors) {
      // The mark goes on after the replacement, at the very start. EXPECT_EQ carries on after a
      // mismatch, so one run reports every failing pair by name.
      EXPECT_EQ(c.read(e.bom + replaced(c.file, e.line_end)), c.want) << c.reader << ", " << e.name;
    }
  }
}

}  // namespace
}  // namespace quorle::translation
