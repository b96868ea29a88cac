/*
 * Holds the constant tables for Whisper models and their voice activity model, and hands them out
 * by const reference or by lookup. The tables are built during static initialization, in the order
 * they stand here, so the language map can rely on the list above it; code that runs in another
 * source file's static initializers must not count on them yet. Nothing writes to them afterwards,
 * so threads can read them without a lock. Weight ids tie the tables together: the same id finds a
 * tensor's name in one map and its ggml operation in another.
 */
#include "engine/core/sonus_tables.h"

#include <cmath>

namespace sonus {
namespace {

// In id order: the id of a language is its position here.
const std::pair<const char*, const char*> kLanguageList[] = {
    {"en", "english"},        {"zh", "chinese"},       {"de", "german"},    {"es", "spanish"},    {"ru", "russian"},
    {"ko", "korean"},         {"fr", "french"},        {"ja", "japanese"},  {"pt", "portuguese"}, {"tr", "turkish"},
    {"pl", "polish"},         {"ca", "catalan"},       {"nl", "dutch"},     {"ar", "arabic"},     {"sv", "swedish"},
    {"it", "italian"},        {"id", "indonesian"},    {"hi", "hindi"},     {"fi", "finnish"},    {"vi", "vietnamese"},
    {"he", "hebrew"},         {"uk", "ukrainian"},     {"el", "greek"},     {"ms", "malay"},      {"cs", "czech"},
    {"ro", "romanian"},       {"da", "danish"},        {"hu", "hungarian"}, {"ta", "tamil"},      {"no", "norwegian"},
    {"th", "thai"},           {"ur", "urdu"},          {"hr", "croatian"},  {"bg", "bulgarian"},  {"lt", "lithuanian"},
    {"la", "latin"},          {"mi", "maori"},         {"ml", "malayalam"}, {"cy", "welsh"},      {"sk", "slovak"},
    {"te", "telugu"},         {"fa", "persian"},       {"lv", "latvian"},   {"bn", "bengali"},    {"sr", "serbian"},
    {"az", "azerbaijani"},    {"sl", "slovenian"},     {"kn", "kannada"},   {"et", "estonian"},   {"mk", "macedonian"},
    {"br", "breton"},         {"eu", "basque"},        {"is", "icelandic"}, {"hy", "armenian"},   {"ne", "nepali"},
    {"mn", "mongolian"},      {"bs", "bosnian"},       {"kk", "kazakh"},    {"sq", "albanian"},   {"sw", "swahili"},
    {"gl", "galician"},       {"mr", "marathi"},       {"pa", "punjabi"},   {"si", "sinhala"},    {"km", "khmer"},
    {"sn", "shona"},          {"yo", "yoruba"},        {"so", "somali"},    {"af", "afrikaans"},  {"oc", "occitan"},
    {"ka", "georgian"},       {"be", "belarusian"},    {"tg", "tajik"},     {"sd", "sindhi"},     {"gu", "gujarati"},
    {"am", "amharic"},        {"yi", "yiddish"},       {"lo", "lao"},       {"uz", "uzbek"},      {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"},        {"tk", "turkmen"},   {"nn", "nynorsk"},    {"mt", "maltese"},
    {"sa", "sanskrit"},       {"lb", "luxembourgish"}, {"my", "myanmar"},   {"bo", "tibetan"},    {"tl", "tagalog"},
    {"mg", "malagasy"},       {"as", "assamese"},      {"tt", "tatar"},     {"haw", "hawaiian"},  {"ln", "lingala"},
    {"ha", "hausa"},          {"ba", "bashkir"},       {"jw", "javanese"},  {"su", "sundanese"},  {"yue", "cantonese"},
};

// Takes the ids from the loop counter, so "en" gets 0, "zh" 1 and "de" 2. Inserting a language in
// the middle of the list would shift the id of those after it; a new one belongs at the end.
std::map<std::string, Language> build_languages() {
  std::map<std::string, Language> m;
  int id = 0;
  // On a repeated code emplace keeps the first entry, yet id++ has already run, so the ids that
  // follow still equal their positions in the list.
  for (const auto& [code, name] : kLanguageList) m.emplace(code, Language{id++, name});
  return m;
}

const std::map<std::string, Language> g_languages = build_languages();

// The ggml operation that goes with a weight id. One table serves the encoder, decoder and cross
// attention names below, because an id shared between them keeps its kind: 17 is a layer norm
// weight (MUL) and 18 its bias (ADD) in all three. Convolution kernels have IM2COL, since ggml
// builds a convolution from im2col and a matrix product.
const std::map<int, ggml_op> g_weight_ops = {
    {0, GGML_OP_ADD},      {1, GGML_OP_GET_ROWS}, {2, GGML_OP_GET_ROWS}, {3, GGML_OP_MUL},      {4, GGML_OP_ADD},
    {5, GGML_OP_IM2COL},   {6, GGML_OP_ADD},      {7, GGML_OP_IM2COL},   {8, GGML_OP_ADD},      {9, GGML_OP_MUL},
    {10, GGML_OP_ADD},     {11, GGML_OP_MUL},     {12, GGML_OP_ADD},     {13, GGML_OP_MUL_MAT}, {14, GGML_OP_ADD},
    {15, GGML_OP_MUL_MAT}, {16, GGML_OP_ADD},     {17, GGML_OP_MUL},     {18, GGML_OP_ADD},     {19, GGML_OP_MUL_MAT},
    {20, GGML_OP_ADD},     {21, GGML_OP_MUL_MAT}, {22, GGML_OP_MUL_MAT}, {23, GGML_OP_ADD},     {24, GGML_OP_MUL_MAT},
    {25, GGML_OP_ADD},
};

// Tensor names by model part, then by weight id. Names with %d belong to a repeated block and need
// the block number formatted in: id 19 of the encoder for block 3 becomes
// "encoder.blocks.3.attn.query.weight". The parts do not cover the same ids: cross attention
// starts at 17, and id 9 has an operation above but no name in any part, so a lookup has to allow
// for no entry. The key projection has a weight (21) but no bias, which is why 22 is already the
// value weight.
const std::map<int, std::map<int, std::string>> g_weight_names = {
    {kWhisperEncoder,
     {
         {0, "encoder.positional_embedding"},
         {3, "encoder.ln_post.weight"},
         {5, "encoder.conv1.weight"},
         {6, "encoder.conv1.bias"},
         {7, "encoder.conv2.weight"},
         {8, "encoder.conv2.bias"},
         {10, "encoder.ln_post.bias"},
         {11, "encoder.blocks.%d.mlp_ln.weight"},
         {12, "encoder.blocks.%d.mlp_ln.bias"},
         {13, "encoder.blocks.%d.mlp.0.weight"},
         {14, "encoder.blocks.%d.mlp.0.bias"},
         {15, "encoder.blocks.%d.mlp.2.weight"},
         {16, "encoder.blocks.%d.mlp.2.bias"},
         {17, "encoder.blocks.%d.attn_ln.weight"},
         {18, "encoder.blocks.%d.attn_ln.bias"},
         {19, "encoder.blocks.%d.attn.query.weight"},
         {20, "encoder.blocks.%d.attn.query.bias"},
         {21, "encoder.blocks.%d.attn.key.weight"},
         {22, "encoder.blocks.%d.attn.value.weight"},
         {23, "encoder.blocks.%d.attn.value.bias"},
         {24, "encoder.blocks.%d.attn.out.weight"},
         {25, "encoder.blocks.%d.attn.out.bias"},
     }},
    {kWhisperDecoder,
     {
         {1, "decoder.positional_embedding"},
         {2, "decoder.token_embedding.weight"},
         {3, "decoder.ln.weight"},
         {4, "decoder.ln.bias"},
         {11, "decoder.blocks.%d.mlp_ln.weight"},
         {12, "decoder.blocks.%d.mlp_ln.bias"},
         {13, "decoder.blocks.%d.mlp.0.weight"},
         {14, "decoder.blocks.%d.mlp.0.bias"},
         {15, "decoder.blocks.%d.mlp.2.weight"},
         {16, "decoder.blocks.%d.mlp.2.bias"},
         {17, "decoder.blocks.%d.attn_ln.weight"},
         {18, "decoder.blocks.%d.attn_ln.bias"},
         {19, "decoder.blocks.%d.attn.query.weight"},
         {20, "decoder.blocks.%d.attn.query.bias"},
         {21, "decoder.blocks.%d.attn.key.weight"},
         {22, "decoder.blocks.%d.attn.value.weight"},
         {23, "decoder.blocks.%d.attn.value.bias"},
         {24, "decoder.blocks.%d.attn.out.weight"},
         {25, "decoder.blocks.%d.attn.out.bias"},
     }},
    {kWhisperCrossAttention,
     {
         {17, "decoder.blocks.%d.cross_attn_ln.weight"},
         {18, "decoder.blocks.%d.cross_attn_ln.bias"},
         {19, "decoder.blocks.%d.cross_attn.query.weight"},
         {20, "decoder.blocks.%d.cross_attn.query.bias"},
         {21, "decoder.blocks.%d.cross_attn.key.weight"},
         {22, "decoder.blocks.%d.cross_attn.value.weight"},
         {23, "decoder.blocks.%d.cross_attn.value.bias"},
         {24, "decoder.blocks.%d.cross_attn.out.weight"},
         {25, "decoder.blocks.%d.cross_attn.out.bias"},
     }},
};

// The voice activity model numbers its weights separately, so these ids must not be mixed with the
// ones above: 1 is a convolution kernel here (IM2COL) but a GET_ROWS weight there. Ids 0 to 14 are
// the same set as in the name table that follows; an id added to one needs its partner in the
// other.
const std::map<int, ggml_op> g_vad_weight_ops = {
    {0, GGML_OP_IM2COL},   {1, GGML_OP_IM2COL}, {2, GGML_OP_ADD},    {3, GGML_OP_IM2COL},  {4, GGML_OP_ADD},
    {5, GGML_OP_IM2COL},   {6, GGML_OP_ADD},    {7, GGML_OP_IM2COL}, {8, GGML_OP_ADD},     {9, GGML_OP_MUL_MAT},
    {10, GGML_OP_MUL_MAT}, {11, GGML_OP_ADD},   {12, GGML_OP_ADD},   {13, GGML_OP_IM2COL}, {14, GGML_OP_ADD},
};

// These names are complete, with no block number to fill in, because the four encoder layers have
// ids of their own. Layer n has its weight at 1 + 2n and its bias at 2 + 2n, so layer 3 uses 7 and
// 8. The STFT basis at 0 stands alone without a bias.
const std::map<int, std::string> g_vad_weight_names = {
    {0, "_model.stft.forward_basis_buffer"},   {1, "_model.encoder.0.reparam_conv.weight"},
    {2, "_model.encoder.0.reparam_conv.bias"}, {3, "_model.encoder.1.reparam_conv.weight"},
    {4, "_model.encoder.1.reparam_conv.bias"}, {5, "_model.encoder.2.reparam_conv.weight"},
    {6, "_model.encoder.2.reparam_conv.bias"}, {7, "_model.encoder.3.reparam_conv.weight"},
    {8, "_model.encoder.3.reparam_conv.bias"}, {9, "_model.decoder.rnn.weight_ih"},
    {10, "_model.decoder.rnn.weight_hh"},      {11, "_model.decoder.rnn.bias_ih"},
    {12, "_model.decoder.rnn.bias_hh"},        {13, "_model.decoder.decoder.2.weight"},
    {14, "_model.decoder.decoder.2.bias"},
};

// Ids outside 0 to 5 have no entry; only 0 itself reads "unknown".
const std::map<int, std::string> g_model_size_names = {
    {0, "unknown"}, {1, "tiny"}, {2, "base"}, {3, "small"}, {4, "medium"}, {5, "large"},
};

// (text layer, head) pairs; presets 0..2 (none, top-most layers, caller-given) have no list.
const std::map<int, std::vector<AlignmentHead>> g_alignment_heads = {
    {3, {{1, 0}, {2, 0}, {2, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}},
    {4, {{2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}},
    {5, {{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}}},
    {6, {{3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6}}},
    {7,
     {{6, 6},
      {7, 0},
      {7, 3},
      {7, 8},
      {8, 2},
      {8, 5},
      {8, 7},
      {9, 0},
      {9, 4},
      {9, 8},
      {9, 10},
      {10, 0},
      {10, 1},
      {10, 2},
      {10, 3},
      {10, 6},
      {10, 11},
      {11, 2},
      {11, 4}}},
    {8, {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}}},
    {9,
     {{11, 4},
      {14, 1},
      {14, 12},
      {14, 14},
      {15, 4},
      {16, 0},
      {16, 4},
      {16, 9},
      {17, 12},
      {17, 14},
      {18, 7},
      {18, 10},
      {18, 15},
      {20, 0},
      {20, 3},
      {20, 9},
      {20, 14},
      {21, 12}}},
    {10, {{13, 15}, {15, 4}, {15, 15}, {16, 1}, {20, 0}, {23, 4}}},
    {11, {{9, 19}, {11, 2}, {11, 4}, {11, 17}, {22, 7}, {22, 11}, {22, 17}, {23, 2}, {23, 15}}},
    {12, {{10, 12}, {13, 17}, {16, 11}, {16, 12}, {16, 13}, {17, 15}, {17, 16}, {18, 4},
          {18, 11}, {18, 19}, {19, 11}, {21, 2},  {21, 3},  {22, 3},  {22, 9},  {22, 12},
          {23, 5},  {23, 7},  {23, 13}, {25, 5},  {26, 1},  {26, 12}, {27, 15}}},
    {13, {{7, 0}, {10, 17}, {12, 18}, {13, 12}, {16, 1}, {17, 14}, {19, 11}, {21, 4}, {24, 1}, {25, 6}}},
    {14, {{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}}},
};

// Runs such as "((" and "(((" are listed beside the single sign because an entry stands for one
// exact string, not a prefix. A lone "-" or "'" is left out on purpose of the list's contents:
// they appear only in combinations, as words like "well-known" and "don't" need them. Signs beyond
// ASCII are written as UTF-8 bytes, so U+300C is E3 80 8C whatever encoding the source is read in.
const std::vector<std::string> g_non_speech_tokens = {
    "\"",                                    // U+0022
    "#",                                     // U+0023
    "(",                                     // U+0028
    ")",                                     // U+0029
    "*",                                     // U+002A
    "+",                                     // U+002B
    "/",                                     // U+002F
    ":",                                     // U+003A
    ";",                                     // U+003B
    "<",                                     // U+003C
    "=",                                     // U+003D
    ">",                                     // U+003E
    "@",                                     // U+0040
    "[",                                     // U+005B
    "\\",                                    // U+005C
    "]",                                     // U+005D
    "^",                                     // U+005E
    "_",                                     // U+005F
    "`",                                     // U+0060
    "{",                                     // U+007B
    "|",                                     // U+007C
    "}",                                     // U+007D
    "~",                                     // U+007E
    "\xe3\x80\x8c",                          // U+300C
    "\xe3\x80\x8d",                          // U+300D
    "\xe3\x80\x8e",                          // U+300E
    "\xe3\x80\x8f",                          // U+300F
    "<<",                                    // U+003C U+003C
    ">>",                                    // U+003E U+003E
    "<<<",                                   // U+003C U+003C U+003C
    ">>>",                                   // U+003E U+003E U+003E
    "--",                                    // U+002D U+002D
    "---",                                   // U+002D U+002D U+002D
    "-(",                                    // U+002D U+0028
    "-[",                                    // U+002D U+005B
    "('",                                    // U+0028 U+0027
    "(\"",                                   // U+0028 U+0022
    "((",                                    // U+0028 U+0028
    "))",                                    // U+0029 U+0029
    "(((",                                   // U+0028 U+0028 U+0028
    ")))",                                   // U+0029 U+0029 U+0029
    "[[",                                    // U+005B U+005B
    "]]",                                    // U+005D U+005D
    "{{",                                    // U+007B U+007B
    "}}",                                    // U+007D U+007D
    "\xe2\x99\xaa\xe2\x99\xaa",              // U+266A U+266A
    "\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa",  // U+266A U+266A U+266A
    "\xe2\x99\xa9",                          // U+2669
    "\xe2\x99\xaa",                          // U+266A
    "\xe2\x99\xab",                          // U+266B
    "\xe2\x99\xac",                          // U+266C
    "\xe2\x99\xad",                          // U+266D
    "\xe2\x99\xae",                          // U+266E
    "\xe2\x99\xaf",                          // U+266F
};

// Fills one full turn of sine and cosine in kSinCosSize steps, plus a Hann window from the same
// cosine. At i = 0 the window is 0, a quarter of the way it is about 0.5, and halfway, where the
// cosine is -1, it is 1. The division is by the size and not the size minus one, so the window is
// periodic: the closing 0 would fall on the index just past the end.
SinCosCache build_sin_cos() {
  SinCosCache c{};
  for (int i = 0; i < kSinCosSize; ++i) {
    // the angle is rounded to single precision before sin and cos, as the front end expects
    const float theta = static_cast<float>(2.0 * M_PI * i / kSinCosSize);
    // A float argument selects the single precision overloads of sin and cos. Making theta a
    // double would change the low bits of the tables.
    c.sin[i] = std::sin(theta);
    c.cos[i] = std::cos(theta);
    // Starts from the cosine already rounded to float, but subtracts and halves in double and
    // narrows once at the end; another order of rounding can give slightly different window
    // values.
    c.window[i] = static_cast<float>((1.0 - static_cast<double>(c.cos[i])) / 2.0);
  }
  return c;
}

const SinCosCache g_sin_cos = build_sin_cos();

}  // namespace

// Keyed and sorted by code, so walking the map does not follow the ids: "af" comes before "en",
// whose id is 0. To go through languages by id, count up with whisper_language_code until it gives
// null.
const std::map<std::string, Language>& whisper_languages() { return g_languages; }

// Tries the argument as a code first, then as an English name: "de" and "german" both give 2.
// Matching is exact and case-sensitive, so "German" gives -1, as does anything else not listed.
int whisper_language_id(std::string_view code_or_name) {
  // The map's default comparison takes only std::string keys, so the view has to be copied for the
  // lookup.
  auto it = g_languages.find(std::string(code_or_name));
  if (it != g_languages.end()) return it->second.id;
  // The map is not indexed by name, so this walks the list and counts positions, the same
  // numbering build_languages gave the codes.
  int id = 0;
  for (const auto& entry : kLanguageList) {
    if (code_or_name == entry.second) return id;
    ++id;
  }
  return -1;
}

// The inverse of the lookup by code. The -1 of a failed whisper_language_id can be passed straight
// in and gives null. The text is a string literal: it lives as long as the program and is not the
// caller's to free.
const char* whisper_language_code(int id) {
  // Taken from the array itself, so the range follows the list when it grows. With the present 100
  // entries, 99 gives "yue" and 100 gives null.
  constexpr int n = static_cast<int>(sizeof kLanguageList / sizeof kLanguageList[0]);
  return id >= 0 && id < n ? kLanguageList[id].first : nullptr;
}

// Same range rule as for the code. The name is lowercase and can be fed back to
// whisper_language_id, which finds the same id through its second search: 20 gives "hebrew", and
// "hebrew" gives 20.
const char* whisper_language_name(int id) {
  constexpr int n = static_cast<int>(sizeof kLanguageList / sizeof kLanguageList[0]);
  return id >= 0 && id < n ? kLanguageList[id].second : nullptr;
}

// The maps come back const, so operator[] is not available on them; use find where an id may have
// no entry, since at() throws.
const std::map<int, ggml_op>& whisper_weight_ops() { return g_weight_ops; }
const std::map<int, std::map<int, std::string>>& whisper_weight_names() { return g_weight_names; }
const std::map<int, ggml_op>& whisper_vad_weight_ops() { return g_vad_weight_ops; }
const std::map<int, std::string>& whisper_vad_weight_names() { return g_vad_weight_names; }
const std::map<int, std::string>& whisper_model_size_names() { return g_model_size_names; }
// Presets 3 to 14 have a list; 0 to 2 have no entry at all rather than an empty one, so handle
// them before looking here. The first pair of preset 3, {1, 0}, means text layer 1, head 0.
const std::map<int, std::vector<AlignmentHead>>& whisper_alignment_heads() { return g_alignment_heads; }
const std::vector<std::string>& whisper_non_speech_tokens() { return g_non_speech_tokens; }
// Returned by reference to spare a copy of three whole arrays; it stays valid until the program's
// static objects are destroyed.
const SinCosCache& whisper_sin_cos_cache() { return g_sin_cos; }

}  // namespace sonus
