/*
 * Joins timeline clips into one audio or video file with a single ffmpeg run. A plan function
 * sorts the clips through place(), which also fills the input list and the timeline length, and
 * then writes one filter chain per clip plus a last one that mixes or joins them. run_merge turns
 * the plan into arguments, has the result checked and commits it to the output path. Graph and
 * arguments must agree on the input order, since the graph names files by number.
 */
#include "media/timeline_merge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "media/ffmpeg.h"
#include "media/staged_output.h"
#include "media/text_util.h"

namespace quorle::media {

namespace {

// The width is fixed; the height comes from the caller.
constexpr std::uint32_t kWidth = 1280;
// Sources of different rates are brought to one rate so the joined stream has
// steady timestamps and the encode ends.
constexpr int kFrameRate = 30;

// Points into the caller's clip list, so it is good only while that list is alive and unchanged.
struct Placed {
  const MediaClip* clip;
  std::size_t input;
};

// Clips in timeline order with their input numbers, the inputs and the length.
std::vector<Placed> place(const std::vector<MediaClip>& clips, MergePlan& plan) {
  std::vector<const MediaClip*> sorted;
  for (const auto& c : clips) sorted.push_back(&c);
  // Stable, so clips with the same start keep the order the caller gave them.
  std::stable_sort(sorted.begin(), sorted.end(), [](const MediaClip* a, const MediaClip* b) {
    return a->timeline_start_sec < b->timeline_start_sec;
  });
  std::vector<Placed> out;
  for (const auto* c : sorted) {
    // A file used by several clips is opened once: clips from a, b and a give the inputs a, b and
    // the numbers 0, 1, 0.
    auto it = std::find(plan.inputs.begin(), plan.inputs.end(), c->file_path);
    // Taken before the push_back, which may invalidate the iterator. For a new file it equals the
    // current size, the very place the push then fills.
    std::size_t f = static_cast<std::size_t>(it - plan.inputs.begin());
    if (it == plan.inputs.end()) plan.inputs.push_back(c->file_path);
    out.push_back({c, f});
    // The latest end counts, not the sum: clips at 0 to 5 s and 3 to 6 s give 6 s.
    plan.length = std::max(plan.length, c->timeline_start_sec + c->duration_sec);
  }
  if (clips.empty()) plan.length = 0;
  return out;
}

// Nearest integer, halves away from zero, saturating at the int64 ends.
std::int64_t round_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // As a double this constant is 2^63, one past the largest int64, so all that reaches the cast
  // below fits.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ";";
    out += parts[i];
  }
  return out;
}

// `seconds` is the length the output must play, 0 where only a readable
// stream of the kind is asked for.
std::variant<double, TimelineError> run_merge(const MergePlan& plan, const std::vector<std::string>& tail,
                                              const std::filesystem::path& ffmpeg, const char* failed, const char* done,
                                              const std::filesystem::path& output, bool video, double seconds) {
  std::vector<std::string> args;
  // The order of the -i arguments gives the files the numbers used in the graph, so it must stay
  // that of plan.inputs.
  for (const auto& in : plan.inputs) {
    auto input = local_input(in);
    args.insert(args.end(), input.begin(), input.end());
  }
  args.insert(args.end(), {"-filter_complex", plan.graph});
  args.insert(args.end(), tail.begin(), tail.end());
  // Written beside the output and checked before it takes its name: the
  // earlier merge stays whole when this one fails, is stopped or fills the disk.
  StagedRun run;
  run.failed = failed;
  run.args = std::move(args);
  // Captures by reference, which holds because the staged run below ends before this function
  // returns.
  run.check = [&](const std::string& held, std::string_view) {
    return video ? check_video_output(held, seconds) : check_audio_output(held, seconds);
  };
  auto staged = run_ffmpeg_staged(ffmpeg, std::move(run), output);
  if (!staged) return TimelineError{TimelineError::Kind::FfmpegCommandFailed, staged.error()};
  // Only here does the output get its name. A failure now is an Io error, while one in the run or
  // its check is reported as FfmpegCommandFailed.
  if (auto saved = staged->commit(); !saved) return TimelineError{TimelineError::Kind::Io, saved.error()};
  std::printf("%s%s\n", done, output.string().c_str());
  std::fflush(stdout);
  // The length planned from the clips, not one measured in the file.
  return plan.length;
}

}  // namespace

std::string TimelineError::display() const {
  switch (kind) {
    // The only kind that leaves out the message.
    case Kind::FfmpegNotFound:
      return "FFmpeg not found";
    case Kind::FfmpegCommandFailed:
      return "FFmpeg command failed: " + message;
    case Kind::Io:
      return "IO error: " + message;
    case Kind::Json:
      return "JSON error: " + message;
    case Kind::InvalidInput:
      return "Invalid input: " + message;
  }
  return message;
}

// Each clip is cut from its source, delayed to its place on the timeline and padded with silence
// to the full length, so that all chains can be mixed from time 0. The labels at, ad and ap with
// the clip's number link the three steps.
MergePlan audio_merge_plan(const std::vector<MediaClip>& clips) {
  MergePlan plan;
  auto placed = place(clips, plan);
  // Padding by duration, not by a sample count, keeps every chain as long as
  // the timeline whatever the sources' sample rates.
  const std::string whole = shortest(plan.length);
  std::vector<std::string> parts;
  std::string labels;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const auto& c = *placed[i].clip;
    const std::string n = std::to_string(i);
    // adelay takes milliseconds: a start of 1.5 s becomes 1500, given once for each of two
    // channels.
    const std::string delay = std::to_string(round_i64(c.timeline_start_sec * 1000));
    const std::string input = std::to_string(placed[i].input);
    parts.push_back(std::string("[").append(input) + ":a]atrim=start=" + shortest(c.source_start_sec) +
                    ":duration=" + shortest(c.duration_sec) + "[at" + n + "]");
    parts.push_back("[at" + n + "]adelay=" + delay + "|" + delay + "[ad" + n + "]");
    parts.push_back("[ad" + n + "]apad=whole_dur=" + whole + "[ap" + n + "]");
    labels += "[ap" + n + "]";
  }
  // One clip needs no mix and goes straight to loudnorm, with a target of -14 LUFS instead of the
  // -20 used for a mix. An empty list would end up in the other branch as amix=inputs=0, so
  // merge_audio_clips returns before planning one.
  if (placed.size() == 1) {
    parts.push_back("[ap0]loudnorm=I=-14:TP=-1:LRA=11[out]");
  } else {
    parts.push_back(labels + "amix=inputs=" + std::to_string(placed.size()) + ":duration=longest[mixed]");
    parts.push_back("[mixed]loudnorm=I=-20:TP=-1:LRA=11[out]");
  }
  plan.graph = join(parts);
  return plan;
}

// The start times only decide the order here: concat plays the clips one after the other, without
// the delays of the audio plan.
MergePlan video_merge_plan(const std::vector<MediaClip>& clips, std::uint32_t height) {
  MergePlan plan;
  auto placed = place(clips, plan);
  const std::string w = std::to_string(kWidth), h = std::to_string(height);
  std::vector<std::string> parts;
  std::string labels;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const auto& c = *placed[i].clip;
    const std::string n = std::to_string(i);
    const std::string input = std::to_string(placed[i].input);
    parts.push_back(std::string("[").append(input) + ":v]zscale=dither=error_diffusion,format=yuv420p[fmt" + n + "]");
    // Timestamps restart at 0 after the trim (no frozen lead-in) and run at one
    // frame rate; every clip leaves with the same size and square pixels, as
    // concat needs.
    parts.push_back("[fmt" + n + "]trim=start=" + shortest(c.source_start_sec) +
                    ":duration=" + shortest(c.duration_sec) + ",setpts=PTS-STARTPTS,fps=" + std::to_string(kFrameRate) +
                    "[trim" + n + "]");
    // The picture is fitted inside the frame and centred with bars: a square source at height 720
    // becomes 720x720, with (1280 - 720) / 2 = 280 pixels on either side.
    parts.push_back("[trim" + n + "]scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                    ":(" + w + "-(iw))/2:(" + h + "-(ih))/2,setsar=1[scaled" + n + "]");
    labels += "[scaled" + n + "]";
  }
  if (placed.size() == 1) {
    // With nothing to join, copy only gives the stream the label that the -map argument asks for.
    parts.push_back("[scaled0]copy[vout]");
  } else {
    parts.push_back(labels + "concat=n=" + std::to_string(placed.size()) + ":v=1:a=0[vout]");
  }
  plan.graph = join(parts);
  return plan;
}

std::variant<double, TimelineError> merge_audio_clips(const std::vector<MediaClip>& clips,
                                                      const std::filesystem::path& output,
                                                      const std::filesystem::path& ffmpeg) {
  // No clips is a success of length 0: ffmpeg is not run and the output is left as it was.
  if (clips.empty()) return 0.0;
  const MergePlan plan = audio_merge_plan(clips);
  std::printf("🎵 Merging audio clips: %zu clips, total duration: %ss\n", clips.size(), fixed2(plan.length).c_str());
  std::fflush(stdout);
  // Each chain was padded to plan.length, so the finished file can be checked against it.
  return run_merge(plan, {"-map", "[out]", "-c:a", "libmp3lame", "-b:a", "192k", "-y"}, ffmpeg, "Audio merge failed",
                   "✅ Audio merge completed with loudness normalization: ", output, false, plan.length);
}

std::variant<double, TimelineError> merge_video_clips(const std::vector<MediaClip>& clips,
                                                      const std::filesystem::path& output,
                                                      const std::filesystem::path& ffmpeg, std::uint32_t height) {
  if (clips.empty()) return 0.0;
  const MergePlan plan = video_merge_plan(clips, height);
  std::printf("🎬 Merging video clips: %zu clips, target height: %up, total duration: %ss\n", clips.size(), height,
              fixed2(plan.length).c_str());
  std::fflush(stdout);
  // The 0.0 asks only for a readable video stream, because clips played back to back need not add
  // up to the timeline length.
  return run_merge(
      plan,
      {"-map", "[vout]", "-c:v", "libx264", "-preset", "medium", "-crf", "23", "-c:a", "aac", "-b:a", "128k", "-y"},
      ffmpeg, "Video merge failed", "✅ Video merge completed: ", output, true, 0.0);
}

}  // namespace quorle::media
