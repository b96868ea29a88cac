#pragma once
// Byte-level BPE as the GPT-2 style vocabularies write it: every byte stands for one code
// point (printable bytes for themselves, the rest moved to 256 and up), words are merged
// pair by pair in rank order, and chat-template specials ("<|...|>") are found whole.

#include <gguf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The 256 code points that the bytes 0..255 stand for.
const uint16_t* core_bpe_byte_encoder();

// Raw bytes in their byte-level form, as UTF-8.
std::string core_bpe_byte_encode(const char* bytes, size_t length);

using core_bpe_token_map = std::unordered_map<std::string, int32_t>;
// "left right" -> rank (lower merges first)
using core_bpe_merge_map = std::unordered_map<std::string, int32_t>;

// Appends the ids of one byte-level word. Pieces the vocabulary lacks are looked up
// character by character; characters it lacks are dropped.
void core_bpe_encode(const core_bpe_token_map& tokens, const core_bpe_merge_map& merges, std::string_view word,
                     std::vector<int32_t>& out);

// Appends the ids of a plain text cut into words at spaces, tabs and line feeds (which are
// dropped; runs of them make no empty words): the first word as it is, every later one
// with one space in front.
void core_bpe_encode_words(const core_bpe_token_map& tokens, const core_bpe_merge_map& merges, std::string_view text,
                           std::vector<int32_t>& out);

// The vocabulary's chat specials ("<|...|>", longer than 3 bytes), longest first, so the
// longer of two that share a start wins.
struct core_bpe_specials {
  std::vector<std::pair<std::string, int32_t>> list;
  explicit core_bpe_specials(const core_bpe_token_map& tokens);
  // The special that starts at `at`, or null.
  const std::pair<std::string, int32_t>* match(std::string_view text, size_t at) const;
};

// Specials taken whole, the plain text between them through core_bpe_encode_words.
std::vector<int32_t> core_bpe_tokenize_words(const core_bpe_token_map& tokens, const core_bpe_merge_map& merges,
                                             const core_bpe_specials& specials, std::string_view text);

// Appends the raw bytes of the byte-level texts of `ids` to `out`; ids outside `tokens`
// are skipped.
std::string& core_bpe_join_tokens(std::string& out, const std::vector<std::string>& tokens, const int32_t* ids,
                                  int count);

// A model's vocabulary as its GGUF file gives it.
struct core_bpe_vocab {
  std::vector<std::string> tokens;  // id -> byte-level text
  core_bpe_token_map token_to_id;   // a text given twice keeps the later id
  core_bpe_merge_map merges;

  // "tokenizer.ggml.tokens" and "tokenizer.ggml.merges"; absent keys leave them empty.
  void load(const gguf_context* meta);
  // Writes each (id, text) whose id lies inside the vocabulary over the file's text.
  void set_specials(const std::vector<std::pair<int32_t, const char*>>& specials);
  // The text of an id, or "" outside the vocabulary.
  const char* text(int32_t id) const;
  // Chat text: "<|name|>" specials the vocabulary knows are taken whole, everything
  // else is cut into whitespace-led words and byte-level BPE encoded.
  std::vector<int32_t> tokenize(std::string_view text) const;
};
