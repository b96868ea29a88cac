#pragma once
// Fake model families for the session interface tests. Real families need model weights
// that cannot exist here; these stand in through the family table and record what the
// engine asked of them.

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/sonus_family.h"
#include "engine/core/sonus_session.h"

namespace sonus_fakes {

// Puts `ops` in a family's row for the life of the object.
class FamilyOverride {
 public:
  FamilyOverride(const char* family, const sonus_family_ops* ops)
      : family_(family), previous_(sonus::set_family_ops(family, ops)) {}
  ~FamilyOverride() { sonus::set_family_ops(family_, previous_); }
  FamilyOverride(const FamilyOverride&) = delete;
  FamilyOverride& operator=(const FamilyOverride&) = delete;

 private:
  const char* family_;
  const sonus_family_ops* previous_;
};

template <class T>
T* malloc_copy(const std::vector<T>& v) {
  auto* p = static_cast<T*>(std::malloc(std::max<size_t>(v.size(), 1) * sizeof(T)));
  if (!v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

inline char* malloc_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A decoder-only language model with a scripted answer. Token ids are positions in
// `vocab`; embeddings are `width` floats whose first value is the id (audio rows carry
// -1 - k). Each model step answers logits of `vocab.size()` values peaked at the next id
// of `script` (or at `eos` once the script is used up). Plain text that is not in the
// vocabulary tokenizes to one id per byte, 1000 + byte, so that prompts can be checked.
struct FakeLlm {
  std::vector<std::string> vocab;
  std::vector<int> script;
  int eos = 0;
  int width = 2;
  int n_audio = 3;
  bool kv_ok = true;
  bool mel_ok = true;
  float peak = 5.0f;
  std::string untokenizable;  // a text the tokenizer gives no ids for

  // what the engine did
  std::vector<std::string> tokenized;
  std::vector<float> prompt_embeds;  // the first multi-token step's input
  int prompt_tokens = 0;
  int kv_positions = 0;
  int resets = 0;
  int steps = 0;
  size_t next = 0;

  int id_of(const std::string& text) const {
    for (size_t i = 0; i < vocab.size(); ++i) {
      if (vocab[i] == text) return static_cast<int>(i);
    }
    return -1;
  }

  std::vector<int32_t> tokenize(const std::string& text) {
    tokenized.push_back(text);
    std::vector<int32_t> ids;
    if (text == untokenizable) return ids;
    size_t i = 0;
    while (i < text.size()) {
      int best = -1;
      size_t best_len = 0;
      for (size_t v = 0; v < vocab.size(); ++v) {
        const std::string& piece = vocab[v];
        const bool special = piece.size() > 1 && (piece[0] == '<' || piece[0] == '[');
        if (special && piece.size() > best_len && text.compare(i, piece.size(), piece) == 0) {
          best = static_cast<int>(v);
          best_len = piece.size();
        }
      }
      if (best >= 0) {
        ids.push_back(best);
        i += best_len;
      } else {
        ids.push_back(1000 + static_cast<unsigned char>(text[i]));
        ++i;
      }
    }
    return ids;
  }

  float* logits_for_next() {
    const int id = next < script.size() ? script[next] : eos;
    ++next;
    std::vector<float> l(vocab.size(), 0.0f);
    l[static_cast<size_t>(id)] = peak;
    return malloc_copy(l);
  }

  // --- operations, context first ---
  static FakeLlm& of(void* ctx) { return *static_cast<FakeLlm*>(ctx); }

  static float* compute_mel(void* ctx, const float*, int n, int* bins, int* frames) {
    if (!of(ctx).mel_ok) return nullptr;
    *bins = 2;
    *frames = n;
    return malloc_copy(std::vector<float>(static_cast<size_t>(2 * n), 0.5f));
  }
  static float* run_encoder(void* ctx, const float*, int, int, int* n_audio, int* width) {
    FakeLlm& f = of(ctx);
    *n_audio = f.n_audio;
    *width = f.width;
    std::vector<float> rows(static_cast<size_t>(f.n_audio * f.width), 7.0f);
    for (int k = 0; k < f.n_audio; ++k) rows[static_cast<size_t>(k * f.width)] = static_cast<float>(-1 - k);
    return malloc_copy(rows);
  }
  static int32_t* tokenize_op(void* ctx, const char* text, int* n) {
    auto ids = of(ctx).tokenize(text);
    *n = static_cast<int>(ids.size());
    return malloc_copy(ids);
  }
  static float* embed(void* ctx, const int32_t* ids, int n) {
    FakeLlm& f = of(ctx);
    if (n < 1) return nullptr;
    std::vector<float> e(static_cast<size_t>(n * f.width), 0.0f);
    for (int i = 0; i < n; ++i) e[static_cast<size_t>(i * f.width)] = static_cast<float>(ids[i]);
    return malloc_copy(e);
  }
  static bool kv_init(void* ctx, int positions) {
    of(ctx).kv_positions = positions;
    return of(ctx).kv_ok;
  }
  static void kv_reset(void* ctx) { ++of(ctx).resets; }
  static float* step(void* ctx, const float* embeds, int n, int, int* rows, int* vocab) {
    FakeLlm& f = of(ctx);
    if (f.prompt_tokens == 0 && n > 1) {
      f.prompt_tokens = n;
      f.prompt_embeds.assign(embeds, embeds + static_cast<size_t>(n * f.width));
    }
    ++f.steps;
    if (rows) *rows = 1;
    if (vocab) *vocab = static_cast<int>(f.vocab.size());
    return f.logits_for_next();
  }
  static const char* token_text(void* ctx, int id) {
    FakeLlm& f = of(ctx);
    return id >= 0 && static_cast<size_t>(id) < f.vocab.size() ? f.vocab[static_cast<size_t>(id)].c_str() : nullptr;
  }
  static const char* token_bytes(void* ctx, int id, int* len) {
    const char* t = token_text(ctx, id);
    *len = t ? static_cast<int>(std::strlen(t)) : 0;
    return t;
  }
};

}  // namespace sonus_fakes
