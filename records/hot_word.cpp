#include "records/hot_word.h"

namespace quorle {

std::string hot_words_file_text(const std::vector<HotWordEntry>& entries) {
  return records::to_text(entries, json::Style::Indented);
}

Result<std::vector<HotWordEntry>> read_hot_words_file(std::string_view text) {
  return records::from_text<std::vector<HotWordEntry>>(text);
}

}  // namespace quorle
