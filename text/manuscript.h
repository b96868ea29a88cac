#pragma once
// An editor's manuscript turned into subtitle-sized lines: markup, headings,
// stage directions, separators, list numbers and bracketed notes removed, and
// every line cut at sentence ends and clause marks.

#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "text/line_filters.h"  // clean_manuscript_line

namespace quorle::text {

std::vector<std::string> forma_draft(std::string_view text);
void split_line_into_clauses(std::string_view line, std::vector<std::string>& out);
// Text, match, text, match, ..., text: always an odd count.
std::vector<std::string> split_keeping_delimiters(std::string_view text, const RE2& pattern);

}  // namespace quorle::text
