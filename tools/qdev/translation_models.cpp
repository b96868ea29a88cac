// The translation families and voxcpm2 load and free only: `qdev gguf write OUT --layout
// m2m100|t5|voxcpm2` writes their small models and `qdev engine inspect MODEL BACKEND`
// shows what a load holds. Referencing the layout builders keeps their registrations in
// the program.

#include "testing/m2m100_model.h"
#include "testing/t5_model.h"
#include "testing/voxcpm2_model.h"

namespace {

[[gnu::used]] auto* const keep_m2m100_layout = &quorle::testing::m2m100_model;
[[gnu::used]] auto* const keep_t5_layout = &quorle::testing::t5_model;
[[gnu::used]] auto* const keep_voxcpm2_layout = &quorle::testing::voxcpm2_model;

}  // namespace
