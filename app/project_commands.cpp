#include "app/project_commands.h"

#include "app/model_commands.h"
#include "media/audio_info.h"
#include "media/mp4.h"
#include "projects/media_import.h"
#include "projects/project_io.h"

namespace quorle::app {

namespace {

void send_progress(const AppContext& app, const projects::ImportMediaProgress& p) {
  app.send_text(kEveryWindow, "import_media_progress", records::to_text(p));
}

}  // namespace

void emit_import_media_progress(const AppContext& app, std::uint64_t index, std::uint64_t total, std::string file_name,
                                std::string_view stage, float percent) {
  send_progress(app, projects::import_media_progress(index, total, std::move(file_name), stage, percent));
}

Result<Answer> save_project(Call& call) {
  auto r = projects::save_project(call.arg<std::string>("projectData"), call.arg<std::string>("filePath"));
  if (!r) return fail(r.error());
  return Answer::null();
}

Result<Answer> load_project(Call& call) {
  auto text = projects::load_project(call.arg<std::string>("filePath"));
  if (!text) return fail(text.error());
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

}  // namespace quorle::app
