// The decoding state: store sizes, slot search and sequence bookkeeping, alignment-head masks.

#include <gtest/gtest.h>

#include "engine/families/whisper/tests/whisper_fixture.h"

namespace {

using namespace whisper_fixture;

// Only the slot bookkeeping is set up, with no tensors behind it, which is enough for search,
// removal and copy. A fresh slot has position -1, meaning free.
whisper_kv_store store_of(int size) {
  whisper_kv_store s;
  s.size = static_cast<uint32_t>(size);
  s.slots.assign(static_cast<size_t>(size), whisper_kv_slot{});
  return s;
}

// n tokens of sequence 0 at positions 0 to n - 1, without token ids, since the slot search is
// tested on positions and sequences alone. The capacity must be at least n; 600 leaves room for
// the 513-token case.
whisper_token_batch batch_of(int n, int capacity = 600) {
  whisper_token_batch b;
  whisper_token_batch_init(b, capacity);
  whisper_token_batch_fill(b, nullptr, n, 0, 0);
  return b;
}

// Sizes go up to the next multiple of 256: 448 text positions become 2 * 256 = 512, and 1500 audio
// positions become 6 * 256 = 1536.
TEST(WhisperState, StoresAreRoundedUpTo256Slots) {
  qt::WhisperShape s;
  s.n_text_ctx = 448;
  s.n_audio_ctx = 1500;
  s.n_audio_layer = s.n_text_layer = 1;
  qt::TempDir dir;
  LogCapture log;
  whisper_context* ctx = open_model(dir, qt::whisper_empty_model(s));
  ASSERT_NE(ctx, nullptr) << log.text();
  EXPECT_EQ(ctx->state->kv_self.size, 512u);
  EXPECT_EQ(ctx->state->kv_cross.size, 1536u);
  EXPECT_EQ(ctx->encoder->kv_pad.size, 1536u);
  for (const char* line :
       {"whisper_backend_init_gpu: no GPU found\n", "whisper_init_state: kv self size  = ",
        "whisper_init_state: compute buffer (conv)   = ", "whisper_init_state: compute buffer (decode) = "})
    EXPECT_TRUE(log.has(line)) << line;
  whisper_context_free(ctx);
}

TEST(WhisperState, SlotSearch) {
  whisper_kv_store s = store_of(512);
  ASSERT_TRUE(whisper_kv_cache_find_slot(s, batch_of(3)));
  EXPECT_EQ(s.head, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.slots[i].pos, i);
  EXPECT_EQ(s.slots[3].pos, -1);

  // from 510 of 512 the run wraps to the start (slots 0..2 free again)
  whisper_kv_store_remove(s, -1, -1, -1);
  // Only slots 510 and 511 lie before the end, two places for three tokens, and a run is not split
  // across the end.
  s.head = 510;
  ASSERT_TRUE(whisper_kv_cache_find_slot(s, batch_of(3)));
  EXPECT_EQ(s.head, 0u);

  // an occupied slot pushes the run past it
  s = store_of(8);
  // Slot 0 is free but slot 1 is taken, so two neighbouring places are first found at 2 and 3.
  s.slots[1].pos = 0;
  s.slots[1].seq_ids = {0};
  ASSERT_TRUE(whisper_kv_cache_find_slot(s, batch_of(2)));
  EXPECT_EQ(s.head, 2u);

  LogCapture log;
  s = store_of(512);
  // A batch larger than the whole store can never fit, whatever is free, and this case has its own
  // log line.
  EXPECT_FALSE(whisper_kv_cache_find_slot(s, batch_of(513)));
  EXPECT_TRUE(log.has("whisper_kv_cache_find_slot: n_tokens=513 > n_ctx=512\n"));
  // a full store has no room
  s = store_of(4);
  ASSERT_TRUE(whisper_kv_cache_find_slot(s, batch_of(4)));
  EXPECT_FALSE(whisper_kv_cache_find_slot(s, batch_of(1)));
}

// A slot can belong to several sequences at once. Removal takes one sequence out of the set, and
// the slot becomes free only when the set is empty.
TEST(WhisperState, SequenceRemovalAndCopy) {
  whisper_kv_store s = store_of(6);
  ASSERT_TRUE(whisper_kv_cache_find_slot(s, batch_of(4)));
  s.slots[2].seq_ids.insert(1);
  whisper_kv_store_remove(s, 1, -1, -1);  // {0, 1} keeps 0 and stays taken
  EXPECT_EQ(s.slots[2].seq_ids, (std::set<int32_t>{0}));
  EXPECT_EQ(s.slots[2].pos, 2);

  // Copying adds sequence 3 to the slots that hold sequence 0 and moves no data; the -1 bounds
  // leave the position range open at both ends. Free slots gain nothing.
  whisper_kv_store_copy(s, 0, 3, -1, -1);
  EXPECT_EQ(s.head, 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.slots[i].seq_ids, (std::set<int32_t>{0, 3})) << i;
  EXPECT_TRUE(s.slots[4].seq_ids.empty());

  // The head is put past the taken slots so that its move back to a freed slot can be seen.
  s.head = 5;
  whisper_kv_store_remove(s, 0, 2, -1);  // slots 2 and 3 keep sequence 3
  EXPECT_EQ(s.slots[2].seq_ids, (std::set<int32_t>{3}));
  // The range is half open, so it covers positions 1 and 2. Slot 1 loses sequence 3 but still
  // holds 0, slot 2 held only 3 and is freed, and slot 3 is outside the range. The head goes from
  // 5 to 2.
  whisper_kv_store_remove(s, 3, 1, 3);  // frees slot 2 only; head moves there
  EXPECT_EQ(s.slots[2].pos, -1);
  EXPECT_EQ(s.head, 2u);

  // Sequence -1 stands for all sequences, so this empties the store and puts the head back at 0.
  whisper_kv_store_remove(s, -1, -1, -1);
  for (const auto& slot : s.slots) EXPECT_EQ(slot.pos, -1);
  EXPECT_EQ(s.head, 0u);
}

TEST(WhisperState, AlignmentHeadSettings) {
  whisper_hyperparams hp;
  hp.n_text_layer = 4;
  hp.n_text_head = 6;
  // Layers and heads count from 0, so layer 4 of 4 and head 6 of 6 are each one past the end. The
  // messages count from 1 and therefore name layer 5 and head 7.
  const whisper_ahead custom_bad_layer[] = {{4, 0}};
  const whisper_ahead custom_negative_layer[] = {{-1, 0}};
  const whisper_ahead custom_bad_head[] = {{1, 6}};
  const whisper_ahead custom_negative_head[] = {{1, -2}};
  struct Case {
    int preset, n_top;
    whisper_aheads custom;
    const char* message;
  };
  // Each row must fail with its own message. The row with zero heads and a non-null list shows
  // that the count is checked too, and preset 6 fails because it names a layer that this
  // four-layer shape does not have.
  const Case cases[] = {
      {DTW_AHEADS_NONE, -1, {0, nullptr}, "aheads_masks_init: dtw_aheads_preset should be != DTW_AHEADS_NONE\n"},
      {DTW_AHEADS_N_TOP_MOST, 0, {0, nullptr}, "aheads_masks_init: dtw_n_top must be between 1 and 4 for this model."},
      {DTW_AHEADS_N_TOP_MOST, 5, {0, nullptr}, "dtw_n_top must be between 1 and 4 for this model."},
      {DTW_AHEADS_CUSTOM, -1, {0, custom_bad_layer}, "aheads_masks_init: dtw_aheads.n_heads should be > 0"},
      {DTW_AHEADS_CUSTOM, -1, {1, nullptr}, "aheads_masks_init: dtw_aheads.heads unset"},
      {DTW_AHEADS_CUSTOM,
       -1,
       {1, custom_bad_layer},
       "tried to set alignment head on text layer 5, but model only has 4 text layers"},
      {DTW_AHEADS_CUSTOM, -1, {1, custom_negative_layer}, "tried to set alignment head on text layer < 0"},
      {DTW_AHEADS_CUSTOM,
       -1,
       {1, custom_bad_head},
       "tried to set alignment head on head 7, but model only has 6 heads"},
      {DTW_AHEADS_CUSTOM, -1, {1, custom_negative_head}, "tried to set alignment head on head < 0"},
      {6, -1, {0, nullptr}, "tried to set alignment head on text layer 5, but model only has 4 text layers"},
      {15, -1, {0, nullptr}, "aheads_masks_init: unknown alignment-head preset 15\n"},
  };
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    whisper_context_options o = cpu_options();
    o.dtw_aheads_preset = c.preset;
    o.dtw_n_top = c.n_top;
    o.dtw_aheads = c.custom;
    whisper_aheads_masks masks;
    LogCapture log;
    EXPECT_FALSE(aheads_masks_init(o, hp, masks, cpu));
    EXPECT_TRUE(log.has(c.message)) << log.text();
    // A refused setting may still leave a tensor context behind, and it is then the caller's to
    // free.
    if (masks.ctx) ggml_free(masks.ctx);
  }

  // all heads of every layer when the top count is the layer count
  whisper_context_options o = cpu_options();
  o.dtw_aheads_preset = DTW_AHEADS_N_TOP_MOST;
  o.dtw_n_top = 4;
  whisper_aheads_masks masks;
  ASSERT_TRUE(aheads_masks_init(o, hp, masks, cpu));
  // Each layer's mask has one row per selected head, with a single 1 in the column of that head.
  // With all six heads selected in order, that is the 6 by 6 identity.
  for (auto* m : masks.m) {
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ne[0], 6);
    EXPECT_EQ(m->ne[1], 6);
    std::vector<float> v(36);
    ggml_backend_tensor_get(m, v.data(), 0, sizeof(float) * 36);
    for (int j = 0; j < 6; ++j)
      for (int h = 0; h < 6; ++h) EXPECT_EQ(v[j * 6 + h], j == h ? 1.0f : 0.0f);
  }
  // The backend goes last because the mask buffer was allocated on it.
  ggml_free(masks.ctx);
  ggml_backend_buffer_free(masks.buffer);
  ggml_backend_free(cpu);

  o.dtw_aheads_preset = 3;
  EXPECT_EQ(whisper_alignment_heads_of_layer(o, 3, 4, 6), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(whisper_alignment_heads_of_layer(o, 0, 4, 6), (std::vector<int>{}));
  o.dtw_aheads_preset = DTW_AHEADS_N_TOP_MOST;
  // The top count takes layers from the end: with 1 of 4, layer 3 gives all its heads and layer 2
  // gives none.
  o.dtw_n_top = 1;
  EXPECT_TRUE(whisper_alignment_heads_of_layer(o, 2, 4, 2).empty());
  EXPECT_EQ(whisper_alignment_heads_of_layer(o, 3, 4, 2), (std::vector<int>{0, 1}));
}

TEST(WhisperState, DtwCollectsCrossAttentionOfTheSelectedHeads) {
  qt::TempDir dir;
  const std::string path = (dir / "m.bin").string();
  qt::WhisperShape s;
  ASSERT_TRUE(qt::write_whisper_file(path, qt::whisper_random_model(s, 3)).ok());
  whisper_context_options o = cpu_options(false);
  o.dtw_token_timestamps = true;
  o.dtw_aheads_preset = DTW_AHEADS_N_TOP_MOST;
  o.dtw_n_top = 1;
  whisper_context* ctx = whisper_open_from_file(path.c_str(), o);
  ASSERT_NE(ctx, nullptr);
  std::vector<float> pcm(4000, 0.1f);
  // The order matters: the encoder reads the spectrogram held in the state, and the decoder's
  // cross-attention reads what the encoder left there.
  ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), 4000, 1), 0);
  ASSERT_EQ(whisper_encode_with_state(ctx, ctx->state, 0, 1), 0);
  whisper_token_batch_fill(ctx->state->batch, std::vector<whisper_token_id>{ctx->vocab.sot, 5, 6}.data(), 3, 0, 0);
  ASSERT_TRUE(whisper_decode_run(*ctx, *ctx->state, ctx->state->batch, 1, true, nullptr, nullptr));
  ASSERT_NE(ctx->state->aheads_cross_QKs, nullptr);
  // (tokens, audio positions, heads): softmax rows over the audio sum to 1
  const auto* t = ctx->state->aheads_cross_QKs;
  EXPECT_EQ(t->ne[0], 3);
  EXPECT_EQ(t->ne[1], s.n_audio_ctx);
  EXPECT_EQ(t->ne[2], s.n_text_head);
  const auto& w = ctx->state->aheads_cross_QKs_data;
  for (int head = 0; head < s.n_text_head; ++head)
    for (int tok = 0; tok < 3; ++tok) {
      double sum = 0;
      // Tokens vary fastest, then audio positions, then heads, so neighbouring audio positions of
      // one token lie 3 values apart.
      for (int a = 0; a < s.n_audio_ctx; ++a) sum += w[(size_t(head) * s.n_audio_ctx + a) * 3 + tok];
      EXPECT_NEAR(sum, 1.0, 1e-3);
    }
  whisper_context_free(ctx);
}

}  // namespace
