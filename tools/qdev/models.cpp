// qdev models ...: the model store from a shell (the model folder, listing,
// lookups, downloads with their events, deletion, zip extraction).

#include <cstdio>
#include <string>

#include "models/deletion.h"
#include "models/download.h"
#include "models/folders.h"
#include "models/listing.h"
#include "models/lookup.h"
#include "models/names.h"
#include "models/zip_extract.h"
#include "tools/qdev/qdev.h"

namespace {

namespace m = quorle::models;
using quorle::json::Json;

// Passed as the callback to find_or_download_model and download_model_from_cdn, so their events
// reach standard output ahead of the final path or ERR line that report prints.
void print_event(const std::string& event, const Json& payload) {
  std::printf("EVENT %s %s\n", event.c_str(), quorle::json::dump(payload).c_str());
  // Piped output is block-buffered, so without this flush a reader would not see progress while a
  // download is still running.
  std::fflush(stdout);
}

// Turns a result into an exit code: show receives the value only on success, and a failure prints
// its error and gives 1. The ERR line goes to standard output, so a script must check the exit
// code before taking the output as a path.
template <class R, class F>
int report(const R& r, F&& show) {
  if (!r) {
    std::printf("ERR %s\n", r.error().c_str());
    return 1;
  }
  show(*r);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: qdev models dir | candidates | list | report | name FILE | path NAME | find NAME\n"
               "                   | download NAME URL | url NAME | delete NAME | set-dir FOLDER | unzip ZIP DIR\n");
  return 2;
}

int models_cmd(const qdev::Args& a) {
  if (a.empty()) return usage();
  const std::string& what = a[0];
  // Counts the operands after the verb: "download NAME URL" has three arguments, so need(2) holds.
  // A known verb with the wrong count matches no branch and ends at usage(), which gives 2 rather
  // than the 1 of a failed operation.
  auto need = [&](std::size_t n) { return a.size() == n + 1; };
  auto print_path = [](const std::filesystem::path& p) { std::printf("%s\n", p.c_str()); };
  if (what == "dir" && need(0)) return report(m::get_model_cache_dir(), print_path);
  if (what == "candidates" && need(0)) {
    for (const auto& p : m::get_model_dir_env_first()) print_path(p);
    std::printf("snapshots: %s\n", m::hub_cache_snapshots_dir().c_str());
    // A missing resource folder is a normal answer here: it prints "(none)" and the exit code
    // stays 0.
    auto res = m::resource_models_dir();
    std::printf("resources: %s\n", res ? res->c_str() : "(none)");
    return 0;
  }
  if (what == "list" && need(0))
    return report(m::get_downloaded_models(), [](const auto& names) {
      for (const auto& n : names) std::printf("%s\n", n.c_str());
    });
  if (what == "report" && need(0))
    return report(m::verify_model_cache(), [](const Json& j) {
      std::printf("%s\n", quorle::json::dump(j, quorle::json::Style::Indented).c_str());
    });
  if (what == "name" && need(1)) {
    auto n = m::model_name_from_file(a[1]);
    std::printf("%s\n", n ? n->c_str() : "(no model name)");
    return n ? 0 : 1;
  }
  if (what == "path" && need(1)) return report(m::find_model_path(a[1]), print_path);
  // Takes print_event because the lookup may turn into a download; EVENT lines can then precede
  // the path.
  if (what == "find" && need(1)) return report(m::find_or_download_model(print_event, a[1]), print_path);
  if (what == "url" && need(1)) {
    // The bare name is wrapped into a file name first, so "url base" asks for ggml-base.bin.
    std::printf("%s\n", m::model_download_url("ggml-" + a[1] + ".bin").c_str());
    return 0;
  }
  if (what == "download" && need(2)) return report(m::download_model_from_cdn(print_event, a[1], a[2]), print_path);
  if (what == "delete" && need(1))
    return report(m::delete_model_files(a[1]), [](const auto& removed) {
      for (const auto& n : removed) std::printf("removed %s\n", n.c_str());
    });
  if (what == "set-dir" && need(1)) return report(m::set_model_dir_path(a[1]), print_path);
  if (what == "unzip" && need(2)) {
    // Success prints nothing, so this branch bypasses report but keeps its ERR form and exit code.
    auto r = m::extract_coreml_zip_archive(a[1], a[2]);
    if (r) return 0;
    std::printf("ERR %s\n", r.error().c_str());
    return 1;
  }
  return usage();
}

qdev::Subcommand models_sub("models",
                            "dir | candidates | list | report | name FILE | path NAME | find NAME | download NAME URL "
                            "| url NAME | delete NAME | set-dir FOLDER | unzip ZIP DIR",
                            models_cmd);

}  // namespace
