// qdev ai ...: the line-splitting routines from a shell.
//   qdev ai prompt MAX LANGUAGE          the system prompt of the model split
//   qdev ai rules MAX < segments.json    the rule split's reply
//   qdev ai map MAX LANGUAGE 'LINES' < words.json
//       the word groups a model's lines (a JSON array) give, one line each

#include <charconv>
#include <cstdio>

#include "ai/rule_split.h"
#include "ai/split_prompt.h"
#include "ai/word_mapping.h"
#include "tools/qdev/qdev.h"

namespace {

bool read_max(const std::string& s, std::uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

int run(const qdev::Args& a) {
  std::uint32_t max = 0;
  if (a.size() >= 2 && a[0] == "prompt" && read_max(a[1], max)) {
    std::printf("%s\n", quorle::ai::build_split_prompt(max, a.size() > 2 ? a[2] : "").c_str());
    return 0;
  }
  if (a.size() == 2 && a[0] == "rules" && read_max(a[1], max)) {
    auto r = quorle::ai::split_subtitle_segments(qdev::read_stdin(), max);
    if (!r) return std::fprintf(stderr, "ERR %s\n", r.error().c_str()), 1;
    std::printf("%s\n", quorle::ai::split_result_json(*r).c_str());
    return 0;
  }
  if (a.size() == 4 && a[0] == "map" && read_max(a[1], max)) {
    auto words = quorle::records::from_text<std::vector<quorle::ai::Word>>(qdev::read_stdin());
    auto lines = quorle::records::from_text<std::vector<std::string>>(a[3]);
    if (!words || !lines) return std::fprintf(stderr, "ERR %s\n", (words ? lines.error() : words.error()).c_str()), 1;
    for (const auto& g : quorle::ai::split_words_by_ai_lines(*words, *lines, max, a[2]))
      std::printf("GROUP %s\n", quorle::records::to_text(g).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: qdev ai prompt MAX LANGUAGE | rules MAX < segments.json | map MAX LANGUAGE 'LINES' < words.json\n");
  return 2;
}

qdev::Subcommand ai_cmd("ai", "ai prompt|rules|map ...  line-splitting routines", run);

}  // namespace
