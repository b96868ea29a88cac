// The engine's constant tables: lookups both ways, the weight-name tables' shape, and the
// mel front end's window cache.

#include "engine/core/sonus_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

using namespace sonus;

// A query may be a code or a full name, and both lead to the same id: "cantonese" gives 99, whose
// code is "yue".
TEST(SonusTables, LanguageLookups) {
  struct Case {
    const char* query;
    int id;
    const char* code;
    const char* name;
  };
  const Case cases[] = {
      {"en", 0, "en", "english"},     {"zh", 1, "zh", "chinese"},
      {"jw", 97, "jw", "javanese"},   {"cantonese", 99, "yue", "cantonese"},
      {"haw", 93, "haw", "hawaiian"}, {"haitian creole", 80, "ht", "haitian creole"},
      {"no", 29, "no", "norwegian"},  {"english", 0, "en", "english"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    const int id = whisper_language_id(k.query);
    EXPECT_EQ(id, k.id);
    EXPECT_STREQ(whisper_language_code(id), k.code);
    EXPECT_STREQ(whisper_language_name(id), k.name);
  }
  // Lookup neither folds case nor trims, so "EN" and "javanese " are unknown.
  for (const char* unknown : {"", "EN", "English", "xx", "javanese "})
    EXPECT_EQ(whisper_language_id(unknown), -1) << unknown;
  EXPECT_EQ(whisper_language_code(100), nullptr);
  EXPECT_EQ(whisper_language_name(-1), nullptr);

  std::set<int> ids;
  for (const auto& [code, lang] : whisper_languages()) {
    ids.insert(lang.id);
    EXPECT_EQ(whisper_language_code(lang.id), code);
  }
  // A hundred distinct ids with 0 as the lowest and 99 as the highest leave no gap and no
  // duplicate.
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), 99);
}

// The tables share integer keys, with names grouped by model part. Every named kind must have an
// operator, but the reverse does not hold: kind 9 has one and appears in no part.
TEST(SonusTables, WeightNamesAndOperators) {
  const auto& ops = whisper_weight_ops();
  const auto& names = whisper_weight_names();
  ASSERT_EQ(ops.size(), 26u);
  EXPECT_EQ(ops.at(9), GGML_OP_MUL);
  for (const auto& [part, table] : names) EXPECT_EQ(table.count(9), 0u) << part;
  for (const auto& [part, table] : names)
    for (const auto& [kind, name] : table) EXPECT_EQ(ops.count(kind), 1u) << name;

  const auto& enc = names.at(kWhisperEncoder);
  for (const auto& [kind, name] : enc) EXPECT_EQ(name.find("cross_attn"), std::string::npos) << name;
  EXPECT_EQ(enc.at(3), "encoder.ln_post.weight");
  EXPECT_EQ(enc.at(10), "encoder.ln_post.bias");
  EXPECT_EQ(names.at(kWhisperCrossAttention).size(), 9u);
  EXPECT_EQ(names.at(kWhisperCrossAttention).count(22), 1u);
  // The placeholder is left in the table for the block number.
  EXPECT_EQ(names.at(kWhisperDecoder).at(21), "decoder.blocks.%d.attn.key.weight");
  // Wrapping one side in std::string compares the characters rather than two pointers.
  EXPECT_EQ(ggml_op_name(ops.at(21)), std::string("MUL_MAT"));

  const auto& vad_ops = whisper_vad_weight_ops();
  const auto& vad_names = whisper_vad_weight_names();
  ASSERT_EQ(vad_ops.size(), 15u);
  ASSERT_EQ(vad_names.size(), 15u);
  EXPECT_EQ(vad_names.at(0), "_model.stft.forward_basis_buffer");
  EXPECT_EQ(vad_ops.at(10), GGML_OP_MUL_MAT);
  EXPECT_EQ(vad_names.at(14), "_model.decoder.decoder.2.bias");

  EXPECT_EQ(whisper_model_size_names().at(0), "unknown");
  EXPECT_EQ(whisper_model_size_names().at(5), "large");
}

TEST(SonusTables, AlignmentHeadsAndNonSpeechTokens) {
  const auto& heads = whisper_alignment_heads();
  // Twelve distinct keys from 3 to 14 mean that every key in between is present.
  EXPECT_EQ(heads.begin()->first, 3);
  EXPECT_EQ(heads.rbegin()->first, 14);
  EXPECT_EQ(heads.size(), 12u);
  EXPECT_EQ(heads.at(3).front(), (AlignmentHead{1, 0}));
  EXPECT_EQ(heads.at(12).size(), 23u);
  EXPECT_EQ(heads.at(12).back(), (AlignmentHead{27, 15}));
  EXPECT_EQ(heads.at(14).size(), 6u);

  const auto& tokens = whisper_non_speech_tokens();
  ASSERT_EQ(tokens.size(), 54u);
  EXPECT_EQ(tokens.front(), "\"");
  EXPECT_EQ(tokens[23], "\u300c");
  EXPECT_EQ(tokens[27], "<<");
  EXPECT_EQ(tokens.back(), "\u266f");
  // A set drops repeats, so equal sizes prove that the list has none.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
}

// A few points are compared exactly and the whole tables within a tolerance. Index 100 is the
// quarter turn and 200 the half, where the window peaks at 1, as fits a period of 400.
TEST(SonusTables, SineCosineAndWindow) {
  const auto& c = whisper_sin_cos_cache();
  EXPECT_EQ(c.window[0], 0.0f);
  EXPECT_EQ(c.window[200], 1.0f);
  EXPECT_EQ(c.sin[0], 0.0f);
  EXPECT_EQ(c.cos[0], 1.0f);
  EXPECT_EQ(c.sin[100], 1.0f);
  for (int i = 0; i < kSinCosSize; ++i) {
    // The reference is computed in double, so the tolerance covers rounding of the stored values.
    const double a = 2.0 * M_PI * i / kSinCosSize;
    ASSERT_NEAR(c.sin[i], std::sin(a), 1e-6) << i;
    ASSERT_NEAR(c.cos[i], std::cos(a), 1e-6) << i;
    // A Hann window divided by the full size, not size minus one, so it is periodic and does not
    // return to zero at its last entry.
    ASSERT_NEAR(c.window[i], 0.5 - 0.5 * std::cos(a), 1e-6) << i;
  }
  // one record, in the order the front end reads it
  EXPECT_EQ(static_cast<const void*>(c.cos), static_cast<const void*>(c.sin + kSinCosSize));
  // The three arrays must lie end to end without padding, so that an index running past one lands
  // in the next.
  EXPECT_EQ(static_cast<const void*>(c.window), static_cast<const void*>(c.cos + kSinCosSize));
}

}  // namespace
