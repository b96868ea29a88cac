// quorle-cli's create-project and delete-project: a project folder made the
// way quorle makes one and registered in app.json, or removed with every
// reference to it.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <system_error>

#include "cli/cli_result.h"
#include "cli/client_manage.h"
#include "platform/file_io.h"
#include "platform/os_error.h"
#include "projects/project_file.h"
#include "projects/project_folder.h"
#include "projects/project_root.h"
#include "records/utf8.h"

namespace quorle::cli {

namespace fs = std::filesystem;
using json::Json;

namespace {

bool exists_unfollowed(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string shown(const fs::path& p) { return utf8::lossy(p.string()); }

Json& object_member(Json& parent, const char* key) {
  Json& v = parent[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

std::string unix_millis_now() {
  using namespace std::chrono;
  return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

Result<void> write_document(const fs::path& folder, const char* file, const Json& doc) {
  if (auto r = projects::replace_document(folder / file, projects::format_project_json(doc)); !r)
    return fail(std::string("写入 ") + file + " 失败: " + r.error());
  return {};
}

bool is_regular_file_unfollowed(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether app.json lists a project of this name.
Result<bool> is_listed(const std::string& name) {
  auto app = client_read_app_json();
  if (!app) return fail(app.error());
  const Json* projects = json_at(*app, {"project_list", "projects"});
  if (!projects || !projects->is_array()) return false;
  return std::any_of(projects->begin(), projects->end(),
                     [&](const Json& p) { return json_text_at(p, {"name"}) == name; });
}

// The id in an existing project.json, so that cli_result.json written later agrees with it.
std::optional<std::string> project_id_in(const fs::path& folder) {
  auto text = platform::read_own_file(folder / "project.json");
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  return json_text_at(*doc, {"id"});
}

// Every step leaves a state the next run can finish: a folder holding only
// what a creation cut short leaves is completed, and so is a project folder
// the list does not know. A listed project, something that is no folder, or a
// folder of other things without a project record of ours (the models
// folder, the user's own, another program's project.json) counts as
// existing. A step that fails takes back what this run made.
Result<std::string> create_project(const std::string& cleaned) {
  if (is_unusable_project_name(cleaned)) return fail("项目名称无效");
  auto folder = client_project_dir(cleaned);
  if (!folder) return fail(folder.error());
  bool keep_project_json = false;
  if (projects::inspect_project_folder(*folder) == projects::FolderHolds::Project) {
    auto listed = is_listed(cleaned);
    if (!listed) return fail(listed.error());
    keep_project_json = !*listed;
  }
  auto made = projects::make_project_folder(*folder, keep_project_json);
  if (!made) return fail(made.error());
  std::vector<std::string> written;  // files this run made new
  const auto undone = [&](const std::string& why) -> Result<std::string> {
    projects::unmake_project_folder(*folder, *made, written);
    return fail(why);
  };
  const auto write_new = [&](const char* file, const Json& doc) -> Result<void> {
    const bool existed = exists_unfollowed(*folder / file);
    if (auto r = write_document(*folder, file, doc); !r) return r;
    if (!existed) written.emplace_back(file);
    return {};
  };

  const std::string stamp = projects::rfc3339_utc_now();
  std::string id = "project-" + unix_millis_now();
  if (keep_project_json) {
    if (auto kept = project_id_in(*folder)) id = *kept;
  } else {
    const Json project{
        {"id", id},           {"name", cleaned},    {"mediaFiles", Json::array()}, {"cutPoints", Json::array()},
        {"createdAt", stamp}, {"updatedAt", stamp}, {"lastModified", stamp}};
    if (auto r = write_new("project.json", project); !r) return undone(r.error());
  }
  if (!keep_project_json || !is_regular_file_unfollowed(*folder / "cli_result.json")) {
    const Json result{
        {"id", id}, {"name", cleaned}, {"mediaFiles", Json::array()}, {"createdAt", stamp}, {"updatedAt", stamp}};
    if (auto r = write_new("cli_result.json", result); !r) return undone(r.error());
  }

  // The current project and the list change in one locked rewrite.
  const std::string path = shown(*folder);
  auto r = client_update_app_json([&](Json& app) -> Result<void> {
    set_current_project(app, path);
    upsert_project_list_entry(app, cleaned, path, stamp);
    return {};
  });
  if (!r) return undone(r.error());
  return path;
}

struct Deleted {
  std::string path;
  projects::Removal removal;
};

// A folder whose project is gone already is not an error: what the list
// still says about it is dropped, so an interrupted delete can be finished.
// The folder goes under app.json's lock, and the list changes in the same
// hold: a list that cannot be written leaves the folder as it was, and a
// project that is gone from disk is gone from the list.
Result<Deleted> delete_project(const std::string& cleaned) {
  if (is_unusable_project_name(cleaned)) return fail("项目名称无效");
  auto folder = client_project_dir(cleaned);
  if (!folder) return fail(folder.error());
  Deleted out{shown(*folder), {}};
  out.removal.folder_gone = true;
  bool gone_from_disk = false;
  std::string failure;  // of a removal that failed part way
  auto r = client_update_app_json([&](Json& app) -> Result<void> {
    if (!exists_unfollowed(*folder)) {
      projects::sweep_removal_leftovers(*folder);
      const Json* projects = json_at(app, {"project_list", "projects"});
      const bool listed = projects && projects->is_array() &&
                          std::any_of(projects->begin(), projects->end(),
                                      [&](const Json& p) { return json_text_at(p, {"name"}) == cleaned; });
      if (!listed) return fail("项目目录不存在: " + out.path);
    } else {
      if (auto c = check_removable_project(*folder, folder->parent_path()); !c) return fail(c.error());
      auto removed = projects::remove_project_folder(*folder);
      if (!removed) {
        // Still a project on disk when its record is there: then it stays listed.
        if (projects::inspect_project_folder(*folder) == projects::FolderHolds::Project) return fail(removed.error());
        failure = removed.error();
      } else {
        out.removal = std::move(*removed);
      }
      gone_from_disk = true;
    }
    forget_project(app, cleaned, out.path);
    return {};
  });
  if (!r) {
    if (gone_from_disk) return fail("项目文件已删除，但更新 app.json 失败: " + r.error());
    return fail(r.error());
  }
  if (!failure.empty()) return fail("项目已从列表中移除，但目录未能删除干净: " + failure);
  if (!out.removal.left.empty())
    return fail("项目已删除，但目录未能删除 " + out.path + ": " + out.removal.left);
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + utf8::lossy(n);
  return out;
}

}  // namespace

bool is_unusable_project_name(std::string_view cleaned) {
  if (projects::is_reserved_folder_name(cleaned)) return true;
  for (char32_t c : utf8::decode(cleaned))
    if (c != U'.' && !utf8::is_white_space(c)) return false;
  return true;
}

void set_current_project(Json& app, const std::string& folder) {
  if (!app.is_object()) app = Json::object();
  object_member(app, "app_config")["currentProject"] = folder;
}

void upsert_project_list_entry(Json& app, const std::string& name, const std::string& folder,
                               const std::string& stamp) {
  if (!app.is_object()) app = Json::object();
  Json& list = app["project_list"];
  if (!list.is_object()) list = Json{{"projects", Json::array()}};
  Json& projects = list["projects"];
  if (!projects.is_array()) projects = Json::array();

  auto same =
      std::find_if(projects.begin(), projects.end(), [&](const Json& p) { return json_text_at(p, {"name"}) == name; });
  if (same != projects.end()) {
    (*same)["path"] = folder;
    (*same)["updatedAt"] = stamp;
    (*same)["lastOpenedAt"] = stamp;
  } else {
    projects.push_back(
        Json{{"name", name}, {"path", folder}, {"createdAt", stamp}, {"updatedAt", stamp}, {"lastOpenedAt", stamp}});
  }
  // Newest first; entries without a text time go last.
  auto updated = [](const Json& p) { return json_text_at(p, {"updatedAt"}).value_or(""); };
  std::stable_sort(projects.begin(), projects.end(),
                   [&](const Json& a, const Json& b) { return updated(a) > updated(b); });
  list["lastOpenedProject"] = name;
}

void forget_project(Json& app, const std::string& name, const std::string& folder) {
  Json* list = app.is_object() && app.contains("project_list") ? &app["project_list"] : nullptr;
  if (list && list->is_object() && list->contains("projects") && (*list)["projects"].is_array()) {
    Json& projects = (*list)["projects"];
    Json kept = Json::array();
    for (auto& p : projects)
      if (json_text_at(p, {"name"}) != name) kept.push_back(std::move(p));
    projects = std::move(kept);
    if (json_text_at(*list, {"lastOpenedProject"}) == name) (*list)["lastOpenedProject"] = nullptr;
  }
  const auto current = json_text_at(app, {"app_config", "currentProject"});
  if (!current) return;
  const auto current_name = path_file_name(*current);
  if (*current == folder || (current_name && utf8::is_valid(*current_name) && *current_name == name))
    app["app_config"]["currentProject"] = "";
}

Result<void> check_removable_project(const fs::path& folder, const fs::path& root) {
  const auto refuse = [&] { return fail("不是项目目录: " + shown(folder)); };
  const auto holds = projects::inspect_project_folder(folder);
  if (holds != projects::FolderHolds::Project && holds != projects::FolderHolds::Skeleton) return refuse();
  std::error_code ec1, ec2;
  const fs::path real = fs::canonical(folder, ec1);
  const fs::path real_root = fs::canonical(root, ec2);
  if (ec1 || ec2 || real.parent_path() != real_root) return refuse();
  return {};
}

int cmd_create_project(const CreateProjectArgs& args) {
  const std::string name(utf8::trim(args.name));
  if (name.empty()) return print_failure("❌ 项目名称不能为空");
  auto folder = create_project(sanitize_project_name(name));
  if (!folder) return print_failure("❌ 创建项目失败: " + folder.error());
  std::cout << "✅ 项目已创建: " << name << "\n📁 项目目录: " << *folder << "\n" << std::flush;
  return 0;
}

int cmd_delete_project(const DeleteProjectArgs& args) {
  const auto name = named_or_current_project(args.name);
  if (!name) return print_failure("❌ 请通过 `--name` 指定项目，或先在 GUI/CLI 中打开一个当前项目");
  auto deleted = delete_project(sanitize_project_name(*name));
  if (!deleted) return print_failure("❌ 删除项目失败: " + deleted.error());
  const projects::Removal& removal = deleted->removal;
  if (removal.folder_gone) {
    std::cout << "✅ 项目已删除: " << *name << "\n🗑️ 删除目录: " << deleted->path << "\n" << std::flush;
  } else {
    // The folder holds the user's own files: say what went and what stayed.
    std::cout << "✅ 项目已从列表中移除: " << *name << "\n🗑️ 已删除项目文件: " << joined(removal.removed)
              << "\n📁 目录保留: " << deleted->path << "\n📄 保留的文件: " << joined(removal.kept) << "\n"
              << std::flush;
  }
  return 0;
}

}  // namespace quorle::cli
