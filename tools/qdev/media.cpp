// qdev media ACTION ...: the media routines from a shell.
//   find-ffmpeg | find-ffprobe           where the programs are
//   duration FILE                        header or ffprobe duration
//   probe-duration FILE                  ffmpeg "Duration:" probe
//   wav-info FILE | mp3 FILE | video FILE | audio-metadata FILE
//   normalize FILE [--cli]               16 kHz mono WAV for recognition
//   split FILE START:END...              chunk files
//   resolution FILE                      picture size via ffmpeg
//   hash TEXT                            the name hash of a source path
//   streams FILE                         the stream kinds ffprobe finds, or why it is not media
//   temp-dir | sweep-temp                this process's run folder; remove ended processes' folders
//   sweep-staged                         remove staged outputs that killed runs noted
//   sweep-merges                         remove merged pairs that no project file names

#include <charconv>
#include <cstdio>
#include <string>

#include "media/audio_info.h"
#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "media/media_probe.h"
#include "media/mp3.h"
#include "media/mp4.h"
#include "media/resolution.h"
#include "media/text_util.h"
#include "media/wav_chunks.h"
#include "platform/output_notes.h"
#include "platform/temp_files.h"
#include "projects/project_media.h"
#include "records/json.h"
#include "tools/qdev/qdev.h"

namespace {

namespace m = quorle::media;
using quorle::json::format_f64;

template <class T>
int report(const quorle::Result<T>& r, auto&& print) {
  if (!r) {
    std::printf("error: %s\n", r.error().c_str());
    return 1;
  }
  print(*r);
  return 0;
}

int media(const qdev::Args& a) {
  const std::string act = a.empty() ? "" : a[0];
  const std::string file = a.size() > 1 ? a[1] : "";
  auto need_file = [&] {
    if (file.empty()) std::fprintf(stderr, "usage: qdev media %s FILE\n", act.c_str());
    return !file.empty();
  };
  auto print_path = [](const auto& p) { std::printf("%s\n", std::string(p).c_str()); };
  auto print_seconds = [](double d) { std::printf("%s\n", format_f64(d).c_str()); };

  if (act == "find-ffmpeg") return report(m::find_ffmpeg(), print_path);
  if (act == "find-ffprobe") return report(m::find_ffprobe(), print_path);
  if (act == "hash" && a.size() > 1) return std::printf("%s\n", m::path_hash(a[1]).c_str()), 0;
  if (act == "temp-dir") return report(quorle::platform::private_temp_dir(), [](const auto& p) { std::printf("%s\n", p.c_str()); });
  if (act == "sweep-temp") return std::printf("removed %d\n", quorle::platform::sweep_stale_temp_dirs()), 0;
  if (act == "sweep-staged") return std::printf("removed %d\n", quorle::platform::sweep_noted_outputs()), 0;
  if (act == "sweep-merges") return quorle::projects::sweep_unrecorded_merged_media(), 0;
  if (!need_file()) return 2;
  if (act == "streams") {
    return report(m::probe_media_streams(file), [](const m::MediaStreams& s) {
      std::printf("audio %s video %s\n", s.audio ? "yes" : "no", s.video ? "yes" : "no");
    });
  }
  if (act == "duration") return report(m::get_audio_duration(file), print_seconds);
  if (act == "probe-duration") return report(m::probe_media_duration(file), print_seconds);
  if (act == "mp3") return report(m::read_mp3_header_info(file), print_seconds);
  if (act == "wav-info") {
    return report(m::read_wav_info(file),
                  [](const m::WavInfo& i) { std::printf("%s\n", quorle::records::to_text(i).c_str()); });
  }
  if (act == "video") {
    return report(m::read_video_metadata(file),
                  [](const m::VideoMetadata& v) { std::printf("%s\n", quorle::records::to_text(v).c_str()); });
  }
  if (act == "audio-metadata") {
    return report(m::read_audio_metadata(file),
                  [](const quorle::json::Json& j) { std::printf("%s\n", quorle::json::dump(j).c_str()); });
  }
  if (act == "normalize") {
    const bool cli = a.size() > 2 && a[2] == "--cli";
    return report(cli ? m::normalize_audio(file) : m::normalize_audio_for_asr(file), print_path);
  }
  if (act == "resolution") {
    auto ffmpeg = m::find_ffmpeg();
    if (!ffmpeg) return std::printf("error: %s\n", ffmpeg.error().c_str()), 1;
    return report(m::probe_video_resolution(*ffmpeg, file),
                  [](const auto& wh) { std::printf("%ux%u\n", wh.first, wh.second); });
  }
  if (act == "split") {
    std::vector<std::pair<double, double>> spans;
    for (std::size_t i = 2; i < a.size(); ++i) {
      auto colon = a[i].find(':');
      auto s = m::parse_float(a[i].substr(0, colon));
      auto e = colon == std::string::npos ? s : m::parse_float(a[i].substr(colon + 1));
      if (!s || !e) return std::fprintf(stderr, "not a span START:END: %s\n", a[i].c_str()), 2;
      spans.emplace_back(*s, *e);
    }
    return report(m::split_wav_segments(file, spans), [](const std::vector<m::ChunkFile>& chunks) {
      for (const auto& c : chunks) std::printf("%s %s\n", format_f64(c.start).c_str(), c.path.c_str());
    });
  }
  std::fprintf(stderr, "unknown media action %s\n", act.c_str());
  return 2;
}

qdev::Subcommand media_cmd(
    "media",
    "find-ffmpeg|find-ffprobe|duration|probe-duration|wav-info|mp3|video|audio-metadata|"
    "normalize [--cli]|resolution|split START:END...|streams|hash TEXT|temp-dir|sweep-temp|sweep-staged|sweep-merges  FILE",
    media);

}  // namespace
