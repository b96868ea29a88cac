/*
 * Thin command bodies over the models library: arguments come from the call, the library does the
 * work, and its error or its result becomes the answer. The two download commands also hand over a
 * sink for the library's events. Paths are answered in two ways: most replace bytes that are not
 * UTF-8, while download_model_if_needed refuses such a path.
 */
#include "app/model_commands.h"

#include "models/deletion.h"
#include "models/download.h"
#include "models/folders.h"
#include "models/listing.h"
#include "models/lookup.h"
#include "models/zip_extract.h"
#include "records/utf8.h"

namespace quorle::app {

namespace {

// Model events go to every window, not only the caller.
models::EventSink every_window(Call& call) {
  // Captures the application's address and not the call, so the sink does not depend on how long
  // the call object lives.
  AppContext* app = &call.app();
  return [app](const std::string& event, const Json& payload) { app->emit(kEveryWindow, event, payload); };
}

// The lossy conversion keeps the answer valid text; a path with invalid bytes then no longer names
// the same file.
Answer path_answer(const std::filesystem::path& p) { return Answer::value(utf8::lossy(p.string())); }

// Shared by both folder queries, so the two command names run the same lookup.
Result<Answer> model_folder() {
  auto dir = models::get_model_cache_dir();
  if (!dir) return fail(dir.error());
  return path_answer(*dir);
}

}  // namespace

Result<Answer> get_model_cache_dir_path(Call&) { return model_folder(); }
Result<Answer> get_model_dir_path(Call&) { return model_folder(); }

Result<Answer> set_model_dir_path(Call& call) {
  auto dir = models::set_model_dir_path(call.arg<std::string>("path"));
  if (!dir) return fail(dir.error());
  return path_answer(*dir);
}

Result<Answer> download_model_from_cdn(Call& call) {
  auto p = models::download_model_from_cdn(every_window(call), call.arg<std::string>("model"),
                                           call.arg<std::string>("url"));
  if (!p) return fail(p.error());
  return path_answer(*p);
}

Result<Answer> download_model_if_needed(Call& call) {
  auto p = models::find_or_download_model(every_window(call), call.arg<std::string>("model"));
  if (!p) return fail(p.error());
  // A path that is not UTF-8 cannot be answered as a JSON string.
  if (!utf8::is_valid(p->string())) return fail("invalid UTF-8 in model path: " + utf8::lossy(p->string()));
  return Answer::value(p->string());
}

Result<Answer> get_downloaded_models(Call&) {
  auto names = models::get_downloaded_models();
  if (!names) return fail(names.error());
  return Answer::value(*names);
}

Result<Answer> ensure_model_cache_preserved(Call&) {
  auto line = models::ensure_model_cache_preserved();
  if (!line) return fail(line.error());
  return Answer::value(*line);
}

Result<Answer> verify_model_cache_integrity(Call&) {
  auto report = models::verify_model_cache();
  if (!report) return fail(report.error());
  return Answer::value(*report);
}

// Success is answered with null, whatever the library call returned.
Result<Answer> delete_model(Call& call) {
  auto removed = models::delete_model_files(call.arg<std::string>("model"));
  if (!removed) return fail(removed.error());
  return Answer::null();
}

// Asynchronous bodies already run on the shared pool, which is the blocking pool here.
Result<Answer> extract_zip(Call& call) {
  auto r = models::extract_coreml_zip_archive(call.arg<std::string>("zipPath"), call.arg<std::string>("extractToDir"));
  if (!r) return fail(r.error());
  return Answer::null();
}

// The same work under a second command name, with the same `zipPath` and `extractToDir` arguments.
Result<Answer> extract_coreml_zip(Call& call) { return extract_zip(call); }

}  // namespace quorle::app
