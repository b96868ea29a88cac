#pragma once
// Small media made and inspected with the system's ffmpeg and ffprobe: test
// videos from lavfi sources, single frames as RGB bytes, stream facts.

#include <filesystem>
#include <string>

namespace quorle::testing {

struct VideoSpec {
  double seconds = 2;
  int width = 320;
  int height = 240;
  int fps = 25;
  bool audio = true;
  int sample_rate = 48000;
  std::string source = "testsrc";  // a lavfi video source taking size, rate and duration ("color=c=black" too)
};

// An H.264 (+ AAC) MP4 of the video source and a sine tone.
void make_test_video(const std::filesystem::path& out, const VideoSpec& spec);

// A WAV file of a sine tone.
void make_test_tone(const std::filesystem::path& out, double seconds, int sample_rate = 48000);

// The frame shown at `seconds`, as width × height × 3 RGB bytes.
std::string frame_rgb24(const std::filesystem::path& video, double seconds);

struct MediaFacts {
  double duration = 0;  // of the container
  int width = 0, height = 0;
  std::string video_codec, audio_codec;  // empty when the stream is absent
};

// What ffprobe reports of the file.
MediaFacts probe_media(const std::filesystem::path& file);

}  // namespace quorle::testing
