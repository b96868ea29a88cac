// qdev proper-nouns ...: the English proper-noun routines from a shell.
//   qdev proper-nouns words TEXT                 English words with byte offsets
//   qdev proper-nouns batches < segments.json    candidate lines and their batches
//   qdev proper-nouns prompt [RULES]             the system prompt of a batch call
//   qdev proper-nouns reply 'ITEMS' < reply.txt
//       a model reply read for the batch ITEMS (the request's item list) and
//       put through the local checks with the hot words of the data folder
//   qdev proper-nouns terms 'ENTRIES' TEXT
//       the local corrections of a line (hot-word entries as JSON, then the Cloud rule)

#include <cstdio>

#include "ai/english_terms.h"
#include "ai/hot_words_config.h"
#include "ai/proper_noun_batch.h"
#include "ai/proper_nouns.h"
#include "records/hot_word.h"
#include "tools/qdev/qdev.h"

namespace {

namespace ai = quorle::ai;
using quorle::json::Json;

std::string corrections_text(const std::vector<quorle::WordCorrection>& list) { return quorle::records::to_text(list); }

// Shows the corrections and the text they produce. A list that cannot be applied is reported in
// place of the result and does not change the exit code.
void print_corrections(const char* label, const std::string& text, const std::vector<quorle::WordCorrection>& list) {
  auto applied = ai::apply_text_corrections(text, list);
  std::printf("%s %s -> %s\n", label, corrections_text(list).c_str(),
              applied ? applied->c_str() : "(does not apply)");
}

// Uses the same keys that batch_from reads, so objects printed by "batches" can be put in a JSON
// array and passed to "reply" as ITEMS.
Json candidate_value(const ai::ProperNounCandidate& c) {
  return Json{{"index", c.index}, {"top_context", c.top_context}, {"target_text", c.target_text},
              {"bottom_context", c.bottom_context}};
}

// Rebuilds a batch from the request's item list. One bad item rejects the whole list, while an
// empty array gives a batch without candidates. Only the candidates are filled in; word_count is
// not computed here.
quorle::Result<ai::ProperNounBatch> batch_from(const std::string& text) {
  auto v = quorle::json::parse(text);
  if (!v || !v->is_array()) return quorle::fail("ITEMS must be a JSON array of request items");
  ai::ProperNounBatch b;
  for (const auto& item : *v) {
    // The contains tests come first so that operator[] is used only on keys that exist. An index
    // of 3 passes; -1, 3.5 and "3" are refused.
    if (!item.is_object() || !item.contains("index") || !item["index"].is_number_unsigned() ||
        !item.contains("target_text") || !item["target_text"].is_string())
      return quorle::fail("each item needs an unsigned index and a target_text");
    ai::ProperNounCandidate c;
    c.index = item["index"].get<std::uint64_t>();
    c.target_text = item["target_text"].get<std::string>();
    // Context is optional: a missing or non-array side stays empty, and entries that are not
    // strings are dropped, so ["a", 5, "b"] keeps a and b. The first letter of the key selects the
    // destination, which works only while the two keys start differently.
    for (const char* side : {"top_context", "bottom_context"})
      if (auto it = item.find(side); it != item.end() && it->is_array())
        for (const auto& line : *it)
          if (line.is_string()) (side[0] == 't' ? c.top_context : c.bottom_context).push_back(line.get<std::string>());
    b.candidates.push_back(std::move(c));
  }
  return b;
}

int run(const qdev::Args& a) {
  if (a.size() == 2 && a[0] == "words") {
    for (const auto& w : ai::extract_english_words(a[1])) std::printf("%zu-%zu %s\n", w.start, w.end, w.text.c_str());
    return 0;
  }
  if (a.size() == 1 && a[0] == "batches") {
    auto segments = quorle::records::from_text<std::vector<quorle::SubtitleSegment6>>(qdev::read_stdin());
    // The comma operator prints the error and then yields 1 as the return value; the same form is
    // used for the other failures below.
    if (!segments) return std::fprintf(stderr, "ERR %s\n", segments.error().c_str()), 1;
    for (const auto& b : ai::batch_proper_noun_candidates(ai::collect_proper_noun_candidates(*segments))) {
      std::printf("BATCH words=%llu\n", static_cast<unsigned long long>(b.word_count));
      for (const auto& c : b.candidates) std::printf("  %s\n", quorle::json::dump(candidate_value(c)).c_str());
    }
    return 0;
  }
  if ((a.size() == 1 || a.size() == 2) && a[0] == "prompt") {
    // Keeps "no rules given" apart from an empty RULES argument: the first passes nullopt, the
    // second an engaged empty string.
    std::optional<std::string> rules;
    if (a.size() == 2) rules = a[1];
    std::printf("%s%s\n", ai::build_proper_noun_prompt(rules).c_str(), ai::proper_noun_batch_instructions().c_str());
    return 0;
  }
  if (a.size() == 2 && a[0] == "reply") {
    // ITEMS is checked before standard input is read, so a malformed argument fails at once
    // instead of waiting for the reply text.
    auto batch = batch_from(a[1]);
    if (!batch) return std::fprintf(stderr, "ERR %s\n", batch.error().c_str()), 1;
    // These terms come from stored hot words, so the same reply can give different corrections on
    // another data folder. The "terms" command takes its entries from the argument instead.
    const auto terms = ai::collect_english_terms(ai::load_batch_hot_words("en"));
    auto items = ai::finish_proper_noun_items(qdev::read_stdin(), *batch, terms);
    // A reply that cannot be finished is reported on standard output, unlike bad ITEMS, which go
    // to standard error; both exit with 1.
    if (!items) return std::printf("ERR %s\n", items.error().c_str()), 1;
    for (const auto& item : *items)
      std::printf("ITEM %llu %s %s\n", static_cast<unsigned long long>(item.index),
                  quorle::json::dump(Json(item.text)).c_str(),
                  corrections_text(item.corrections).c_str());
    return 0;
  }
  if (a.size() == 3 && a[0] == "terms") {
    auto entries = quorle::records::from_text<std::vector<quorle::HotWordEntry>>(a[1]);
    if (!entries) return std::fprintf(stderr, "ERR %s\n", entries.error().c_str()), 1;
    const auto terms = ai::collect_english_terms(*entries);
    for (const auto& t : terms)
      std::printf("TERM %s %s\n", t.word.c_str(), quorle::json::dump(Json(t.variants)).c_str());
    // Filled by position: no context above, the line itself, no context below, index 0. Reordering
    // the struct's fields would break this.
    const ai::ProperNounCandidate line{{}, a[2], {}, 0};
    // Both passes start from the original line, so the CLOUD output does not include the HOT
    // corrections.
    print_corrections("HOT", a[2], ai::match_english_hot_word_terms(line, terms));
    print_corrections("CLOUD", a[2], ai::fix_cloud_as_claude(line));
    return 0;
  }
  std::fprintf(stderr,
               "usage: qdev proper-nouns words TEXT | batches < segments.json | prompt [RULES] | "
               "reply 'ITEMS' < reply.txt | terms 'ENTRIES' TEXT\n");
  return 2;
}

qdev::Subcommand proper_nouns_cmd("proper-nouns", "proper-nouns words|batches|prompt|reply|terms ...  English proper-noun routines", run);

}  // namespace
