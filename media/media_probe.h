#pragma once
// Whether a file is media at all: which kinds of streams ffprobe finds in it.

#include <optional>
#include <string>

#include "records/result.h"

namespace quorle::media {

struct MediaStreams {
  bool audio = false;
  bool video = false;
  std::optional<double> duration;  // seconds, when ffprobe reports it
};

// The stream kinds and duration of `path`, from one run of ffprobe. Fails, with a reason a user can read,
// for a path that is missing or no regular file, an empty file, a file ffprobe
// cannot open as media, and one that holds neither audio nor video.
Result<MediaStreams> probe_media_streams(const std::string& path);

// How long the first audio stream of `path` plays, by ffprobe: the stream's
// own duration, else the length its container's tags record for it. None
// when neither is known: the file's length can be far longer than its sound.
std::optional<double> probe_audio_stream_duration(const std::string& path);

}  // namespace quorle::media
