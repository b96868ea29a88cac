/*
 * Checks the records for video export, cut points, media files, timeline audio and timeline clips.
 * Rows in a table name their own reader, an input and the expected text, which is the record
 * written back or an error. The settings are read from parsed values and the timeline directly
 * from text, so only the timeline errors carry a position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records/media_settings.h"
#include "records/tests/read_back.h"
#include "records/timeline.h"

namespace {

using namespace quorle;
using quorle::testing::via_text;
using quorle::testing::via_value;

using Read = std::string (*)(const std::string&);
// Holding the reader as a function pointer lets one table mix several record types.
struct Case {
  Read read;
  std::string in;
  std::string out;
};

TEST(MediaSettings, ReadFromValue) {
  auto ve = via_value<VideoExportSettings>;
  auto cp = via_value<std::vector<CutPointData>>;
  auto mf = via_value<std::vector<MediaFileData>>;
  // These keys leave out frame_rate and include_audio, so that each case can add them, change them
  // or omit them.
  const std::string ve_keys =
      R"("title":"t","export_path":"/o/t.mp4","resolution":"1080p","codec":"h264","format":"mp4","quality":"high")";
  // The frame rate is written between format and quality although the input gives it last: the
  // order comes from the record, not from the input.
  const std::string ve_out =
      R"({"title":"t","export_path":"/o/t.mp4","resolution":"1080p","codec":"h264","format":"mp4","frame_rate":"30",)"
      R"("quality":"high","include_audio":true})";
  // Whole numbers are accepted for times and come back with a fraction, 3 as 3.0, but strings are
  // not turned into numbers, nor numbers into strings. A key in another spelling counts as
  // unknown, so start_time is ignored and startTime is reported as missing. When several fields
  // are absent, the error names title, the first of them in the written order.
  const Case cases[] = {
      {ve, "{" + ve_keys + R"(,"frame_rate":"30","include_audio":true,"width":1920})", ve_out},
      {ve, "{" + ve_keys + R"(,"frame_rate":30,"include_audio":true})",
       "error: invalid type: integer `30`, expected a string"},
      {ve, "{" + ve_keys + R"(,"frame_rate":"30"})", "error: missing field `include_audio`"},
      {ve, R"({"include_audio":true})", "error: missing field `title`"},
      {ve, R"(["t","/o/t.mp4","1080p","h264","mp4","30","high",true])", ve_out},
      {ve, R"(["t","/o/t.mp4","1080p","h264","mp4","30","high"])",
       "error: invalid length 7, expected struct VideoExportSettings with 8 elements"},

      {cp, R"([{"id":"c","startTime":3,"endTime":4.5,"type":"cut","enabled":true},["d",0,1,"keep",false]])",
       R"([{"id":"c","startTime":3.0,"endTime":4.5,"type":"cut","enabled":true},)"
       R"({"id":"d","startTime":0.0,"endTime":1.0,"type":"keep","enabled":false}])"},
      {cp, R"([{"id":"c","start_time":3,"endTime":4.5,"type":"cut","enabled":true}])",
       "error: missing field `startTime`"},
      {cp, R"([{"id":"c","startTime":"1.5","endTime":4.5,"type":"cut","enabled":true}])",
       "error: invalid type: string \"1.5\", expected f64"},
      {cp, R"(["c"])", "error: invalid type: string \"c\", expected struct CutPointData"},

      {mf,
       R"([{"id":"m","path":"/a.mp4","name":"a","type":"video"},{"id":"n","path":"p","name":"b","type":"audio","duration":null}])",
       R"([{"id":"m","path":"/a.mp4","name":"a","type":"video","duration":null},{"id":"n","path":"p","name":"b","type":"audio","duration":null}])"},
      {mf, R"([["m","/a.mp4","a","video",12]])",
       R"([{"id":"m","path":"/a.mp4","name":"a","type":"video","duration":12.0}])"},
      {mf, R"([{"id":"m","path":"p","name":"a","type":"video","duration":"12"}])",
       "error: invalid type: string \"12\", expected f64"},
      // The optional duration still needs its place in the array form.
      {mf, R"([["m","/a.mp4","a","video"]])", "error: invalid length 4, expected struct MediaFileData with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

TEST(MediaSettings, TimelineAudioInfoWritten) {
  struct Row {
    double duration;
    const char* written;
  };
  // A whole duration keeps its ".0". NaN and negative infinity both end up as null, so a reader of
  // this text cannot tell them apart.
  const Row rows[] = {
      {61.25, "61.25"},
      {3, "3.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& r : rows) {
    // The members are given by position: the audio file, its duration and then the project
    // directory.
    TimelineAudioInfo info{"/p/audio.mp3", r.duration, "/p"};
    EXPECT_EQ(records::to_text(info),
              std::string(R"({"audio_file":"/p/audio.mp3","audio_duration":)") + r.written + R"(,"project_dir":"/p"})");
  }
}

TEST(Timeline, ReadFromText) {
  auto tl = via_text<TimelineData>;
  // The duration and source start are given as integers here and are expected back as 12.0 and
  // 2.0, while the track and input indices stay integers.
  const std::string clip =
      R"({"track_index":1,"timeline_start_sec":0.5,"input_index":0,"duration_sec":12,"source_start_sec":2,"file_path":"/m/a.mov"})";
  const std::string clip_out =
      R"({"track_index":1,"timeline_start_sec":0.5,"input_index":0,"duration_sec":12.0,"source_start_sec":2.0,"file_path":"/m/a.mov"})";
  // An absent clip list and a null one both come back as null, but an empty list stays []. In
  // array form both places must be filled, so [null] fails. An absent field is reported at the
  // closing brace, since only there is it known that the key will not follow: column 33 for the
  // clip that has just a track_index. Trailing blanks are accepted, but a second value is not.
  const Case cases[] = {
      {tl, "{}", R"({"video_clips":null,"audio_clips":null})"},
      {tl, R"({"video_clips":[],"audio_clips":null})", R"({"video_clips":[],"audio_clips":null})"},
      {tl, R"({"video_clips":[)" + clip + R"(,[2,1,3,4.5,0,"/m/b.wav"]]} )",
       R"({"video_clips":[)" + clip_out +
           R"(,{"track_index":2,"timeline_start_sec":1.0,"input_index":3,"duration_sec":4.5,"source_start_sec":0.0,"file_path":"/m/b.wav"}],"audio_clips":null})"},
      {tl, R"({"audio_clips":[{"track_index":-1}]})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {tl, R"({"audio_clips":[{"track_index":1.5}]})",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
      {tl, R"({"audio_clips":[{"track_index":1}]})", "error: missing field `timeline_start_sec` at line 1 column 33"},
      {tl, R"({"audio_clips":[[1,0,0,1,0]]})",
       "error: invalid length 5, expected struct MediaClip with 6 elements at line 1 column 27"},
      {tl, R"({"audio_clips":["a"]})",
       "error: invalid type: string \"a\", expected struct MediaClip at line 1 column 19"},
      {tl, R"([null])", "error: invalid length 1, expected struct TimelineData with 2 elements at line 1 column 6"},
      {tl, R"({} {})", "error: trailing characters at line 1 column 4"},
  };
  // The input is added to the failure message because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

}  // namespace
