/*
 * Takes texts out of a part list one call at a time; the caller keeps `pos`, so repeated calls
 * walk the array once from front to back.
 */
#include "text/content_parts.h"

namespace quorle::text {

namespace {

const json::Json* string_member(const json::Json& part, const char* key) {
  auto it = part.find(key);
  return it != part.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::optional<std::string> next_content_part_text(const json::Json& parts, std::size_t& pos) {
  if (!parts.is_array()) return std::nullopt;
  while (pos < parts.size()) {
    // The position moves before any check, so a skipped part is not read again and the loop ends.
    const json::Json& part = parts[pos++];
    if (!part.is_object()) continue;
    const json::Json* candidate = string_member(part, "text");
    if (!candidate) candidate = string_member(part, "content");
    if (!candidate) candidate = string_member(part, "value");
    if (candidate && !candidate->get_ref<const std::string&>().empty()) return candidate->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace quorle::text
