/*
 * Indexes a blob of length-prefixed byte records and uses it to turn text into token ids and ids
 * back into bytes. The keys are read first, because the record count they give caps how many
 * records the blob yields. Entries stay in the blob and are found by offset; the lookup map holds
 * views into the same bytes, so a new blob drops the map and the next tokenisation rebuilds it.
 * Tokenising cuts the text at specials, then into pieces, then merges the bytes of each piece.
 */
#include "engine/families/voxtral/tekken.h"

#include <algorithm>
#include <cmath>

#include <ggml-backend.h>

#include "engine/core/gguf_loader.h"

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of the piece that starts at b.
size_t piece_end(std::string_view s, size_t b) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Starting one past b makes a piece at least one byte long, so the caller's loop moves on; in
  // "ab1." the run ends at 3 and the full stop is a piece of its own.
  size_t e = b + 1;
  if (is_space(at(b))) {
    while (e < s.size() && is_space(at(e))) ++e;
  } else if (is_alnum(at(b))) {
    while (e < s.size() && is_alnum(at(e))) ++e;
  } else if (at(b) >= 0x80) {
    while (e < s.size() && at(e) >= 0x80) ++e;  // continuation bytes are 0x80 and above too
  }
  return e;
}

}  // namespace

void tekken_vocab::read_keys(const gguf_context* meta) {
  pattern = core_gguf_get_str(meta, "tokenizer.tekken.pattern", "");
  specials = core_gguf_get_str_array(meta, "tokenizer.tekken.specials");
  // ids are int32: a count from the file is held where n_specials + entry index cannot overflow
  constexpr uint32_t kMost = 1u << 30;
  n_specials = static_cast<int32_t>(std::min(core_gguf_get_u32(meta, "tokenizer.tekken.n_specials", 1000), kMost));
  // At both caps the highest id is 2^30 + 2^30 − 1 = 2^31 − 1, the largest int32.
  n_vocab = static_cast<int32_t>(std::min(core_gguf_get_u32(meta, "tokenizer.tekken.n_vocab", 150000), kMost));
}

void tekken_vocab::load_tensor(const std::map<std::string, ggml_tensor*>& tensors) {
  const ggml_tensor* t = core_gguf_try_tensor(tensors, "tokenizer.tekken.vocab_tensor");
  // An absent or non-f32 tensor leaves the entries as they were, so a fresh vocabulary has its
  // specials only.
  if (t == nullptr || t->type != GGML_TYPE_F32) return;
  std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, values.data(), 0, values.size() * sizeof(float));
  set_blob(tekken_blob_from_floats(values.data(), values.size()));
}

void tekken_vocab::set_blob(std::string blob) {
  bytes = std::move(blob);
  offsets.clear();
  lengths.clear();
  // The map's views point into the replaced bytes, so none may outlive this call.
  entry_index.clear();
  index_built = false;
  if (n_vocab > 0) {
    // a count from the file reserves no more than the blob can hold
    const size_t most = std::min<size_t>(static_cast<size_t>(n_vocab), bytes.size() / 2);
    offsets.reserve(most);
    lengths.reserve(most);
  }
  size_t pos = 0;
  while (static_cast<int64_t>(offsets.size()) < n_vocab && pos + 2 <= bytes.size()) {
    const size_t len = static_cast<unsigned char>(bytes[pos]) | (static_cast<size_t>(static_cast<unsigned char>(bytes[pos + 1])) << 8);
    // The loop condition has made sure of two bytes at pos, so the subtraction cannot wrap.
    if (len > bytes.size() - pos - 2) break;  // a damaged record ends the vocabulary
    offsets.push_back(static_cast<uint32_t>(pos + 2));
    lengths.push_back(static_cast<uint32_t>(len));
    pos += 2 + len;
  }
}

const char* tekken_vocab::text(int id, int* len) const {
  if (len) *len = 0;
  if (id < 0) return nullptr;
  if (id < n_specials) {
    if (static_cast<size_t>(id) >= specials.size()) return nullptr;
    if (len) *len = static_cast<int>(specials[static_cast<size_t>(id)].size());
    return specials[static_cast<size_t>(id)].c_str();
  }
  const int64_t i = int64_t{id} - n_specials;
  if (i >= static_cast<int64_t>(offsets.size())) return nullptr;
  if (len) *len = static_cast<int>(lengths[static_cast<size_t>(i)]);
  return bytes.data() + offsets[static_cast<size_t>(i)];
}

void tekken_vocab::encode_piece(std::string_view piece, std::vector<int32_t>& out) const {
  auto id_of = [&](std::string_view part) {
    const auto it = entry_index.find(part);
    return it == entry_index.end() ? 0 : n_specials + it->second;
  };
  if (piece.size() == 1) {
    out.push_back(id_of(piece));
    return;
  }
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < piece.size(); ++i) parts.push_back(piece.substr(i, 1));
  while (parts.size() > 1) {
    int32_t best = -1;
    size_t at = 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      // neighbours are adjacent in the piece, so their union is one view
      const std::string_view joined(parts[i].data(), parts[i].size() + parts[i + 1].size());
      const auto it = entry_index.find(joined);
      // Strictly lower wins, so of equal pairs the leftmost merges first. With entries a, b, ab
      // the piece "abz" becomes ab, z and then stops, as no entry joins them.
      if (it != entry_index.end() && (best < 0 || it->second < best)) {
        best = it->second;
        at = i;
      }
    }
    if (best < 0) break;
    parts[at] = std::string_view(parts[at].data(), parts[at].size() + parts[at + 1].size());
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  for (std::string_view p : parts) out.push_back(id_of(p));
}

std::vector<int32_t> tekken_vocab::tokenize(std::string_view s) {
  if (!index_built) {
    for (size_t i = 0; i < offsets.size(); ++i)
      entry_index[std::string_view(bytes.data() + offsets[i], lengths[i])] = static_cast<int32_t>(i);
    index_built = true;
  }
  // only specials that have an id
  const size_t n_named = std::min(specials.size(), static_cast<size_t>(std::max(n_specials, 0)));
  std::vector<int32_t> ids;
  size_t b = 0;
  while (b < s.size()) {
    bool matched = false;
    // The first special in list order wins, not the longest one that fits.
    for (size_t k = 0; k < n_named && !matched; ++k) {
      const std::string& sp = specials[k];
      if (!sp.empty() && s.compare(b, sp.size(), sp) == 0) {
        ids.push_back(static_cast<int32_t>(k));
        b += sp.size();
        matched = true;
      }
    }
    if (matched) continue;
    size_t f = s.size();
    for (size_t k = 0; k < n_named; ++k) {
      // An empty special would be found at b itself, f would equal b and the loop would never end.
      if (specials[k].empty()) continue;
      const size_t at = s.find(specials[k], b);
      if (at != std::string_view::npos) f = std::min(f, at);
    }
    for (size_t p = b; p < f;) {
      // A run may reach into a special that starts with a character of the same class; the cut at
      // f keeps that special whole.
      const size_t e = std::min(piece_end(s, p), f);
      encode_piece(s.substr(p, e - p), ids);
      p = e;
    }
    b = f;
  }
  return ids;
}

std::string tekken_blob_from_floats(const float* values, size_t count) {
  std::string blob(count, '\0');
  for (size_t i = 0; i < count; ++i) {
    const float v = values[i];
    // a value that is no number holds no byte; the cast of one would be undefined
    const long long n = std::isfinite(v) && std::fabs(v) < 1e18f ? static_cast<long long>(v) : 0;
    // The mask works on two's complement: −1 gives 255 and 323 gives 67.
    blob[i] = static_cast<char>(n & 0xFF);
  }
  return blob;
}
