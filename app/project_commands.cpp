#include "app/project_commands.h"

#include "projects/project_io.h"

namespace quorle::app {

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

}  // namespace quorle::app
