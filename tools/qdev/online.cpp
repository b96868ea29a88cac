// qdev online ...: the online transcription from a shell, against a stand-in.
//   qdev online serve [--delay MS]
//       the fake service and object storage on 127.0.0.1 (the tests' own);
//       prints the API_URL to use, serves until killed. Transcriptions take MS.
//   qdev online cli AUDIO [--lang L] [--duration S] [--max N]
//       the command-line flow: progress lines, then the result file as JSON,
//       or a "quorle_error=" line on standard error and exit code 1. The
//       service token comes from QDEV_ONLINE_TOKEN (never on the command line).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "online/online_transcript.h"
#include "records/record.h"
#include "testing/online_service.h"
#include "tools/qdev/qdev.h"
#include "transcription/local_flow.h"

namespace {

std::string option(const qdev::Args& a, const std::string& name, const std::string& fallback) {
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == name) return a[i + 1];
  return fallback;
}

int serve(const qdev::Args& a) {
  quorle::testing::FakeOnlineService service;
  service.set_transcription_delay(std::chrono::milliseconds(std::atoi(option(a, "--delay", "0").c_str())));
  std::printf("API_URL=%s\n", service.url().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int cli(const qdev::Args& a) {
  if (a.empty()) {
    std::fprintf(stderr, "usage: qdev online cli AUDIO [--lang L] [--duration S] [--max N]\n");
    return 2;
  }
  const char* token = std::getenv("QDEV_ONLINE_TOKEN");
  auto r = quorle::transcription::prefix_cli_error(quorle::online::online_transcribe_flow(
      a[0], option(a, "--lang", "zh"), token ? token : "", std::strtod(option(a, "--duration", "0").c_str(), nullptr),
      static_cast<std::uint32_t>(std::strtoul(option(a, "--max", "25").c_str(), nullptr, 10))));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", quorle::records::to_text(*r).c_str());
  return 0;
}

int online(const qdev::Args& a) {
  qdev::Args rest(a.begin() + (a.empty() ? 0 : 1), a.end());
  if (!a.empty() && a[0] == "serve") return serve(rest);
  if (!a.empty() && a[0] == "cli") return cli(rest);
  std::fprintf(stderr, "usage: qdev online serve [--delay MS] | cli AUDIO [--lang L] [--duration S] [--max N]\n");
  return 2;
}

qdev::Subcommand online_cmd("online", "serve [--delay MS] | cli AUDIO [--lang L] [--duration S] [--max N]", online);

}  // namespace
