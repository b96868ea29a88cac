#pragma once
// Audio decoding exported by both programs for code that binds to their exports:
// any WAV, FLAC, MP3 or Ogg Vorbis file becomes 16 kHz mono float samples.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 on success; -1 for a null path, samples or count pointer; -2 when the file cannot be
// opened or decoded; -3 when memory runs out; -4 when reading fails. On success *samples
// is a malloc'd buffer for sonus_audio_free (null when the file holds no audio), *count
// its length and *sample_rate (when given) 16000.
int32_t sonus_audio_load(const char* path, float** samples, int32_t* count, int32_t* sample_rate);

void sonus_audio_free(float* samples);

#ifdef __cplusplus
}
#endif
