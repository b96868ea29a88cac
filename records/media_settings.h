/*
 * Declares plain structs for an export and, for each, a Record specialisation whose field table
 * drives the generic reader and writer in records/record.h. The key texts and their order in a
 * table are the wire form: object input is matched by key, array input by position, and text is
 * written in table order. A member left out of its table would be neither read nor written.
 */
#pragma once
// What the video editor sends for an export, and the timeline-to-audio reply.

#include <optional>
#include <string>

#include "records/record.h"

namespace quorle {

// Every key is required, include_audio too: its false initialiser is only the struct's own start
// value, not a default for absent input.
struct VideoExportSettings {
  std::string title;
  std::string export_path;
  std::string resolution;
  std::string codec;
  std::string format;
  std::string frame_rate;  // text, as the editor offers it
  std::string quality;
  bool include_audio = false;

  bool operator==(const VideoExportSettings&) const = default;
};

struct CutPointData {
  std::string id;
  double startTime = 0;  // seconds
  double endTime = 0;
  std::string type;
  bool enabled = false;

  bool operator==(const CutPointData&) const = default;
};

struct MediaFileData {
  std::string id;
  std::string path;
  std::string name;
  std::string type;
  // Empty for an absent or null key, and written back as null because the field is not marked
  // omit_when_none.
  std::optional<double> duration;  // seconds

  bool operator==(const MediaFileData&) const = default;
};

// Only written: the reply of the timeline-to-audio command.
struct TimelineAudioInfo {
  std::string audio_file;
  double audio_duration = 0;  // seconds; not finite: null
  std::string project_dir;

  bool operator==(const TimelineAudioInfo&) const = default;
};

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<VideoExportSettings> {
  using T = VideoExportSettings;
  static constexpr std::string_view name = "VideoExportSettings";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("title", &T::title),           field("export_path", &T::export_path),
      field("resolution", &T::resolution), field("codec", &T::codec),
      field("format", &T::format),         field("frame_rate", &T::frame_rate),
      field("quality", &T::quality),       field("include_audio", &T::include_audio),
  };
};

template <>
struct Record<CutPointData> {
  using T = CutPointData;
  static constexpr std::string_view name = "CutPointData";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),     field("startTime", &T::startTime), field("endTime", &T::endTime),
      field("type", &T::type), field("enabled", &T::enabled),
  };
};

template <>
struct Record<MediaFileData> {
  using T = MediaFileData;
  static constexpr std::string_view name = "MediaFileData";
  // An array needs all five elements, with null for an unknown duration, since an optional field
  // without a declared default may not be left off.
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),     field("path", &T::path),         field("name", &T::name),
      field("type", &T::type), field("duration", &T::duration),
  };
};

template <>
struct Record<TimelineAudioInfo> {
  using T = TimelineAudioInfo;
  static constexpr std::string_view name = "TimelineAudioInfo";
  // With no array_form beside it, this table gives an object form only.
  static constexpr auto fields = std::tuple{
      field("audio_file", &T::audio_file),
      field("audio_duration", &T::audio_duration),
      field("project_dir", &T::project_dir),
  };
};

}  // namespace quorle::records
