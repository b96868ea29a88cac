// The speech-synthesis families load and free only: `qdev gguf write OUT --layout NAME`
// writes their small models and `qdev engine inspect MODEL BACKEND` shows what a load
// holds. Referencing the layout builders keeps their registrations in the program.

#include "testing/cosyvoice3_model.h"
#include "testing/chatterbox_model.h"
#include "testing/f5_tts_model.h"
#include "testing/indextts_model.h"
#include "testing/kokoro_model.h"
#include "testing/orpheus_model.h"
#include "testing/piper_model.h"
#include "testing/qwen3_tts_model.h"

namespace {

[[gnu::used]] auto* const keep_qwen3_tts_layout = &quorle::testing::qwen3_tts_model;
[[gnu::used]] auto* const keep_kokoro_layout = &quorle::testing::kokoro_model;
[[gnu::used]] auto* const keep_indextts_layout = &quorle::testing::indextts_model;
[[gnu::used]] auto* const keep_orpheus_layout = &quorle::testing::orpheus_model;
// the language model and its five companion files
[[gnu::used]] auto* const keep_cosyvoice3_layout = &quorle::testing::cosyvoice3_model;
[[gnu::used]] auto* const keep_chatterbox_layout = &quorle::testing::chatterbox_model;
[[gnu::used]] auto* const keep_f5_tts_layout = &quorle::testing::f5_tts_model;
[[gnu::used]] auto* const keep_piper_layout = &quorle::testing::piper_model;

}  // namespace
