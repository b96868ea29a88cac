#pragma once
// Synthetic gemma4-e2b models (the "gemma4_e2b" layout of the GGUF writer): the audio
// encoder (two stride-2 convolutions with channel norms, blocks of two half-step
// feed-forwards, chunked attention with per-dimension query scale and relative keys, the
// causal depthwise convolution, clip-range scalars on some products), the output and
// embedding projections, and a decoder whose every `full_every`-th layer is full (wider heads, partial
// rotation), whose last `shared` layers read an earlier layer's cache, with per-layer token
// embeddings and soft-capped logits of the tied embedding.
//
// Vocabulary: 0 "<pad>", 1 "<eos>", 2 "<bos>", 3 "<|turn>", 4 "<turn|>", 5 "<|audio|>",
// 6 "<|audio>", 7 "<audio|>", 8 "user", 9 "model", 10 "\n", then the 256 byte-level
// tokens (id 11 + byte), "Ġt", "he", "Ġthe" with their merges, then "<unused N>" up to
// `vocab`.
//
// With chain=TEXT the decoder is hand-set: one-hot embeddings for "\n" and the bytes of
// TEXT, every attention output and per-layer projection zero, and layer 0's feed-forward a
// permutation taking each chain token to the next, so after the prompt the model answers
// TEXT and then "<turn|>".
//
// Parameters: audio_layers=1 audio_d=16 audio_heads=2 audio_ff=32 chunk=4 context=5
// channels=4 layers=3 d=16 heads=2 kv_heads=1 head_dim=8 global_head_dim=16 ff=32 shared=1
// full_every=2 vocab=300 ple=1 mask=1 clip=1 softcap=30 cap=50 type=f32 audio_type=f32 chain= seed=1.
// mask=0 writes neither the full-layer mask nor global_head_dim (the load infers both).

#include <cstdint>

#include "testing/gguf_writer.h"

namespace quorle::testing {

constexpr int32_t kGemmaFirstByte = 11;

Result<GgufModel> gemma4_e2b_model(const GgufParams& params);

}  // namespace quorle::testing
