// qdev translation ...: the pieces of subtitle translation from a shell.
//   qdev translation blocks < FILE.srt     the blocks as read, renumbered 1..n, written back
//   qdev translation chunks LIMIT < FILE   the chunk sizes (text bytes per block)
//   qdev translation prompt LANG [--bilingual] [--custom TEMPLATE]
//       the system message of a chunk read from stdin, then the user message
//   qdev translation lang NAME [NAME2]     code, display name (and whether NAME2 is the same language)
//   qdev translation check TARGET SOURCE TRANSLATED   whether the translation looks untranslated
// The whole flows run through `qdev invoke translate_subtitle '{...}'` against
// `qdev llm serve` (point API_URL at it).

#include <cstdio>
#include <string>

#include "tools/qdev/qdev.h"
#include "translation/language_checks.h"
#include "translation/prompts.h"
#include "translation/srt_blocks.h"

namespace {

namespace t = quorle::translation;

int usage() {
  std::fprintf(stderr,
               "usage: qdev translation blocks|chunks LIMIT|prompt LANG [--bilingual] [--custom T]|lang NAME [NAME2]|"
               "check TARGET SOURCE TRANSLATED\n");
  return 2;
}

int run(const qdev::Args& a) {
  if (a.empty()) return usage();
  const std::string& what = a[0];
  if (what == "blocks") {
    t::Blocks b = t::parse_translation_blocks(qdev::read_stdin());
    t::renumber_blocks(b);
    std::printf("%s\n", t::blocks_to_srt_text(b).c_str());
    return 0;
  }
  if (what == "chunks" && a.size() == 2) {
    auto chunks = t::group_blocks_into_chunks(t::parse_translation_blocks(qdev::read_stdin()), std::stoul(a[1]));
    for (const auto& c : chunks) {
      std::string line;
      for (const auto& b : c) {
        if (!line.empty()) line += ' ';
        line += std::to_string(b.text.size());
      }
      std::printf("[%s]\n", line.c_str());
    }
    return 0;
  }
  if (what == "prompt" && a.size() >= 2) {
    bool bilingual = false;
    std::optional<std::string> custom;
    for (std::size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "--bilingual") bilingual = true;
      else if (a[i] == "--custom" && i + 1 < a.size()) custom = a[++i];
      else return usage();
    }
    std::string text = qdev::read_stdin();
    std::string system = bilingual ? t::build_bilingual_translation_prompt(t::language_display_name(a[1]), text, custom)
                                   : t::build_translation_prompt(a[1], text, custom);
    std::printf("SYSTEM\n%s\nUSER\n%s\n", system.c_str(), t::build_translation_user_message(text, custom).c_str());
    return 0;
  }
  if (what == "lang" && (a.size() == 2 || a.size() == 3)) {
    std::printf("code %s\ndisplay %s\n", t::normalize_language_code(a[1]).c_str(),
                t::language_display_name(a[1]).c_str());
    if (a.size() == 3) std::printf("same %s\n", t::same_language(a[1], a[2]) ? "true" : "false");
    return 0;
  }
  if (what == "check" && a.size() == 4) {
    std::printf("%s\n", t::looks_untranslated(a[2], a[3], a[1]) ? "untranslated" : "translated");
    return 0;
  }
  return usage();
}

qdev::Subcommand sub("translation", "translation blocks|chunks|prompt|lang|check ...", run);

}  // namespace
