/*
 * Reads a length-prefixed vocabulary into a vector and turns ids back into text by indexing it.
 * Loading must succeed before decoding gives anything useful, as every id is a position in that
 * vector. Whole sequences and single tokens share the same marker and special-token rules, but
 * only sequences are trimmed.
 */
#include "engine/core/moonshine_tokenizer.h"

#include <cstdio>
#include <memory>

#include "engine/core/sonus_log.h"

namespace {

constexpr const char* kTag = "load";

// Markers and byte tokens ("<s>", "</s>", "<0x0A>") carry no text; "<>" does.
bool is_special(const std::string& t) { return t.size() >= 3 && t.front() == '<' && t.back() == '>'; }

// The marker is the three UTF-8 bytes of U+2581. Near the end of the string compare sees fewer
// than three bytes and simply finds no match, so a cut-off marker is copied as it is.
void spaces_for_markers(std::string& s) {
  static const std::string marker = "\xE2\x96\x81";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, marker.size(), marker) == 0) {
      out.push_back(' ');
      i += marker.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  s = std::move(out);
}

}  // namespace

// "models/a.gguf" gives "models/tokenizer.bin", and "/a.gguf" gives "/tokenizer.bin".
std::string moonshine_tokenizer_beside(const char* model_path) {
  const std::string p = model_path;
  const size_t cut = p.find_last_of("/\\");
  return (cut == std::string::npos ? std::string(".") : p.substr(0, cut)) + "/tokenizer.bin";
}

bool moonshine_tokenizer_load(moonshine_tokenizer& tok, const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), std::fclose);
  if (!f) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to open '%s'\n", kTag, path);
    return false;
  }
  tok.tokens.clear();
  for (;;) {
    const int b0 = std::fgetc(f.get());
    // The end of the file is normal only here, between entries; inside an entry it is an error.
    if (b0 == EOF) break;
    size_t length = static_cast<size_t>(b0);
    if (b0 >= 128) {
      const int b1 = std::fgetc(f.get());
      if (b1 == EOF) {
        sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unexpected EOF reading length\n", kTag);
        return false;
      }
      // Bytes 133 and 2 give 5 + 256 = 261; the longest possible entry is 32767 bytes.
      length = static_cast<size_t>(b0 - 128) + 128u * static_cast<size_t>(b1);
    }
    std::string bytes(length, '\0');
    if (length > 0 && std::fread(bytes.data(), 1, length, f.get()) != length) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unexpected EOF reading token bytes\n", kTag);
      return false;
    }
    // Entries of length zero are stored too, since skipping one would shift every later id.
    tok.tokens.push_back(std::move(bytes));
  }
  if (tok.tokens.empty()) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: no tokens found in '%s'\n", kTag, path);
    return false;
  }
  return true;
}

std::string moonshine_tokenizer_decode(const moonshine_tokenizer& tok, const std::vector<int32_t>& ids) {
  std::string text;
  for (const int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= tok.tokens.size()) continue;
    const std::string& t = tok.tokens[static_cast<size_t>(id)];
    if (!is_special(t)) text += t;
  }
  // joined first, so a marker split across two tokens still becomes one space
  spaces_for_markers(text);
  const size_t first = text.find_first_not_of(" \t");
  // Text of nothing but blanks, or no text at all, ends here as an empty string.
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Spaces are kept so that pieces can be joined as they arrive. A marker split across two tokens is
// not recognised here, unlike in moonshine_tokenizer_decode.
std::string moonshine_tokenizer_token_text(const moonshine_tokenizer& tok, int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= tok.tokens.size()) return {};
  std::string t = tok.tokens[static_cast<size_t>(id)];
  if (is_special(t)) return {};
  spaces_for_markers(t);
  return t;
}
