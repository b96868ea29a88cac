// Build-time generator of the per-character Mandarin reading table.
// Reads Unihan_Readings.txt.bz2 and writes a C++ source with, per ideograph,
// every reading in tone-digit notation, sorted by syllable then tone.
//
// usage: pinyin_table_gen UNIHAN_READINGS_BZ2 OUTPUT_CPP

#include <bzlib.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records/utf8.h"

namespace {

bool read_bz2(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  int err = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&err, f, 0, 0, nullptr, 0);
  if (err != BZ_OK) {
    std::fclose(f);
    return false;
  }
  char buf[1 << 16];
  while (err == BZ_OK) {
    int n = BZ2_bzRead(&err, bz, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  bool ok = err == BZ_STREAM_END;
  BZ2_bzReadClose(&err, bz);
  std::fclose(f);
  return ok;
}

// A base letter and the tone its mark carries (0 when unmarked).
struct Letter {
  char base;
  int tone;
};

bool letter_of(char32_t c, Letter& l) {
  struct Row {
    char32_t c;
    char base;
    int tone;
  };
  static const Row rows[] = {
      {U'ā', 'a', 1}, {U'á', 'a', 2}, {U'ǎ', 'a', 3}, {U'à', 'a', 4}, {U'ē', 'e', 1}, {U'é', 'e', 2},
      {U'ě', 'e', 3}, {U'è', 'e', 4}, {U'ī', 'i', 1}, {U'í', 'i', 2}, {U'ǐ', 'i', 3}, {U'ì', 'i', 4},
      {U'ō', 'o', 1}, {U'ó', 'o', 2}, {U'ǒ', 'o', 3}, {U'ò', 'o', 4}, {U'ū', 'u', 1}, {U'ú', 'u', 2},
      {U'ǔ', 'u', 3}, {U'ù', 'u', 4}, {U'ǖ', 'v', 1}, {U'ǘ', 'v', 2}, {U'ǚ', 'v', 3}, {U'ǜ', 'v', 4},
      {U'ü', 'v', 0}, {U'ń', 'n', 2}, {U'ň', 'n', 3}, {U'ǹ', 'n', 4}, {U'ḿ', 'm', 2}, {U'ê', 'e', 0},
      {U'ế', 'e', 2}, {U'ề', 'e', 4},
  };
  if (c >= U'a' && c <= U'z') {
    l = {static_cast<char>(c), 0};
    return true;
  }
  for (const Row& r : rows)
    if (r.c == c) {
      l = {r.base, r.tone};
      return true;
    }
  return false;
}

int combining_tone(char32_t c) {
  switch (c) {
    case 0x0304: return 1;
    case 0x0301: return 2;
    case 0x030C: return 3;
    case 0x0300: return 4;
    default: return -1;
  }
}

// "háng" -> {"hang", 2}; "de" -> {"de", 5}. False for anything unreadable.
bool to_tone_digit(const std::string& reading, std::pair<std::string, int>& out) {
  std::string syllable;
  int tone = 0;
  for (char32_t c : quorle::utf8::decode(reading)) {
    Letter l;
    if (letter_of(c, l)) {
      syllable.push_back(l.base);
      if (l.tone) tone = l.tone;
    } else if (int t = combining_tone(c); t > 0) {
      tone = t;
    } else if (c != 0x0302) {  // the circumflex of ê carries no tone
      return false;
    }
  }
  if (syllable.empty()) return false;
  out = {syllable, tone ? tone : 5};
  return true;
}

// The readings of a field value: "10028.100:zhōng,zhòng", "zhōng(4875)", "xíng".
std::vector<std::string> field_readings(const std::string& value) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t end = value.find(' ', i);
    if (end == std::string::npos) end = value.size();
    std::string item = value.substr(i, end - i);
    i = end + 1;
    if (auto colon = item.find(':'); colon != std::string::npos) item = item.substr(colon + 1);
    if (auto paren = item.find('('); paren != std::string::npos) item = item.substr(0, paren);
    std::size_t j = 0;
    while (j <= item.size()) {
      std::size_t comma = item.find(',', j);
      if (comma == std::string::npos) comma = item.size();
      if (comma > j) out.push_back(item.substr(j, comma - j));
      j = comma + 1;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pinyin_table_gen UNIHAN_READINGS_BZ2 OUTPUT_CPP\n");
    return 2;
  }
  std::string text;
  if (!read_bz2(argv[1], text)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  static const std::set<std::string> fields = {"kMandarin", "kHanyuPinyin", "kHanyuPinlu", "kXHC1983",
                                               "kTGHZ2013"};
  std::map<char32_t, std::set<std::pair<std::string, int>>> table;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("U+", 0) != 0) continue;
    std::size_t t1 = line.find('\t');
    std::size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    if (!fields.count(line.substr(t1 + 1, t2 - t1 - 1))) continue;
    char32_t cp = static_cast<char32_t>(std::stoul(line.substr(2, t1 - 2), nullptr, 16));
    for (const std::string& r : field_readings(line.substr(t2 + 1))) {
      std::pair<std::string, int> st;
      if (to_tone_digit(r, st)) table[cp].insert(st);
    }
  }
  if (table.size() < 20000) {
    std::fprintf(stderr, "too few readings (%zu) in %s\n", table.size(), argv[1]);
    return 1;
  }

  std::FILE* out = std::fopen(argv[2], "w");
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::fprintf(out, "// Generated from Unihan_Readings.txt; do not edit.\n#include <cstdint>\n\n");
  std::fprintf(out, "namespace quorle::ai::pinyin_data {\n\nextern const std::uint32_t kCount = %zu;\n", table.size());
  std::fprintf(out, "extern const char32_t kCodes[] = {\n");
  for (const auto& [cp, readings] : table) std::fprintf(out, "0x%X,\n", static_cast<unsigned>(cp));
  std::fprintf(out, "};\n// Start of each character's readings in kPool; one more for the end.\n");
  std::fprintf(out, "extern const std::uint32_t kOffsets[] = {\n");
  std::size_t offset = 0;
  std::string pool;
  for (const auto& [cp, readings] : table) {
    std::fprintf(out, "%zu,\n", offset);
    std::string joined;
    for (const auto& [syllable, tone] : readings) {
      if (!joined.empty()) joined.push_back(' ');
      joined += syllable + std::to_string(tone);
    }
    pool += joined;
    offset += joined.size();
  }
  std::fprintf(out, "%zu};\n// Readings separated by one space.\nextern const char kPool[] =\n", offset);
  for (std::size_t i = 0; i < pool.size(); i += 100) std::fprintf(out, "\"%s\"\n", pool.substr(i, 100).c_str());
  std::fprintf(out, ";\n\n}  // namespace quorle::ai::pinyin_data\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
