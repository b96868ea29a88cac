#pragma once
// Synthetic cosyvoice3 files, one layout each for `qdev gguf write OUT --layout NAME`:
//
// "cosyvoice3": the speech language model, `layers` Qwen2-style layers ("blk.N." with
//   query, key and value biases), the text and speech embeddings and heads, `tokens` token
//   texts and `merges` merges; tied=1 leaves out "output.weight", keys=0 every key.
//   layers=2 d=16 heads=2 kv_heads=1 head_dim=8 ff=32 vocab=32 speech_vocab=16 tokens=8
//   merges=2 keys=1 tied=0 type=f32 seed=1.
// "cosyvoice3_flow": the flow model, `blocks` DiT blocks. blocks=2 d=8 keys=1 full=1 seed=1.
// "cosyvoice3_hift": the HiFT vocoder. stages=3 keys=1 full=1 seed=1.
// "cosyvoice3_campplus": the CAM++ speaker encoder (no keys). full=1 seed=1.
// "cosyvoice3_s3tok": the S3 speech tokenizer, `blocks` blocks. blocks=2 keys=1 full=1 seed=1.
// "cosyvoice3_voices": the voices file: `names` (comma-separated) with `tokens` int32
//   speech tokens, `emb` embedding values and `frames` 80-value mel frames each (one entry
//   per voice, or one for all), and a prompt text each when texts=1.
//   names=alice,bob tokens=3 emb=192 frames=5,8 texts=0 seed=1.
//
// full=0 writes only what an attach requires (HiFT: conv_pre and conv_post; CAM++: the
// three core tensors), so a malformed-file sweep has a short header to damage.

#include "testing/gguf_writer.h"

namespace quorle::testing {

Result<GgufModel> cosyvoice3_model(const GgufParams& params);
Result<GgufModel> cosyvoice3_flow_model(const GgufParams& params);
Result<GgufModel> cosyvoice3_hift_model(const GgufParams& params);
Result<GgufModel> cosyvoice3_campplus_model(const GgufParams& params);
Result<GgufModel> cosyvoice3_s3tok_model(const GgufParams& params);
Result<GgufModel> cosyvoice3_voices_model(const GgufParams& params);

}  // namespace quorle::testing
