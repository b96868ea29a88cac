/*
 * Checks how dual_burn_subtitles picks its pair of texts: a bilingual SRT is split line by line,
 * with number and times repeated in both halves, and without usable blocks the separate texts are
 * taken.
 */
#include "batch/synthesis_queue.h"

#include <gtest/gtest.h>

namespace quorle::batch {
namespace {

TEST(DualBurnSubtitles, TheBilingualTextWinsThenBothSeparateTextsAreNeeded) {
  const std::string two_lines = "1\n00:00:00,000 --> 00:00:01,000\n上\nDown\n";
  // Blank texts count as missing, and main is reported before vice. Usable ones are passed on
  // untrimmed, so " M" and "V " keep their spaces.
  const struct {
    std::optional<std::string> srt, main, vice;
    std::string expected;  // "main|vice" or the error
  } cases[] = {
      {two_lines, "M", "V", "1\n00:00:00,000 --> 00:00:01,000\n上|1\n00:00:00,000 --> 00:00:01,000\nDown"},
      {"no blocks here", " M", "V ", " M|V "},
      {"  ", std::nullopt, "V", "Missing main subtitle content"},
      {std::nullopt, "M", "\n", "Missing vice subtitle content"},
  };
  for (const auto& c : cases) {
    BatchSynthesisFileInput file;
    file.is_bilingual = true;
    file.srt_content = c.srt;
    file.main_srt_content = c.main;
    file.vice_srt_content = c.vice;
    auto r = dual_burn_subtitles(file);
    EXPECT_EQ(r ? r->first + "|" + r->second : r.error(), c.expected) << c.srt.value_or("none");
  }
}

}  // namespace
}  // namespace quorle::batch
