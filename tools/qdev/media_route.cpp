// qdev media-route [FILE...] [--project] [--for SECONDS]: serves the files on a
//   loopback media route as the window's page would reach them, prints one URL
//   per file (with this run's secret) and serves for SECONDS (default 60). Try
//   `curl -r 100-199 URL`, or a path not given for the 404. With --project the
//   route also serves the open project's media as the window does (listed in
//   project.json, and inside the project folder or the page's file scope);
//   without files it prints the route's base.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/context.h"
#include "app/open_project_media.h"
#include "tools/qdev/qdev.h"

namespace {

int media_route(const qdev::Args& args) {
  std::vector<std::string> files;
  double seconds = 60;
  bool project = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--project")
      project = true;
    else if (args[i] == "--for" && i + 1 < args.size())
      seconds = std::strtod(args[++i].c_str(), nullptr);
    else
      files.push_back(std::filesystem::absolute(args[i]).lexically_normal().string());
  }
  if (files.empty() && !project) {
    std::fprintf(stderr, "usage: qdev media-route [FILE...] [--project] [--for SECONDS]\n");
    return 2;
  }
  quorle::platform::MediaRoute::Lookup lookup;
  if (project) lookup = quorle::app::open_project_lookup(quorle::app::generate_app_context().acl, "main");
  auto route = quorle::platform::MediaRoute::start(lookup);
  if (!route) {
    std::fprintf(stderr, "%s\n", route.error().c_str());
    return 1;
  }
  for (const auto& f : files) {
    (*route)->admit(f);
    std::printf("%s\n", (*route)->url_for(f).c_str());
  }
  if (files.empty()) std::printf("%s\n", (*route)->base().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return 0;
}

qdev::Subcommand media_route_cmd("media-route", "qdev media-route [FILE...] [--project] [--for SECONDS]", media_route);

}  // namespace
