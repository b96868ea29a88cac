/*
 * Turns page command calls into operations of the projects, media and cli libraries, and their
 * results back into answers. A typical body reads its arguments by name from the Call, runs one
 * library function, and passes on either its error text or its value as a JSON, record or null
 * answer. Long imports also send import_media_progress events to every window while they run,
 * apart from the final answer. Two bodies edit a JSON file in place: they hand a callback to a
 * library helper, decide inside it what is to be written, and carry results out through captured
 * locals.
 */
#include "app/project_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/model_commands.h"
#include "cli/cli_result.h"
#include "media/audio_info.h"
#include "media/mp4.h"
#include "platform/file_lock.h"
#include "projects/audio_extraction.h"
#include "projects/media_import.h"
#include "projects/project_changes.h"
#include "projects/project_file.h"
#include "projects/project_folder.h"
#include "projects/project_io.h"
#include "projects/project_media.h"
#include "projects/timeline_media.h"
#include "projects/waveform_peaks.h"

namespace quorle::app {

namespace fs = std::filesystem;

namespace {

// Audio extraction sends the same event with a payload built elsewhere and does not pass through
// here, so a change to the event name has to be made in both places.
void send_progress(const AppContext& app, const projects::ImportMediaProgress& p) {
  app.send_text(kEveryWindow, "import_media_progress", records::to_text(p));
}

}  // namespace

// Takes loose values and builds the same progress record that the batch imports send, so windows
// can treat both alike.
void emit_import_media_progress(const AppContext& app, std::uint64_t index, std::uint64_t total, std::string file_name,
                                std::string_view stage, float percent) {
  send_progress(app, projects::import_media_progress(index, total, std::move(file_name), stage, percent));
}

Result<Answer> save_project(Call& call) {
  auto r = projects::save_project(call.arg<std::string>("projectData"), call.arg<std::string>("filePath"));
  if (!r) return fail(r.error());
  return Answer::null();
}

Result<Answer> save_project_changes(Call& call) {
  // Filled by the callback as its last step, so it holds a record only once the changes have been
  // applied; the error path below never replies it.
  Json now;
  const std::string dir = call.arg<std::string>("projectDir");
  // Only a project's folder, or the skeleton a create has just made, takes a
  // save: a folder that a delete left for the user's files, or one holding
  // another program's project.json, is not made a project again. Looked at
  // before the lock too, so that no lock file is left in such a folder.
  const auto not_a_project = [&]() -> std::optional<std::string> {
    // No default case, so a compiler that checks enum switches can point here when a kind of
    // folder is added. Other leaves the switch for the general text below; a missing folder gets
    // its own text.
    switch (projects::inspect_project_folder(dir)) {
      case projects::FolderHolds::Project:
      case projects::FolderHolds::Skeleton:
        return std::nullopt;
      case projects::FolderHolds::Nothing:
        return projects::project_file_error_text({projects::ProjectFileError::NoFolder, dir});
      case projects::FolderHolds::Other:
        break;
    }
    return "不是项目目录: " + dir;
  };
  if (auto why = not_a_project()) return fail(*why);
  auto e = projects::update_project_json(dir, [&](Json& doc) -> Result<void> {
    // Under the lock, by the file as read: a record of ours, or none in a skeleton.
    struct stat st;
    // lstat looks at the name itself, so a project.json that is a link counts as present even when
    // its target is gone, and is then judged by the document rather than by the folder.
    const bool has_record = ::lstat((fs::path(dir) / "project.json").c_str(), &st) == 0;
    // With a file present, its content decides. Without one, the folder is inspected a second
    // time, because it may have changed between the first look and getting the lock: a project
    // deleted in that time has no project.json and is no longer accepted.
    if (has_record ? !projects::is_project_document(doc) : not_a_project().has_value()) {
      // Deleted while this save waited: the lock file it made anew in the
      // folder left for the user goes again, under its lock.
      ::unlink((fs::path(dir) / platform::lock_file_name("project.json")).c_str());
      // The folder is inspected after the unlink, for the text that fits its present state. That
      // look can find nothing wrong even though the document was refused, and the general text
      // then stands in.
      return fail(not_a_project().value_or("不是项目目录: " + dir));
    }
    // A file that is not there yet (a new project's skeleton) gets the whole record.
    if (doc.empty()) {
      // The record is optional, and one that is not an object is ignored, leaving the document
      // empty. The changes below are applied on top of the record, not in place of it.
      if (auto record = call.opt_arg<Json>("record"); record && record->is_object()) doc = *record;
    }
    // A failed change returns before `now` is set, and the error goes to the helper instead of a
    // finished document.
    if (auto r = projects::apply_project_changes(doc, call.arg<Json>("changes")); !r) return r;
    now = doc;
    return {};
  });
  if (e) return fail(projects::project_file_error_text(*e));
  return Answer::value(std::move(now));
}

Result<Answer> clear_cli_result_entries(Call& call) {
  const auto taken = call.arg<std::vector<Json>>("mediaFiles");
  std::size_t left = 0;
  // Tells an absent file from a real failure. The callback has to fail in both cases to stop the
  // write, but an absent file is still answered as a success with `left` at 0.
  bool missing = false;
  auto r = cli::rewrite_cli_result(call.arg<std::string>("projectDir"),
                                   [&](const std::optional<std::string>& text) -> Result<Json> {
                                     missing = !text;
                                     if (missing) return fail("missing");  // nothing to clear; nothing is written
                                     auto doc = json::parse(*text);
                                     if (!doc || !doc->is_object()) return fail("解析 CLI 结果文件失败");
                                     // An absent mediaFiles, or one that is not an array, becomes
                                     // an empty array, so there is nothing to remove.
                                     Json& files = (*doc)["mediaFiles"];
                                     if (!files.is_array()) files = Json::array();
                                     for (const Json& entry : taken) {
                                       // Entries are matched by their whole value, and each taken
                                       // entry removes at most one. With A, A, B in the file and A
                                       // taken, A and B stay and `left` is 2. An entry changed
                                       // since the window read it no longer matches and stays too.
                                       auto hit = std::find(files.begin(), files.end(), entry);
                                       if (hit != files.end()) files.erase(hit);
                                     }
                                     (*doc)["updatedAt"] = projects::rfc3339_utc_now();
                                     left = files.size();
                                     return std::move(*doc);
                                   });
  if (!r && !missing) return fail(r.error());
  return Answer::value(Json{{"left", left}});
}

Result<Answer> load_project(Call& call) {
  auto text = projects::load_project(call.arg<std::string>("filePath"));
  if (!text) return fail(text.error());
  // The file's text goes back as one JSON string; it is not parsed here.
  return Answer::value(Json(*text));
}

Result<Answer> create_result_directory(Call&) {
  auto dir = projects::create_result_directory();
  if (!dir) return fail(dir.error());
  return Answer::value(Json(*dir));
}

Result<Answer> save_video_data_to_project(Call& call) {
  auto r = projects::save_video_data_to_project(call.arg<std::string>("projectName"), call.arg<std::string>("filePath"),
                                                call.arg<Json>("videoData"));
  if (!r) return fail(r.error());
  return Answer::null();
}

Result<Answer> save_cut_points(Call& call) {
  auto r = projects::save_cut_points(call.arg<std::string>("cutPoints"), call.arg<std::string>("filePath"));
  if (!r) return fail(r.error());
  return Answer::null();
}

// projectName is accepted by the two metadata queries and changes nothing.
Result<Answer> get_video_data(Call& call) {
  // There is no failure branch here, unlike in the audio and duration queries: the reader supplies
  // a fallback, and only the metadata part of its result is passed on.
  return Answer::value(projects::read_video_metadata_or_fallback(call.arg<std::string>("filePath")).metadata);
}

Result<Answer> get_audio_data(Call& call) {
  auto meta = media::read_audio_metadata(call.arg<std::string>("filePath"));
  if (!meta) return fail(meta.error());
  return Answer::value(*meta);
}

Result<Answer> get_video_duration(Call& call) {
  auto meta = media::read_video_metadata(call.arg<std::string>("filePath"));
  if (!meta) return fail(meta.error());
  return Answer::value(Json(meta->duration));
}

namespace {

using BatchImport = Result<Json> (*)(const std::string&, const std::vector<std::string>&,
                                     const projects::ImportProgressSink&);

// The two batch commands differ only in `run`, whose shared signature lets a plain function
// pointer select the work. One reply covers the whole batch.
Result<Answer> import_media(Call& call, BatchImport run) {
  const AppContext& app = call.app();
  auto reply = run(call.arg<std::string>("projectName"), call.arg<std::vector<std::string>>("filePaths"),
                   [&app](const projects::ImportMediaProgress& p) { send_progress(app, p); });
  if (!reply) return fail(reply.error());
  return Answer::value(*reply);
}

}  // namespace

Result<Answer> process_multiple_audio(Call& call) { return import_media(call, projects::process_multiple_audio); }

Result<Answer> process_multiple_videos(Call& call) { return import_media(call, projects::process_multiple_videos); }

namespace {

// An import step's place: the file's index and the total (0 counts as 1).
struct ImportPlace {
  std::uint64_t index, total;
};

ImportPlace import_place(const Call& call) {
  // A caller that sends neither number is reported as file 0 of 1.
  return {call.opt_arg<std::uint64_t>("currentFileIndex").value_or(0),
          call.opt_arg<std::uint64_t>("totalFiles").value_or(1)};
}

}  // namespace

Result<Answer> extract_audio_from_video_command(Call& call) {
  const AppContext& app = call.app();
  const ImportPlace at = import_place(call);
  // Kept as a named value because the progress callback reads the video name from it while the
  // extraction runs.
  const projects::AudioExtraction job{call.arg<std::string>("videoPath"), call.arg<std::string>("outputDir"),
                                      call.arg<std::string>("videoName")};
  auto path = projects::extract_audio_from_video(job, [&](std::string_view stage, float progress) {
    app.send_text(kEveryWindow, "import_media_progress",
                  json::dump(projects::extraction_progress_payload(at.index, at.total, job.video_name, stage, progress)));
  });
  if (!path) return fail(path.error());
  return Answer::value(Json(*path));
}

Result<Answer> generate_waveform_peaks_json(Call& call) {
  const AppContext& app = call.app();
  const ImportPlace at = import_place(call);
  const projects::PeaksRequest request{call.arg<std::string>("inputPath"), call.arg<std::string>("outputDir"),
                                       call.opt_arg<double>("duration")};
  // The caller's fileName wins, then the last name in the input path, then "audio" when the path
  // yields none. It labels the progress reports only and is not part of the request.
  const std::string name = call.opt_arg<std::string>("fileName")
                               .value_or(projects::last_file_name(request.input_path).value_or("audio"));
  auto reply = projects::generate_waveform_peaks(request, [&](std::string_view stage, float percent) {
    // The name parameter is taken by value, so each report gets its own copy and `name` stays
    // intact for the next.
    emit_import_media_progress(app, at.index, at.total, name, stage, percent);
  });
  if (!reply) return fail(reply.error());
  return Answer::value(*reply);
}

Result<Answer> timeline_to_media_command(Call& call) {
  // This call has no error to unwrap, so whatever it returns becomes the answer; the mp3 command
  // below can fail.
  return Answer::value(Json(projects::timeline_to_media(
      call.arg<std::string>("timelineDataJson"), call.arg<std::string>("projectDir"), call.arg<std::string>("timelineName"))));
}

Result<Answer> timeline_to_mp3_command(Call& call) {
  auto info = projects::timeline_to_mp3(call.arg<std::string>("timelineDataJson"), call.arg<std::string>("projectDir"),
                                        call.arg<std::string>("timelineName"));
  if (!info) return fail(info.error());
  return Answer::record(*info);
}

Result<Answer> create_new_video(Call& call) {
  // An absent outputName is handed on as absent; no default is chosen here.
  auto reply = projects::create_new_video(call.arg<std::string>("projectName"),
                                          call.arg<std::vector<std::string>>("videoPaths"),
                                          call.opt_arg<std::string>("outputName"));
  if (!reply) return fail(reply.error());
  return Answer::value(*reply);
}

Result<Answer> import_media_file(Call& call) {
  auto path = projects::import_media_file(call.arg<std::string>("filePath"), call.opt_arg<std::string>("projectName"));
  if (!path) return fail(path.error());
  return Answer::value(Json(*path));
}

}  // namespace quorle::app
