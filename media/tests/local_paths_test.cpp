// Paths from the page reach ffmpeg and ffprobe: whatever they say, only local
// files are read or written.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "media/audio_info.h"
#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "media/resolution.h"
#include "media/video_editor.h"
#include "testing/fixtures.h"
#include "testing/local_server.h"
#include "testing/media_fixtures.h"

namespace fs = std::filesystem;
using namespace quorle::media;
using quorle::testing::TempDir;

namespace {

TEST(LocalPaths, UrlsAndOptionLikeNamesNeverLeaveTheMachine) {
  // The server answers with a real one-second MP3, so a call that did fetch the URL would succeed
  // and count a request. An empty or broken body would let the call fail by itself and hide the
  // leak.
  TempDir tmp;
  const fs::path tone = tmp / "tone.mp3";
  quorle::testing::run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=1", tone.string()});
  const std::string bytes = quorle::testing::read_file(tone);

  quorle::testing::LocalServer server;
  // Atomic because the server handles requests on threads other than the one that reads the count.
  std::atomic<int> requests{0};
  auto serve = [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(bytes, "audio/mpeg");
  };
  server.routes().Get(".*", serve);
  server.routes().Post(".*", serve);
  server.routes().Put(".*", serve);
  server.start();
  const std::string url = server.url("/a.mp3");

  auto ffmpeg = find_ffmpeg();
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  VideoEditor whole{tone, {}, *ffmpeg};
  VideoEditor cut{tone, {{0.2, 0.3}}, *ffmpeg};
  VideoEditor remote{url, {}, *ffmpeg};
  // Each entry returns true when the operation succeeded. A render returns an optional error,
  // hence the negation, and the resolution probe counts as a success when it gives something other
  // than 1280x720. Output is tried with and without a removed range.
  const std::pair<const char*, std::function<bool()>> cases[] = {
      {"duration by ffprobe", [&] { return get_audio_duration(url).ok(); }},
      {"duration by ffmpeg", [&] { return probe_media_duration(url).ok(); }},
      {"normalisation", [&] { return normalize_audio_for_asr(url).ok(); }},
      // an unreadable video gets the default size
      {"resolution", [&] { return probe_video_resolution(*ffmpeg, url).value() != std::pair<std::uint32_t, std::uint32_t>{1280, 720}; }},
      {"cut input", [&] { return !render_kept_segments(remote, (tmp / "o.mp4").string()); }},
      {"whole output", [&] { return !render_kept_segments(whole, server.url("/up.mp4")); }},
      {"cut output", [&] { return !render_kept_segments(cut, server.url("/up.mp4")); }},
  };
  for (const auto& [what, run] : cases) {
    EXPECT_FALSE(run()) << what;
    // The count is never reset, so the first case reported here is the one that made the request.
    EXPECT_EQ(requests.load(), 0) << what;
  }

  // A name that looks like an option is a file name.
  fs::copy_file(tone, tmp / "-version");
  // The bare name "-version" has its dash in front only when it is relative, so the test enters
  // the directory. It goes back before the assertion, because a failing ASSERT returns at once and
  // would leave later tests in the temporary directory.
  const auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto version = get_audio_duration("-version");
  fs::current_path(cwd);
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_NEAR(*version, 1.0, 0.1);

  // Local files keep working, whatever characters their names hold.
  const fs::path odd = tmp / "http:a?b#c.mp3";
  fs::copy_file(tone, odd);
  auto d = get_audio_duration(odd);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_NEAR(*d, 1.0, 0.1);
}

TEST(LocalPaths, EveryInputIsAFileUrlReadOnlyThroughTheFileProtocol) {
  // The whitelist stands before -i because ffmpeg applies options to the file that follows them.
  // The prefix keeps the dash from coming first in the argument.
  EXPECT_EQ(local_input("-version"),
            (std::vector<std::string>{"-protocol_whitelist", "file", "-i", "file:-version"}));
  // The path is put behind "file:" as it stands, with nothing escaped or collapsed.
  EXPECT_EQ(local_file_url("/a/http://b"), "file:/a/http://b");
  const auto args = normalize_arguments("http://x/in.mp3", "/tmp/out.wav");
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"-protocol_whitelist", "file", "-i", "file:http://x/in.mp3"}));
  EXPECT_EQ(args.back(), "file:/tmp/out.wav");
}

}  // namespace
