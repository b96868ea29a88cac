#pragma once
// A video the stand-in engine names as three known lines (suites that link the
// test pipeline).

#include <filesystem>

#include "testing/fake_engine.h"
#include "testing/fixtures.h"

namespace quorle::e2e {

// 15 s of black picture over tone bursts of 400, 600 and 800 Hz (at 2.5, 6 and
// 9.5 s), which the stand-in engine names as three known lines.
inline std::filesystem::path make_burst_video(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  quorle::testing::write_tone_bursts(dir / "bursts.wav", {400, 600, 800}, 1.0, 2.5);
  quorle::testing::run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:size=320x240:rate=25:duration=15",
                                       "-i", (dir / "bursts.wav").string(), "-af", "apad", "-t", "15", "-c:v", "libx264",
                                       "-pix_fmt", "yuv420p", "-c:a", "aac", (dir / "clip.mp4").string()});
  return dir / "clip.mp4";
}

}  // namespace quorle::e2e
