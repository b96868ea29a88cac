/*
 * Turns small specifications into ffmpeg and ffprobe command lines, runs them through run_tool and
 * hands back files, raw bytes or parsed facts. Numbers with fractions pass through one formatter
 * on their way into the arguments. Making and probing are independent, so probe_media also works
 * on files made elsewhere.
 */
#include "testing/media_fixtures.h"

#include <charconv>
#include <stdexcept>

#include "records/json.h"
#include "testing/fixtures.h"

namespace quorle::testing {

namespace {

std::string num(double v) { return json::format_f64(v); }

}  // namespace

void make_test_video(const std::filesystem::path& out, const VideoSpec& s) {
  // The first option of a lavfi source follows "=" and later ones ":", so "testsrc" becomes
  // "testsrc=size=320x240" and "color=c=black" becomes "color=c=black:size=320x240".
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   s.source + (s.source.find('=') == std::string::npos ? "=" : ":") +
                                       "size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
                                       ":rate=" + std::to_string(s.fps) + ":duration=" + num(s.seconds)};
  // The tone is a second input, so it has to come before the codec options, which apply to the
  // output.
  if (s.audio) {
    args.insert(args.end(),
                {"-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=" + std::to_string(s.sample_rate) + ":duration=" + num(s.seconds)});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (s.audio) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  args.push_back(out.string());
  run_tool("ffmpeg", args);
}

void make_test_tone(const std::filesystem::path& out, double seconds, int sample_rate) {
  run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "sine=frequency=330:sample_rate=" + std::to_string(sample_rate) + ":duration=" + num(seconds),
                      out.string()});
}

std::string frame_rgb24(const std::filesystem::path& video, double seconds) {
  // With -ss ahead of -i ffmpeg seeks in the input before decoding. The frame goes to standard
  // output without a header, so 320 by 240 gives 230400 bytes.
  return run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-ss", num(seconds), "-i", video.string(),
                             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
}

MediaFacts probe_media(const std::filesystem::path& file) {
  auto text =
      run_tool("ffprobe", {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", file.string()});
  auto doc = json::parse(text);
  if (!doc) throw std::runtime_error("ffprobe output is not JSON: " + doc.error());
  MediaFacts f;
  const auto& fmt = (*doc)["format"];
  if (fmt.contains("duration")) {
    // ffprobe writes the duration as a JSON string. Text that is not a number leaves the duration
    // at 0.
    std::string d = fmt["duration"].get<std::string>();
    std::from_chars(d.data(), d.data() + d.size(), f.duration);
  }
  for (const auto& st : (*doc)["streams"]) {
    const std::string type = st.value("codec_type", "");
    // The first stream of a kind with a codec name wins; later ones do not overwrite it.
    if (type == "video" && f.video_codec.empty()) {
      f.video_codec = st.value("codec_name", "");
      f.width = st.value("width", 0);
      f.height = st.value("height", 0);
    } else if (type == "audio" && f.audio_codec.empty()) {
      f.audio_codec = st.value("codec_name", "");
    }
  }
  return f;
}

}  // namespace quorle::testing
