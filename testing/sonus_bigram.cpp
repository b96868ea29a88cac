/*
 * Plays a language model through two callbacks and builds its table from JSON. embed() stores each
 * token id as a float, and step() turns the last float back into an id to look up its row, finding
 * the model through the untyped ctx. The buffers they return come from malloc and pass to the
 * caller.
 */
#include "testing/sonus_bigram.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorle::testing {

float* BigramModel::embed(void*, const int32_t* ids, int n) {
  if (n < 1) return nullptr;
  auto* e = static_cast<float*>(std::malloc(static_cast<size_t>(n) * sizeof(float)));
  // A float holds whole numbers exactly up to 16777216; larger ids may not survive the trip to
  // step().
  for (int i = 0; i < n; ++i) e[i] = static_cast<float>(ids[i]);
  return e;
}

float* BigramModel::step(void* ctx, const float* embeds, int n_tokens, int, int* out_rows, int* out_vocab) {
  auto& m = *static_cast<BigramModel*>(ctx);
  // Counted before the checks, so the call that ends decoding counts as well.
  ++m.steps;
  if (n_tokens < 1) return nullptr;
  // Only the last position matters: after ids 5 and 9 the row for 9 is used.
  const auto it = m.next.find(static_cast<int32_t>(embeds[n_tokens - 1]));
  if (it == m.next.end()) return nullptr;
  auto* l = static_cast<float*>(std::malloc(it->second.size() * sizeof(float)));
  std::memcpy(l, it->second.data(), it->second.size() * sizeof(float));
  if (out_rows) *out_rows = 1;
  if (out_vocab) *out_vocab = m.n_vocab();
  return l;
}

namespace {

Result<std::vector<float>> row_of(const json::Json& v, const std::string& what) {
  if (!v.is_array()) return fail(what + ": expected an array of numbers");
  std::vector<float> row;
  for (const auto& x : v) {
    if (!x.is_number()) return fail(what + ": expected an array of numbers");
    row.push_back(x.get<float>());
  }
  return row;
}

}  // namespace

Result<BigramModel> bigram_from_json(const json::Json& value) {
  if (!value.is_object() || !value.contains("prompt")) return fail("expected {\"prompt\": [...], \"next\": {...}}");
  BigramModel m;
  auto prompt = row_of(value["prompt"], "prompt");
  if (!prompt) return fail(prompt.error());
  if (prompt->empty()) return fail("prompt: no logits");
  m.prompt = std::move(*prompt);
  if (value.contains("next")) {
    if (!value["next"].is_object()) return fail("next: expected an object of rows by token id");
    for (const auto& [key, row_value] : value["next"].items()) {
      int32_t id = 0;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      // from_chars stops at the first character it can't use, so "12x" yields 12 without an error;
      // comparing `end` catches it.
      if (ec != std::errc() || end != key.data() + key.size()) return fail("next: '" + key + "' is not a token id");
      auto row = row_of(row_value, "next." + key);
      if (!row) return fail(row.error());
      // step() reports n_vocab() as the length of whichever row it returns, which holds only if
      // all are equally long.
      if (row->size() != m.prompt.size()) return fail("next." + key + ": not as long as the prompt's logits");
      m.next[id] = std::move(*row);
    }
  }
  return m;
}

}  // namespace quorle::testing
