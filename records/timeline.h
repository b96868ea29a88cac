/*
 * Holds clips in two optional lists and tells the record reader and writer, through the Record
 * specialisations, which key belongs to which member. Both types also accept the array form.
 */
#pragma once
// A timeline exported by an editor plug-in: its video and audio clips.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

namespace quorle {

struct MediaClip {
  std::uint64_t track_index = 0;
  double timeline_start_sec = 0;
  std::uint64_t input_index = 0;
  double duration_sec = 0;
  double source_start_sec = 0;
  std::string file_path;

  // Compares the times as exact doubles, so two clips with almost equal times differ.
  bool operator==(const MediaClip&) const = default;
};

struct TimelineData {
  // A missing list stays apart from an empty one.
  std::optional<std::vector<MediaClip>> video_clips;
  std::optional<std::vector<MediaClip>> audio_clips;

  // A missing list and an empty one compare unequal.
  bool operator==(const TimelineData&) const = default;
};

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<MediaClip> {
  using T = MediaClip;
  static constexpr std::string_view name = "MediaClip";
  static constexpr bool array_form = true;
  // The order here is the element order of the array form, so a new field belongs at the end;
  // moving one changes what existing arrays mean.
  static constexpr auto fields = std::tuple{
      field("track_index", &T::track_index),           field("timeline_start_sec", &T::timeline_start_sec),
      field("input_index", &T::input_index),           field("duration_sec", &T::duration_sec),
      field("source_start_sec", &T::source_start_sec), field("file_path", &T::file_path),
  };
};

template <>
struct Record<TimelineData> {
  static constexpr std::string_view name = "TimelineData";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("video_clips", &TimelineData::video_clips),
      field("audio_clips", &TimelineData::audio_clips),
  };
};

}  // namespace quorle::records
