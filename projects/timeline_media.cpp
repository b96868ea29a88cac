/*
 * Turns an editor timeline given as JSON text into an mp3 and an mp4 in the project's "media"
 * folder. Both entry points go through the same preparation (parse, find ffmpeg, make the folder)
 * and the same audio merge; one goes on to the video and wraps the outcome in JSON text, the other
 * returns a typed result. Steps hand back a variant of value or TimelineError, and each caller
 * words the error in its own way. The video merge starts after the audio merge has succeeded.
 */
#include "projects/timeline_media.h"

#include <filesystem>
#include <thread>
#include <variant>

#include "media/ffmpeg_locate.h"
#include "media/timeline_merge.h"
#include "platform/log_lines.h"
#include "platform/os_error.h"
#include "platform/path_helpers.h"
#include "projects/project_root.h"
#include "records/record.h"
#include "records/timeline.h"
#include "records/utf8.h"

namespace quorle::projects {

namespace fs = std::filesystem;
using media::TimelineError;

namespace {

constexpr std::uint32_t kTimelineHeight = 720;

// What an encode needs once preparation has succeeded; the callers hold references into it until
// they return.
struct Outputs {
  TimelineData timeline;
  fs::path ffmpeg;
  fs::path media;
};

// The timeline read, ffmpeg found and the media folder made, or the error of
// the first step that failed.
std::variant<Outputs, TimelineError> prepare(const std::string& timeline_json, const std::string& project_dir) {
  // The folder comes last, so a timeline that does not parse or a missing ffmpeg leaves nothing
  // new on disk.
  auto timeline = records::from_text<TimelineData>(timeline_json);
  if (!timeline) return TimelineError{TimelineError::Kind::InvalidInput, "Invalid timeline JSON: " + timeline.error()};
  auto ffmpeg = media::find_ffmpeg();
  if (!ffmpeg) return TimelineError{TimelineError::Kind::FfmpegNotFound, ffmpeg.error()};
  const fs::path media = fs::path(project_dir) / "media";
  if (auto made = make_output_folder(media); !made) return TimelineError{TimelineError::Kind::Io, made.error()};
  return Outputs{std::move(*timeline), *ffmpeg, media};
}

// A list that is absent and one that is empty count the same.
bool has_clips(const std::optional<std::vector<MediaClip>>& clips) { return clips && !clips->empty(); }

// Mixes the audio clips into `path`; nothing is run (and 0 seconds answered)
// without any.
std::variant<double, TimelineError> merge_audio(const TimelineData& timeline, const fs::path& path,
                                                const fs::path& ffmpeg) {
  if (!has_clips(timeline.audio_clips)) return 0.0;
  platform::print_line("🎵 Processing audio clips...");
  return media::merge_audio_clips(*timeline.audio_clips, path, ffmpeg);
}

// Both paths are reported, also for a list that was empty and wrote nothing.
std::string path_text(const fs::path& path) { return utf8::lossy(path.string()); }

}  // namespace

// Failures of the steps come back as JSON text with "success" false. A failed audio merge ends the
// call before the video is begun; a failed video merge leaves the finished mp3 in place.
std::string timeline_to_media(const std::string& timeline_json, const std::string& project_dir,
                              const std::string& timeline_name) {
  // "result" is present as an empty object here too, so a reader can look it up without testing
  // "success" first.
  auto failure = [](const std::string& error) {
    json::Json r = json::Json::object();
    r["error"] = error;
    r["result"] = json::Json::object();
    r["success"] = false;
    return json::dump(r);
  };
  auto prepared = prepare(timeline_json, project_dir);
  if (auto* e = std::get_if<TimelineError>(&prepared)) {
    // prepare yields three kinds: the message for bad input already carries its prefix, the other
    // two get theirs here, and `default` stands for the folder error.
    switch (e->kind) {
      case TimelineError::Kind::InvalidInput:
        return failure(e->message);
      case TimelineError::Kind::FfmpegNotFound:
        return failure("FFmpeg not found: " + e->message);
      default:
        return failure("Failed to create media directory: " + e->message);
    }
  }
  const Outputs& out = std::get<Outputs>(prepared);
  const std::string stem = platform::sanitize_file_name(timeline_name);
  // The extension is appended, not swapped in: a stem "take.2" gives "take.2.mp3", where
  // replace_extension would give "take.mp3".
  const fs::path audio_path = out.media / (stem + ".mp3");
  const fs::path video_path = out.media / (stem + ".mp4");

  auto audio = merge_audio(out.timeline, audio_path, out.ffmpeg);
  if (auto* e = std::get_if<TimelineError>(&audio)) return failure("Audio merge failed: " + e->display());

  // The video merge runs on a worker of its own after the audio merge has
  // ended, so the two encodes never compete.
  std::variant<double, TimelineError> video = 0.0;
  // Written by the worker and read after join(), which orders the two, so no atomic is needed.
  bool crashed = false;
  std::thread worker([&] {
    // An exception that leaves a thread's function ends the whole process, so it is caught here
    // and passed on as a flag.
    try {
      // Without video clips `video` keeps its 0.0, which is reported as the duration.
      if (!has_clips(out.timeline.video_clips)) return;
      platform::print_line("🎬 Processing video clips (async)...");
      video = media::merge_video_clips(*out.timeline.video_clips, video_path, out.ffmpeg, kTimelineHeight);
    } catch (...) {
      crashed = true;
    }
  });
  // The worker uses locals of this function by reference, and destroying a thread that was not
  // joined ends the process, so no return may come between its start and this line.
  worker.join();
  // Must be asked before `video`: a merge that threw leaves 0.0 there, which would read as
  // success.
  if (crashed) return failure("Video processing thread panicked");
  if (auto* e = std::get_if<TimelineError>(&video)) return failure("Video merge failed: " + e->display());

  const std::string audio_file = path_text(audio_path);
  const std::string video_file = path_text(video_path);
  platform::print_line("✅ Timeline to media conversion completed");
  platform::print_line("   Audio: " + audio_file);
  platform::print_line("   Video: " + video_file);
  json::Json result = json::Json::object();
  // Both get<double> calls rely on the error returns above; with an error still held they would
  // throw.
  result["audio_duration"] = std::get<double>(audio);
  result["audio_file"] = audio_file;
  result["project_dir"] = project_dir;
  result["video_duration"] = std::get<double>(video);
  result["video_file"] = video_file;
  json::Json r = json::Json::object();
  r["result"] = std::move(result);
  r["success"] = true;
  return json::dump(r);
}

// Shares its preparation and its naming with timeline_to_media, so the same project and name lead
// to the same mp3 path.
Result<TimelineAudioInfo> timeline_to_mp3(const std::string& timeline_json, const std::string& project_dir,
                                          const std::string& timeline_name) {
  auto prepared = prepare(timeline_json, project_dir);
  // The pointer is not const because the message may be cleared before the error is turned into
  // text.
  if (auto* e = std::get_if<TimelineError>(&prepared)) {
    // The locator's own text is not passed on here.
    if (e->kind == TimelineError::Kind::FfmpegNotFound) e->message.clear();
    // display() words the error here, whereas timeline_to_media puts its own prefixes before the
    // messages of prepare.
    return fail(e->display());
  }
  const Outputs& out = std::get<Outputs>(prepared);
  const fs::path audio_path = out.media / (platform::sanitize_file_name(timeline_name) + ".mp3");
  auto audio = merge_audio(out.timeline, audio_path, out.ffmpeg);
  if (auto* e = std::get_if<TimelineError>(&audio)) return fail(e->display());
  const std::string audio_file = path_text(audio_path);
  platform::print_line("✅ Audio merge completed: " + audio_file);
  return TimelineAudioInfo{audio_file, std::get<double>(audio), project_dir};
}

}  // namespace quorle::projects
