/*
 * Decodes a whole audio file into one growing heap buffer of mono floats and hands it to the
 * caller. Frames are read chunk by chunk until the decoder reports the end, and the buffer is then
 * trimmed. Each failure after opening frees the buffer and closes the decoder, so the outputs stay
 * null and zero.
 */
#include "engine/core/sonus_audio.h"

#include <cstdlib>

#include "miniaudio.h"

namespace {
// Counted in frames, which equal samples here because the output has one channel.
constexpr ma_uint64 kChunk = 16000;
constexpr size_t kFirstCapacity = 128000;
}  // namespace

extern "C" int32_t sonus_audio_load(const char* path, float** samples, int32_t* count, int32_t* sample_rate) {
  if (path == nullptr || samples == nullptr || count == nullptr) return -1;
  *samples = nullptr;
  *count = 0;
  if (sample_rate) *sample_rate = 0;

  // The decoder converts, mixes down and resamples to what the engine computes on.
  ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 1, 16000);
  ma_decoder decoder;
  if (ma_decoder_init_file(path, &config, &decoder) != MA_SUCCESS) return -2;

  float* buf = nullptr;
  size_t capacity = 0;
  size_t used = 0;
  for (;;) {
    if (capacity - used < kChunk) {
      const size_t grown = capacity == 0 ? kFirstCapacity : capacity * 2;
      // A failed realloc leaves the old block allocated, so buf is kept until the result is known.
      auto* bigger = static_cast<float*>(std::realloc(buf, grown * sizeof(float)));
      if (bigger == nullptr) {
        std::free(buf);
        ma_decoder_uninit(&decoder);
        return -3;
      }
      buf = bigger;
      capacity = grown;
    }
    ma_uint64 got = 0;
    const ma_result r = ma_decoder_read_pcm_frames(&decoder, buf + used, kChunk, &got);
    // Added before the result is examined, since the last read can deliver frames along with the
    // end signal.
    used += static_cast<size_t>(got);
    if (r == MA_AT_END || (r == MA_SUCCESS && got == 0)) break;
    if (r != MA_SUCCESS) {
      std::free(buf);
      ma_decoder_uninit(&decoder);
      return -4;
    }
    if (used > static_cast<size_t>(INT32_MAX) - kChunk) {  // the count must fit its int32
      std::free(buf);
      ma_decoder_uninit(&decoder);
      return -3;
    }
  }
  ma_decoder_uninit(&decoder);

  if (used == 0) {
    // nothing decoded: no buffer to hand out
    std::free(buf);
    buf = nullptr;
  } else if (used < capacity) {
    // If trimming fails, the larger buffer is still valid and is returned.
    if (auto* exact = static_cast<float*>(std::realloc(buf, used * sizeof(float)))) buf = exact;
  }
  *samples = buf;
  *count = static_cast<int32_t>(used);
  if (sample_rate) *sample_rate = 16000;
  return 0;
}

extern "C" void sonus_audio_free(float* samples) { std::free(samples); }
