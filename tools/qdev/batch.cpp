// qdev batch ...: the batch queues' pieces from a shell.
//   qdev batch basename NAME...     the result file base name of each display name
//   qdev batch outputs SRT JSON LANG < segments.json
//                                   writes the SRT and JSON result files
//   qdev batch sync PROJECT LANG FILE SRT < segments.json
//                                   copies a result into the project's project.json
//                                   (FILE: {"id","path","name"})
//   qdev batch settings             the chat connection the batch AI steps would use
//   qdev batch hot-words LANG       the hot words a batch would use for LANG

#include <cstdio>
#include <string>

#include "ai/hot_words_config.h"
#include "batch/project_sync.h"
#include "batch/result_files.h"
#include "batch/settings.h"
#include "projects/project_file.h"
#include "records/hot_word.h"
#include "records/segment.h"
#include "tools/qdev/qdev.h"

namespace {

using quorle::json::Json;
namespace batch = quorle::batch;
namespace records = quorle::records;

int usage() {
  std::fprintf(stderr,
               "usage: qdev batch basename NAME... | outputs SRT JSON LANG < segments.json |\n"
               "       sync PROJECT LANG FILE SRT < segments.json | settings | hot-words LANG\n");
  return 2;
}

int done(const quorle::Result<void>& r) {
  if (!r) {
    std::printf("ERR %s\n", r.error().c_str());
    return 1;
  }
  std::printf("OK\n");
  return 0;
}

quorle::Result<std::vector<quorle::Segment>> stdin_segments() {
  return records::from_text<std::vector<quorle::Segment>>(qdev::read_stdin());
}

int sync(const qdev::Args& a) {
  auto file = records::from_text<quorle::BatchTranscriptionFileInput>(a[3]);
  if (!file) return done(quorle::fail(file.error()));
  auto segments = stdin_segments();
  if (!segments) return done(quorle::fail(segments.error()));
  quorle::BatchTranscriptionConfig config;
  config.project_name = a[1];
  config.language = a[2];
  return done(batch::sync_batch_result_to_project(config, *file, *segments, a[4], quorle::projects::rfc3339_utc_now()));
}

int settings() {
  auto s = batch::load_batch_ai_settings();
  if (!s) return done(quorle::fail(s.error()));
  // Which credential, never its value.
  const char* credential = s->api_key.empty()               ? "none"
                           : s->api_key == s->service_token ? "service token"
                                                            : "own key";
  std::printf("endpoint: %s\nmodel: %s\ncredential: %s\nown endpoint: %s\n", s->endpoint.c_str(), s->model.c_str(),
              credential, s->uses_own_endpoint ? "true" : "false");
  return 0;
}

int run(const qdev::Args& a) {
  if (a.empty()) return usage();
  const std::string& what = a[0];
  if (what == "basename") {
    for (std::size_t i = 1; i < a.size(); ++i)
      std::printf("%s -> %s\n", quorle::json::dump(Json(a[i])).c_str(), batch::batch_file_basename(a[i]).c_str());
    return 0;
  }
  if (what == "outputs" && a.size() == 4) {
    auto segments = stdin_segments();
    if (!segments) return done(quorle::fail(segments.error()));
    return done(batch::write_batch_transcription_outputs(*segments, a[1], a[2], a[3],
                                                         quorle::projects::rfc3339_utc_now()));
  }
  if (what == "sync" && a.size() == 5) return sync(a);
  if (what == "settings" && a.size() == 1) return settings();
  if (what == "hot-words" && a.size() == 2) {
    std::fflush(stdout);
    auto list = quorle::ai::load_batch_hot_words(a[1]);
    std::printf("%s\n", records::to_text(list).c_str());
    return 0;
  }
  return usage();
}

}  // namespace

qdev::Subcommand batch_cmd("batch", "basename NAME... | outputs SRT JSON LANG | sync PROJECT LANG FILE SRT | settings | hot-words LANG",
                           run);
