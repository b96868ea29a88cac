#pragma once
// Synthetic canary-family models on parakeet's tiny FastConformer encoder.
//
// "canary_ctc": the encoder and a CTC head over the canary vocabulary plus the blank. With
// pick=ID the model is hand-set: every weight zero, the head's bias favouring piece ID on
// every frame. tokens=0 leaves the vocabulary out. Parameters: layers=2 d=16 heads=2 ff=32
// kernel=5 channels=4 n_mels=16 n_fft=512 hop=160 win=400 xscaling=0 frame_cs=8 type=f32
// dw_type=f32 pick=-1 tokens=1 vocab=16 seed=1. vocab=N pads the vocabulary with "▁wK" pieces
// to N entries (both layouts), for models of a real vocabulary's size.

// "canary": the encoder and a transformer decoder (self-attention, cross-attention over the
// encoder frames, feed-forward) over the same vocabulary. With chain=NAME it is hand-set:
// one-hot embeddings, zero layer weights and a head that maps each id to a successor, so
// after the prompt (which ends in "<|nodiarize|>") it emits: chain=hello "▁hello", "▁world",
// then the end; chain=alternate "▁hello", "▁world", "▁hello" ... for ever; chain=endless a
// cycle of five pieces for ever. d must then be at least the vocabulary (16). Parameters:
// layers=2 dec_layers=2 d=16 heads=2 ff=32 kernel=5 channels=4 n_mels=16 n_fft=512 hop=160
// win=400 max_ctx=300 pos_rows=max_ctx frame_cs=8 type=f32 dw_type=f32 chain= vocab=16 seed=1.

#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

// Special pieces, the prompt's language pieces and a few words, in id order.
std::vector<std::string> canary_layout_vocab();

Result<GgufModel> canary_ctc_model(const GgufParams& params);
Result<GgufModel> canary_model(const GgufParams& params);

}  // namespace quorle::testing
