// The table of model families. A family that is not built yet has no operations; opening
// one of its backends then fails the way a model that cannot be loaded does.

#include <algorithm>

#include "engine/core/sonus_family.h"

// A const object at namespace scope is private to its source file by default, so extern is what
// lets the table below refer to tables defined elsewhere. They sit outside namespace sonus, and a
// definition has to match that to link. Only their addresses are taken here, so the order in which
// source files are initialized does not matter.
extern const sonus_family_ops whisper_family_ops;
extern const sonus_family_ops qwen3_asr_family_ops;
extern const sonus_family_ops wav2vec2_family_ops;
extern const sonus_family_ops granite_speech_family_ops;
extern const sonus_family_ops granite_nle_family_ops;
extern const sonus_family_ops cohere_family_ops;
extern const sonus_family_ops parakeet_family_ops;
extern const sonus_family_ops voxtral_family_ops;
extern const sonus_family_ops voxtral4b_family_ops;
extern const sonus_family_ops glm_asr_family_ops;
extern const sonus_family_ops canary_ctc_family_ops;
extern const sonus_family_ops canary_family_ops;
extern const sonus_family_ops sensevoice_family_ops;
extern const sonus_family_ops paraformer_family_ops;
extern const sonus_family_ops vibevoice_family_ops;
extern const sonus_family_ops moonshine_family_ops;
extern const sonus_family_ops qwen3_tts_family_ops;
extern const sonus_family_ops kokoro_family_ops;
extern const sonus_family_ops indextts_family_ops;
extern const sonus_family_ops orpheus_family_ops;
extern const sonus_family_ops omniasr_family_ops;
extern const sonus_family_ops funasr_family_ops;
extern const sonus_family_ops firered_asr_family_ops;
extern const sonus_family_ops moonshine_streaming_family_ops;
extern const sonus_family_ops gemma4_e2b_family_ops;
extern const sonus_family_ops kyutai_stt_family_ops;
extern const sonus_family_ops cosyvoice3_family_ops;
extern const sonus_family_ops chatterbox_family_ops;
extern const sonus_family_ops f5_tts_family_ops;
extern const sonus_family_ops piper_family_ops;
extern const sonus_family_ops mimo_asr_family_ops;
extern const sonus_family_ops voxcpm2_family_ops;
extern const sonus_family_ops m2m100_family_ops;
extern const sonus_family_ops t5_family_ops;

namespace sonus {

namespace {

// Short forms that keep the rows readable; they combine as bits, so T | V | G | F is 1 + 2 + 4 + 8
// = 15 and G | F is 12. A setting whose bit is absent from a row is one the family does not get
// from the open request.
constexpr unsigned T = kPassThreads, V = kPassVerbosity, G = kPassGpu, F = kPassFlashAttn;

// Built on the first call and kept for the life of the process. The vector is never resized
// afterwards, which is what keeps the row pointers handed out by find_family valid. The reference
// is mutable so that set_family_ops can swap a row's operations in place. Each row follows the
// field order of sonus_family_row: for chatterbox, V is absent from the settings and the 1 after
// them is the fixed verbosity. A null canonical name keeps the name the caller gave.
std::vector<sonus_family_row>& rows() {
  // Checked in this order; the first row that accepts a name decides.
  static std::vector<sonus_family_row> table = {
      {"whisper", {"whisper"}, false, nullptr, G | F, -1, &whisper_family_ops},
      {"parakeet", {"parakeet"}, false, nullptr, T | V | G | F, -1, &parakeet_family_ops},
      {"canary", {"canary"}, false, nullptr, T | V | G | F, -1, &canary_family_ops},
      {"qwen3_asr", {"qwen3", "mega-asr", "mega_asr", "megaasr"}, false, nullptr, T | V | G | F, -1, &qwen3_asr_family_ops},
      {"cohere", {"cohere"}, false, nullptr, T | V | G | F, -1, &cohere_family_ops},
      {"granite_speech", {"granite", "granite-4.1", "granite-4.1-plus"}, false, nullptr, T | V | G | F, -1, &granite_speech_family_ops},
      {"granite_nle", {"granite-4.1-nar", "granite-nle", "granite_nle"}, false, nullptr, T | V | G, -1, &granite_nle_family_ops},
      {"funasr", {"funasr"}, false, nullptr, T | V | G, -1, &funasr_family_ops},
      {"paraformer", {"paraformer"}, false, nullptr, T | V | G, -1, &paraformer_family_ops},
      {"sensevoice", {"sensevoice"}, false, nullptr, T | V | G, -1, &sensevoice_family_ops},
      {"canary_ctc", {"fastconformer-ctc", "canary-ctc"}, false, nullptr, T | V, -1, &canary_ctc_family_ops},
      {"voxtral", {"voxtral"}, false, nullptr, T | V | G | F, -1, &voxtral_family_ops},
      {"voxtral4b", {"voxtral4b"}, false, nullptr, T | V | G | F, -1, &voxtral4b_family_ops},
      {"wav2vec2", {"wav2vec2", "hubert", "data2vec"}, false, nullptr, 0, -1, &wav2vec2_family_ops},
      {"vibevoice", {"vibevoice", "vibevoice-tts"}, false, "vibevoice", T | V | G | F, -1, &vibevoice_family_ops},
      {"qwen3_tts", {"qwen3-tts", "qwen3_tts", "qwen3tts"}, false, nullptr, T | V | G | F, -1, &qwen3_tts_family_ops},
      {"glm_asr", {"glm-asr", "glmasr", "glm", "glm_asr"}, false, nullptr, T, -1, &glm_asr_family_ops},
      {"kyutai_stt", {"kyutai-stt", "kyutai", "moshi-stt"}, false, nullptr, T, -1, &kyutai_stt_family_ops},
      {"firered_asr", {"firered-asr", "firered"}, false, nullptr, T, -1, &firered_asr_family_ops},
      // threads through moonshine_set_n_threads after the open
      {"moonshine", {"moonshine"}, false, nullptr, 0, -1, &moonshine_family_ops},
      {"moonshine_streaming", {"moonshine-streaming"}, false, nullptr, T, -1, &moonshine_streaming_family_ops},
      {"gemma4_e2b", {"gemma4-e2b"}, false, nullptr, T | V, -1, &gemma4_e2b_family_ops},
      {"omniasr", {}, true, nullptr, T, -1, &omniasr_family_ops},
      // orpheus and kokoro take threads through their setters after the open
      {"orpheus", {"orpheus", "orpheus-tts"}, false, "orpheus", V | G | F, -1, &orpheus_family_ops},
      {"kokoro", {"kokoro", "kokoro-tts"}, false, "kokoro", G | F, -1, &kokoro_family_ops},
      {"chatterbox",
       {"chatterbox", "chatterbox-tts", "kartoffelbox", "chatterbox_turbo"},
       false,
       "chatterbox",
       T | G | F,
       1,
       &chatterbox_family_ops},
      {"voxcpm2",
       {"voxcpm2-tts", "voxcpm2", "voxcpm2_tts"},
       false,
       "voxcpm2-tts",
       T | V | G | F,
       -1,
       &voxcpm2_family_ops},
      // the family's open also attaches the companion files (sonus::load_cosyvoice3_companions)
      {"cosyvoice3",
       {"cosyvoice3-tts", "cosyvoice3", "cosyvoice3-llm"},
       false,
       "cosyvoice3-tts",
       T | V | G | F,
       -1,
       &cosyvoice3_family_ops},
      {"indextts", {"indextts", "indextts-1.5"}, false, "indextts", T | V | G, -1, &indextts_family_ops},
      // the family's defaults carry its seed of 42
      {"f5_tts", {"f5-tts", "f5tts", "f5"}, false, "f5-tts", T | V, -1, &f5_tts_family_ops},
      {"piper", {"piper", "piper-tts"}, false, "piper", T | V | G, -1, &piper_family_ops},
      {"m2m100", {"m2m100", "m2m-100", "translate", "m2m100-wmt21"}, false, "m2m100", T, 1, &m2m100_family_ops},
      {"t5", {"madlad", "t5"}, false, "madlad", T | V | G, -1, &t5_family_ops},
      {"mimo_asr", {"mimo-asr", "mimo_asr", "mimo"}, false, "mimo-asr", T, -1, &mimo_asr_family_ops},
  };
  return table;
}

}  // namespace

// This text is kept by hand and not derived from the table, so a new backend name has to be added
// in both places to be accepted and advertised. The two differ on purpose of content: "hubert" is
// accepted but not listed, while "omniasr-llm" is listed and accepted through the prefix rule.
const std::string& backend_list() {
  // Adjacent literals join into one string, so each piece but the last must end in a comma or two
  // names would run together.
  static const std::string list =
      "whisper,parakeet,canary,qwen3,cohere,granite,granite-4.1,granite-4.1-plus,granite-4.1-nar,"
      "fastconformer-ctc,canary-ctc,voxtral,voxtral4b,wav2vec2,vibevoice,vibevoice-tts,qwen3-tts,glm-asr,"
      "kyutai-stt,firered-asr,moonshine,moonshine-streaming,gemma4-e2b,omniasr,omniasr-llm,"
      "omniasr-llm-unlimited,orpheus,kokoro,chatterbox,voxcpm2-tts,cosyvoice3-tts,indextts,f5-tts,piper,m2m100,"
      "m2m100-wmt21,madlad,mimo-asr,mega-asr,funasr,paraformer,sensevoice";
  return list;
}

// A view of the live table, not a copy: operations replaced later through set_family_ops show up
// in it.
const std::vector<sonus_family_row>& family_rows() { return rows(); }

// The match is case-sensitive. An empty or unknown name gives null, and the caller gets a pointer
// into the table that it must not free.
const sonus_family_row* find_family(std::string_view backend) {
  for (const auto& row : rows()) {
    // Whole names are compared, so "granite-4.1-nar" is not caught by the earlier row that lists
    // "granite-4.1" and goes on to the granite_nle row.
    if (std::find(row.names.begin(), row.names.end(), backend) != row.names.end()) return &row;
    // "omniasr-llm" has 11 bytes and its first 7 match, so it is accepted; "omni" is too short.
    // The omniasr row lists no names and depends on this test alone.
    if (row.omniasr_prefix && backend.size() >= 7 && backend.substr(0, 7) == "omniasr") return &row;
  }
  return nullptr;
}

// The key is the family field, not a backend name: "qwen3_asr" finds a row here, "qwen3" does not.
// The table is changed without a lock, so no other thread may be reading it, and the new
// operations must outlive their use because only the pointer is stored.
const sonus_family_ops* set_family_ops(std::string_view family, const sonus_family_ops* ops) {
  for (auto& row : rows()) {
    if (row.family == family) {
      // Taken before the overwrite so the caller can pass it back later to restore the row.
      const sonus_family_ops* previous = row.ops;
      row.ops = ops;
      return previous;
    }
  }
  // Nothing was changed. A row whose operations were null also gives null back, so this value
  // alone does not tell the two cases apart.
  return nullptr;
}

}  // namespace sonus
