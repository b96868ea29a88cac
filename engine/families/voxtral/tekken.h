#pragma once
// The tekken vocabulary that voxtral models carry in their GGUF file: special tokens by
// text (ids 0 .. n_specials − 1) and a byte vocabulary stored as one blob of records, each a
// 16-bit little-endian length and that many bytes (id n_specials + i is record i). Text is
// cut at specials, split into whitespace, alphanumeric, non-ASCII and single-byte pieces,
// and each piece merged pairwise, lowest entry index first.

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct tekken_vocab {
  std::string pattern;  // kept; the piece rules are fixed
  std::vector<std::string> specials;
  int32_t n_specials = 1000;
  int32_t n_vocab = 150000;
  std::string bytes;  // the blob
  std::vector<uint32_t> offsets, lengths;
  std::unordered_map<std::string_view, int32_t> entry_index;  // built on the first tokenisation
  bool index_built = false;

  // The four "tokenizer.tekken." keys.
  void read_keys(const gguf_context* meta);
  // Entries from the blob, as far as whole records go (at most n_vocab of them).
  void set_blob(std::string blob);
  // The blob from the model's optional "tokenizer.tekken.vocab_tensor" (one byte per f32).
  void load_tensor(const std::map<std::string, ggml_tensor*>& tensors);
  size_t n_entries() const { return offsets.size(); }

  // The bytes of an id (not terminated) and their count, or null and 0.
  const char* text(int id, int* len) const;
  std::vector<int32_t> tokenize(std::string_view text);

 private:
  void encode_piece(std::string_view piece, std::vector<int32_t>& out) const;
};

// A vocabulary blob's bytes stored one per float, as the model files keep them.
std::string tekken_blob_from_floats(const float* values, size_t count);
