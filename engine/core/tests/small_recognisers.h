#pragma once
// Parameters of the model writers' layouts for recognisers a few values wide, as the tests
// that open every recogniser's session write them.

#include <filesystem>
#include <functional>
#include <string>

#include "testing/gguf_writer.h"
#include "testing/moonshine_model.h"

namespace small_recognisers {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

// Writes a recogniser's files into a folder: the model at `model`, companions beside it.
using Writer = std::function<bool(const fs::path& dir, const fs::path& model)>;

inline Writer layout(const char* name, qt::GgufParams params) {
  return [name, params](const fs::path&, const fs::path& model) {
    auto m = qt::gguf_layout(name, params);
    return m.ok() && qt::write_gguf(model.string(), *m).ok();
  };
}

// moonshine's tokenizer file lies beside the model
inline Writer with_tokenizer(const char* name, qt::GgufParams params) {
  return [name, params](const fs::path& dir, const fs::path& model) {
    return layout(name, params)(dir, model) &&
           qt::write_moonshine_tokenizer((dir / "tokenizer.bin").string(), qt::moonshine_layout_vocab());
  };
}

inline qt::GgufParams wav2vec2() {
  return {{"conv", "16,16"}, {"kernel", "10,8"}, {"stride", "5,64"}, {"hidden", "16"},
          {"ffn", "32"},     {"layers", "1"},    {"vocab", "4"}};
}

inline qt::GgufParams omniasr() {
  return {{"conv", "8,8"}, {"kernel", "10,8"}, {"stride", "5,64"}, {"d", "16"},
          {"ffn", "16"},   {"layers", "1"},    {"vocab", "6"}};
}

// the same encoder under a language model
inline qt::GgufParams omniasr_llm() {
  qt::GgufParams p = omniasr();
  p.insert({{"kind", "llm"},
            {"d_dec", "16"},
            {"head_dim_dec", "8"},
            {"dec_layers", "1"},
            {"ffn_dec", "16"},
            {"langs", "2"},
            {"streaming", "1"}});
  return p;
}

inline qt::GgufParams moonshine() {
  return {{"d", "8"}, {"heads", "2"}, {"kv_heads", "1"}, {"enc_ff", "8"}, {"ff", "8"}, {"c2", "8"}};
}

// `positions`: the longest input in encoder frames
inline qt::GgufParams moonshine_streaming(const std::string& positions) {
  return {{"g", "8"},      {"d", "8"},  {"heads", "2"},    {"kv_heads", "1"}, {"dec_heads", "2"}, {"dec_kv_heads", "1"},
          {"enc_ff", "8"}, {"ff", "8"}, {"pos", positions}};
}

}  // namespace small_recognisers
