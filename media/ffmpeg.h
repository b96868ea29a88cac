#pragma once
// ffmpeg as a child process: the runner whose collected output callers read,
// the duration probe, and the normalisation of audio for speech recognition.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace quorle::media {

struct SidecarOutput {
  std::string stdout_text;  // lossy UTF-8; every line ends with "\n"
  std::string stderr_text;
  bool success = false;  // ended with exit code 0
};

// A local path as ffmpeg and ffprobe must see it: a "file:" URL, so that a
// name is never read as an option ("-version") or as another protocol
// ("http://…", "concat:…"). Every input and output path goes through here.
std::string local_file_url(std::string_view path);

// The arguments that open a local file as an input: reads stay on the file
// protocol, also for what the file refers to (playlists, concat lists,
// external data references).
std::vector<std::string> local_input(std::string_view path);

// Runs ffmpeg with `args` and waits for it. A failing run is no error here:
// success is false and the output is returned.
Result<SidecarOutput> run_ffmpeg_sidecar(const std::vector<std::string>& args);

// How long the media file plays, from the "Duration:" line ffmpeg prints
// while decoding the whole input into the null muxer.
Result<double> probe_media_duration(const std::string& path);

// The first usable "Duration: H:M:S" of ffmpeg's standard error.
std::optional<double> parse_ffmpeg_duration(std::string_view stderr_text);

// The length of the first sound stream of ffmpeg's first input, where its
// report names one in the stream's metadata ("DURATION : H:M:S", as Matroska
// and WebM keep it): the container's "Duration:" is the longest stream's.
std::optional<double> parse_ffmpeg_audio_stream_duration(std::string_view stderr_text);

// The lines of ffmpeg's log that say what went wrong ("Error writing trailer
// of …: No space left on device", "…: Permission denied", "Invalid data
// found when processing input"), trimmed, in their order, without repeats.
std::vector<std::string> ffmpeg_error_lines(std::string_view log);

// Why a run that exited well did not write its output whole, by its own log:
// ffmpeg 5.1 exits 0 when the last write or the close of its output fails (a
// full disk), and says so only in the log; or the file, `written` bytes,
// holds less than the streams its final statistics count. None when the log
// tells of no loss.
std::optional<std::string> ffmpeg_write_loss(std::string_view log, std::uint64_t written);

// 64-bit SipHash-1-3 with a zero key.
std::uint64_t siphash13(std::string_view bytes);

// The lower-case hex hash that names a source's normalised file: the same
// source path always gives the same name.
std::string path_hash(std::string_view source_path);

// The same hash as exactly 16 hex digits, leading zeros kept: the key that
// names the files made from one source path (extracted audio, peaks).
std::string path_key(std::string_view source_path);

// The ffmpeg arguments that turn `source` into 16 kHz mono 16-bit PCM WAV,
// band-limited to speech and levelled.
std::vector<std::string> normalize_arguments(const std::string& source, const std::string& output);

// Normalise `source` into "quorle_normalize_sidecar_<hash>.wav" in the private
// temp folder; the file stays there for the caller.
Result<std::string> normalize_audio_for_asr(const std::string& source);

// The command-line runs' twin: "quorle_normalize_cli_<hash>.wav", other log
// lines and error texts.
Result<std::string> normalize_audio(const std::string& source);

}  // namespace quorle::media
