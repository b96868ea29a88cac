#pragma once
// The vocabulary file beside a moonshine or moonshine-streaming model, tokenizer.bin: no
// header, one entry per token until the end of the file. An entry is a length (one byte
// below 128; else (b0 - 128) + 128 * b1 from two bytes) and that many bytes. It only
// decodes: ids become text, nothing turns text into ids.

#include <cstdint>
#include <string>
#include <vector>

struct moonshine_tokenizer {
  std::vector<std::string> tokens;  // id = position in the file
};

// tokenizer.bin in the model's folder: the path cut before its last "/" or "\\" ("."
// without either), then "/tokenizer.bin".
std::string moonshine_tokenizer_beside(const char* model_path);

// Reads `path`; false after one "load: ..." line on stderr (tokens read before a fault may
// remain, callers drop the tokenizer then).
bool moonshine_tokenizer_load(moonshine_tokenizer& tok, const char* path);

// The text of a sequence: ids out of range and "<...>" tokens give nothing, "▁" becomes a
// space, leading and trailing spaces and tabs go.
std::string moonshine_tokenizer_decode(const moonshine_tokenizer& tok, const std::vector<int32_t>& ids);

// The text of one token, "▁" as a space and not trimmed; empty for an id out of range or a
// "<...>" token.
std::string moonshine_tokenizer_token_text(const moonshine_tokenizer& tok, int32_t id);
