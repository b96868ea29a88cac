/*
 * Turns text into token ids by byte-level BPE, and ids back into raw bytes. Text is cut into
 * words, each word's bytes go through the byte table, and core_bpe_encode merges the resulting
 * characters and looks up the ids. The two text routes treat blanks differently:
 * core_bpe_vocab::tokenize encodes them, while core_bpe_tokenize_words reduces each run of them to
 * one space or nothing. In the vocabulary, load rebuilds all tables, so set_specials has to come
 * after it.
 */
#include "engine/core/bpe.h"

#include <algorithm>
#include <array>
#include <limits>

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_result.h"

const uint16_t* core_bpe_byte_encoder() {
  // A function-local static is built once, and safely when several threads ask first.
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    uint16_t next = 256;
    // The 68 bytes outside the printable ranges take 256 to 323 in byte order. Space (32) is the
    // 33rd of them and becomes 288; a line feed (10) becomes 266.
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      t[static_cast<size_t>(b)] = printable ? static_cast<uint16_t>(b) : next++;
    }
    return t;
  }();
  return table.data();
}

std::string core_bpe_byte_encode(const char* bytes, size_t length) {
  const uint16_t* table = core_bpe_byte_encoder();
  std::string out;
  // No code point exceeds 323, so two UTF-8 bytes per input byte are the upper bound.
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // Without the cast, a byte above 127 would be a negative index where char is signed.
    const uint16_t cp = table[static_cast<unsigned char>(bytes[i])];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      // Two-byte UTF-8: space, as 288 (0x120), is written as 0xC4 0xA0.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

namespace {

// Byte length of the UTF-8 character starting at `i`, cut to one byte when it would run
// past the end.
size_t char_length(std::string_view s, size_t i) {
  // Only the lead byte is looked at. A stray continuation byte counts as one character, so the
  // length is never 0 and split_chars always advances.
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
  }
  return i + len > s.size() ? 1 : len;
}

std::vector<std::string> split_chars(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const size_t len = char_length(s, i);
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// The special token that starts at `at` ("<|" ... first "|>"), or an empty view.
std::string_view special_at(std::string_view text, size_t at) {
  if (text.compare(at, 2, "<|") != 0) return {};
  const size_t close = text.find("|>", at + 2);
  if (close == std::string_view::npos) return {};
  return text.substr(at, close + 2 - at);
}

}  // namespace

void core_bpe_encode(const core_bpe_token_map& tokens, const core_bpe_merge_map& merges, std::string_view word,
                     std::vector<int32_t>& out) {
  if (word.empty()) return;
  std::vector<std::string> symbols = split_chars(word);
  if (!merges.empty()) {
    std::string key;
    // Each pass joins one pair, so n symbols need at most n − 1 passes. With "l o" at rank 0 and
    // "lo w" at rank 1, l·o·w becomes lo·w and then low.
    for (size_t pass = symbols.size(); pass > 1 && symbols.size() > 1; --pass) {
      int32_t best_rank = std::numeric_limits<int32_t>::max();
      size_t best = symbols.size();
      for (size_t i = 0; i + 1 < symbols.size(); ++i) {
        key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
        const auto it = merges.find(key);
        // The strict comparison keeps the leftmost of several pairs with the same rank; the others
        // wait for later passes.
        if (it != merges.end() && it->second < best_rank) {
          best_rank = it->second;
          best = i;
        }
      }
      // No neighbouring pair has a rank, so the word is fully merged.
      if (best == symbols.size()) break;
      symbols[best] += symbols[best + 1];
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
  }
  for (const std::string& symbol : symbols) {
    if (const auto it = tokens.find(symbol); it != tokens.end()) {
      out.push_back(it->second);
      continue;
    }
    // A merged symbol without an id falls back to its single characters, which may give several
    // ids or none.
    for (const std::string& c : split_chars(symbol))
      if (const auto it = tokens.find(c); it != tokens.end()) out.push_back(it->second);
  }
}

void core_bpe_vocab::load(const gguf_context* meta) {
  tokens = core_gguf_get_str_array(meta, "tokenizer.ggml.tokens");
  token_to_id.clear();
  // An id is the text's position in the file's array, and a merge's rank is likewise its position
  // in the merge list.
  for (size_t i = 0; i < tokens.size(); ++i) token_to_id[tokens[i]] = static_cast<int32_t>(i);
  merges.clear();
  const std::vector<std::string> pairs = core_gguf_get_str_array(meta, "tokenizer.ggml.merges");
  for (size_t i = 0; i < pairs.size(); ++i) merges[pairs[i]] = static_cast<int32_t>(i);
}

void core_bpe_vocab::set_specials(const std::vector<std::pair<int32_t, const char*>>& specials) {
  for (const auto& [id, name] : specials) {
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
    const auto old = token_to_id.find(tokens[static_cast<size_t>(id)]);
    // The old text is unmapped only while it still points at this id. If the file lists the text
    // twice, the map holds the later id, and that entry must survive renaming the earlier one.
    if (old != token_to_id.end() && old->second == id) token_to_id.erase(old);
    tokens[static_cast<size_t>(id)] = name;
    token_to_id[name] = id;
  }
}

// The pointer reads into the tokens vector, so it holds only until that entry or the vector
// changes.
const char* core_bpe_vocab::text(int32_t id) const {
  return id >= 0 && static_cast<size_t>(id) < tokens.size() ? tokens[static_cast<size_t>(id)].c_str() : "";
}

std::vector<int32_t> core_bpe_vocab::tokenize(std::string_view text) const {
  std::vector<int32_t> ids;
  // Returns the id of a special that starts here and is in the vocabulary, or -1, which cannot
  // clash with an id because ids start at 0.
  auto known_special = [&](size_t at) -> int32_t {
    const std::string_view s = special_at(text, at);
    if (s.empty()) return -1;
    const auto it = token_to_id.find(std::string(s));
    return it == token_to_id.end() ? -1 : it->second;
  };
  size_t o = 0;
  while (o < text.size()) {
    if (const int32_t id = known_special(o); id >= 0) {
      ids.push_back(id);
      o += special_at(text, o).size();
      continue;
    }
    // A plain run up to the next special the vocabulary knows; text shaped like a special
    // but unknown is plain.
    size_t end = text.compare(o, 2, "<|") == 0 ? o + 1 : o;
    while (end < text.size() && known_special(end) < 0) ++end;
    // Words: at most one leading space, tab or newline, then everything up to the next one.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    for (size_t w = o; w < end;) {
      size_t e = w + 1;
      // A blank joins the word after it only when that word follows directly; otherwise it is
      // encoded alone. "a", two spaces and "b" give "a", " " and " b".
      if (!blank(text[w]) || (e < end && !blank(text[e]))) {
        while (e < end && !blank(text[e])) ++e;
      }
      core_bpe_encode(token_to_id, merges, core_bpe_byte_encode(text.data() + w, e - w), ids);
      w = e;
    }
    o = end;
  }
  return ids;
}

void core_bpe_encode_words(const core_bpe_token_map& tokens, const core_bpe_merge_map& merges, std::string_view text,
                           std::vector<int32_t>& out) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  bool first = true;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    if (blank(text[i])) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < text.size() && !blank(text[e])) ++e;
    word.clear();
    // Whatever blanks stood between two words, one space replaces them: "a\n\nb" is encoded as "a"
    // and " b". The flag starts anew on each call, so the first word after a special gets no
    // space.
    if (!first) word.push_back(' ');
    word.append(text.substr(i, e - i));
    core_bpe_encode(tokens, merges, core_bpe_byte_encode(word.data(), word.size()), out);
    first = false;
    i = e;
  }
}

core_bpe_specials::core_bpe_specials(const core_bpe_token_map& tokens) {
  for (const auto& [text, id] : tokens)
    if (text.size() > 3 && text.compare(0, 2, "<|") == 0 && text.compare(text.size() - 2, 2, "|>") == 0)
      list.emplace_back(text, id);
  // longest first; equal lengths by text so the order does not depend on the hash map
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    // match returns its first hit, so this order is what makes the longest special win.
    return a.first.size() != b.first.size() ? a.first.size() > b.first.size() : a.first < b.first;
  });
}

// `at` may equal the text's length, which gives null, but must not exceed it, as compare would
// throw.
const std::pair<std::string, int32_t>* core_bpe_specials::match(std::string_view text, size_t at) const {
  if (list.empty() || text.compare(at, 2, "<|") != 0) return nullptr;
  for (const auto& entry : list)
    if (text.compare(at, entry.first.size(), entry.first) == 0) return &entry;
  return nullptr;
}

std::vector<int32_t> core_bpe_tokenize_words(const core_bpe_token_map& tokens, const core_bpe_merge_map& merges,
                                             const core_bpe_specials& specials, std::string_view text) {
  std::vector<int32_t> ids;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    const auto* special = specials.match(text, i);
    if (special == nullptr) {
      ++i;
      continue;
    }
    // The plain run before the special is encoded first, to keep ids in text order. Between two
    // adjacent specials the run is empty and adds nothing.
    core_bpe_encode_words(tokens, merges, text.substr(start, i - start), ids);
    ids.push_back(special->second);
    i += special->first.size();
    start = i;
  }
  core_bpe_encode_words(tokens, merges, text.substr(start), ids);
  return ids;
}

std::string& core_bpe_join_tokens(std::string& out, const std::vector<std::string>& tokens, const int32_t* ids,
                                  int count) {
  // Four bytes a token is only a starting guess; the string still grows as needed. A negative
  // count reserves nothing extra and appends nothing.
  out.reserve(out.size() + 4 * static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i)
    if (ids[i] >= 0 && static_cast<size_t>(ids[i]) < tokens.size())
      out += sonus::bpe_token_bytes(tokens[static_cast<size_t>(ids[i])]);
  return out;
}
