// qdev media-route FILE... [--for SECONDS]: serves the files on a loopback
//   media route as the window's page would reach them, prints one URL per file
//   (with this run's secret) and serves for SECONDS (default 60). Try
//   `curl -r 100-199 URL`, or a path not given for the 404.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/media_route.h"
#include "tools/qdev/qdev.h"

namespace {

int media_route(const qdev::Args& args) {
  std::vector<std::string> files;
  double seconds = 60;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--for" && i + 1 < args.size())
      seconds = std::strtod(args[++i].c_str(), nullptr);
    else
      files.push_back(std::filesystem::absolute(args[i]).lexically_normal().string());
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: qdev media-route FILE... [--for SECONDS]\n");
    return 2;
  }
  auto route = quorle::platform::MediaRoute::start();
  if (!route) {
    std::fprintf(stderr, "%s\n", route.error().c_str());
    return 1;
  }
  for (const auto& f : files) {
    (*route)->admit(f);
    std::printf("%s\n", (*route)->url_for(f).c_str());
  }
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return 0;
}

qdev::Subcommand media_route_cmd("media-route", "qdev media-route FILE... [--for SECONDS]", media_route);

}  // namespace
