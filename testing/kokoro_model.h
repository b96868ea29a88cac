#pragma once
// Synthetic kokoro models (the "kokoro" layout of the GGUF writer): the architecture key,
// the integer keys with small widths, the generator's four lists (int32), `tokens` token
// texts, and the fifteen tensors every kokoro file has plus a few more, all small.
//
// Parameters: hidden=16 style=8 tokens=8 seed=1.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> kokoro_model(const GgufParams& params);

}  // namespace quorle::testing
