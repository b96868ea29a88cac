/*
 * Carries out the page's video calls: export with cuts, a size estimate, burning in subtitles and
 * cutting segments. Both burn handlers first make the output folder, then run the burn with a sink
 * that sends progress to the main window. Segment cutting instead drives one editor object through
 * opening, adding and rendering, and stops at the first error.
 */
#include "app/media_commands.h"

#include <filesystem>
#include <variant>

#include "app/command_args.h"
#include "media/burn_in.h"
#include "media/video_editor.h"
#include "media/video_export.h"
#include "projects/project_root.h"
#include "projects/video_export.h"
#include "records/media_settings.h"
#include "records/subtitle_style.h"

namespace quorle::app {

namespace {

// The sink holds the call by reference, so it must not be kept or run after the handler has
// returned.
media::ProgressSink synthesis_events(Call& call) {
  return [&call](const media::SynthesisProgress& p) {
    call.app().emit("main", "subtitle-synthesis-progress", records::to_value(p));
  };
}

}  // namespace

Result<Answer> export_video(Call& call) {
  auto reply = projects::export_video_with_cuts(
      call.arg<std::string>("projectName"), call.arg<std::vector<MediaFileData>>("mediaFiles"),
      call.arg<std::vector<CutPointData>>("cutPoints"), call.arg<VideoExportSettings>("exportSettings"));
  if (!reply) return fail(reply.error());
  return Answer::value(*reply);
}

Result<Answer> estimate_export_size(Call& call) {
  // The estimate has no failure path; it reads the same three arguments as export_video, apart
  // from the project name.
  const auto bytes = media::estimate_export_size(call.arg<std::vector<MediaFileData>>("mediaFiles"),
                                                 call.arg<std::vector<CutPointData>>("cutPoints"),
                                                 call.arg<VideoExportSettings>("exportSettings"));
  return Answer::value(Json(bytes));
}

namespace {

// The burn makes the folder it writes to; that of a gone project is not made again.
Result<void> make_burn_folder(const std::string& output) {
  const std::filesystem::path parent = std::filesystem::path(output).parent_path();
  // A bare name such as "clip.mp4" has no parent, so there is nothing to make; "/a/b/clip.mp4"
  // gives "/a/b".
  if (parent.empty()) return {};
  if (auto made = projects::make_output_folder(parent); !made) return fail("创建输出目录失败: " + made.error());
  return {};
}

}  // namespace

Result<Answer> burn_subtitles(Call& call) {
  if (auto made = make_burn_folder(call.arg<std::string>("outputPath")); !made) return fail(made.error());
  auto r = media::burn_subtitle_single(call.arg<std::string>("videoPath"), call.arg<std::string>("srtContent"),
                                       call.arg<std::string>("outputPath"), call.opt_arg<SubtitleStyle>("style"),
                                       synthesis_events(call));
  if (!r) return fail(r.error());
  return Answer::null();
}

Result<Answer> burn_subtitles_dual(Call& call) {
  if (auto made = make_burn_folder(call.arg<std::string>("outputPath")); !made) return fail(made.error());
  // Main comes before vice in both the texts and the styles; a swap would compile and exchange the
  // two tracks. Either style may be absent on its own.
  auto r = media::burn_subtitle_dual(call.arg<std::string>("videoPath"), call.arg<std::string>("mainSrtContent"),
                                     call.arg<std::string>("viceSrtContent"), call.arg<std::string>("outputPath"),
                                     call.opt_arg<SubtitleStyle>("mainStyle"), call.opt_arg<SubtitleStyle>("viceStyle"),
                                     synthesis_events(call));
  if (!r) return fail(r.error());
  return Answer::null();
}

Result<Answer> remove_video_segments(Call& call) {
  auto opened = media::new_video_editor(call.arg<std::string>("inputPath"));
  // The variant holds either an error or the editor, so the error is ruled out first; std::get on
  // the wrong one would throw.
  if (auto* e = std::get_if<media::VideoEditorError>(&opened)) {
    return fail("Failed to create video editor: " + media::video_editor_error_display(*e));
  }
  auto& editor = std::get<media::VideoEditor>(opened);
  // Each pair is [start, length].
  for (const auto& pair : call.arg<std::vector<NumberPair>>("segments")) {
    // These calls return an error or nothing, so a true result means failure, the reverse of a
    // Result. The field called end carries the length: [12, 3] is passed as 12 and 3, a stretch
    // that stops at 15. A bad pair returns before any rendering starts.
    if (auto e = media::add_segment(editor, pair.start, pair.end)) {
      return fail("Failed to add segment: " + media::video_editor_error_display(*e));
    }
  }
  if (auto e = media::render_kept_segments(editor, call.arg<std::string>("outputPath"))) {
    return fail("Failed to export video: " + media::video_editor_error_display(*e));
  }
  return Answer::null();
}

}  // namespace quorle::app
