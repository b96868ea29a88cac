// qdev hot-words ...: the local steps of the hot-word replacement from a shell.
//   qdev hot-words candidates 'HOTWORDS' < segments.json
//       the places the model would be asked about, one JSON line each
//   qdev hot-words request 'HOTWORDS' < segments.json
//       the instructions and the candidate list of the first batch
//   qdev hot-words reply N < reply.txt
//       how a model reply for a batch of N places is read
//   qdev hot-words ensure [DATA_FOLDER]
//       the start's first hot_words.json ("[]") in the data folder (the
//       program's own by default), made as the start makes it

#include <charconv>
#include <cstdio>

#include "ai/hot_word_candidates.h"
#include "ai/hot_word_decisions.h"
#include "ai/hot_word_replace.h"
#include "app/shell_services.h"
#include "tools/qdev/qdev.h"

namespace {

using quorle::json::Json;
namespace ai = quorle::ai;

int usage() {
  std::fprintf(stderr,
               "usage: qdev hot-words candidates 'HOTWORDS' < segments.json | request 'HOTWORDS' < segments.json | "
               "reply N < reply.txt\n");
  return 2;
}

quorle::Result<std::vector<ai::HotWordCandidate>> candidates(const std::string& hotwords) {
  auto entries = quorle::records::from_text<std::vector<quorle::HotWordEntry>>(hotwords);
  if (!entries) return quorle::fail("hot words: " + entries.error());
  auto segments = quorle::records::from_text<std::vector<quorle::SubtitleSegment7>>(qdev::read_stdin());
  if (!segments) return quorle::fail("segments: " + segments.error());
  return ai::find_hot_word_candidates(*segments, *entries);
}

int run(const qdev::Args& a) {
  if ((a.size() == 1 || a.size() == 2) && a[0] == "ensure") {
    auto r = a.size() == 2 ? quorle::app::ensure_hot_words_file(a[1]) : quorle::app::ensure_hot_words_file();
    if (!r) return std::fprintf(stdout, "ERR %s\n", r.error().c_str()), 1;
    return std::printf("OK\n"), 0;
  }
  if (a.size() == 2 && (a[0] == "candidates" || a[0] == "request")) {
    auto found = candidates(a[1]);
    if (!found) return std::fprintf(stderr, "ERR %s\n", found.error().c_str()), 1;
    if (a[0] == "request") {
      found->resize(std::min(found->size(), ai::kHotWordBatchSize));
      std::printf("SYSTEM\n%s\nUSER\n%s\n", ai::hot_word_system_prompt(found->size()).c_str(),
                  ai::hot_word_user_message(*found).c_str());
      return 0;
    }
    for (const auto& c : *found) {
      Json options = Json::array();
      for (const auto& o : c.options)
        options.push_back(Json{{"word", o.word}, {"match_type", o.match_type}, {"aliases", o.aliases}});
      std::printf("%s\n", quorle::json::dump(Json{{"segment_index", c.segment_index},
                                                  {"start", c.start},
                                                  {"end", c.end},
                                                  {"source", c.source},
                                                  {"options", options}})
                              .c_str());
    }
    return 0;
  }
  std::size_t n = 0;
  if (a.size() == 2 && a[0] == "reply" &&
      std::from_chars(a[1].data(), a[1].data() + a[1].size(), n).ptr == a[1].data() + a[1].size()) {
    auto decisions = ai::parse_hot_word_decisions(qdev::read_stdin(), n);
    if (!decisions) return std::fprintf(stderr, "ERR %s\n", decisions.error().c_str()), 1;
    for (const auto& d : *decisions)
      std::printf("%s\n", quorle::json::dump(Json{{"index", d.index}, {"replace", d.replace}, {"target", d.target},
                                                  {"reason", d.reason}})
                              .c_str());
    return 0;
  }
  return usage();
}

qdev::Subcommand hot_words_cmd("hot-words", "hot-words candidates|request|reply ...  hot-word search and reply reading",
                               run);

}  // namespace
