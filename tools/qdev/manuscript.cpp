// qdev manuscript ...: the pieces of manuscript matching from a shell.
//   qdev manuscript sentences TEXT       each sentence as {"text","units","raw_units"}
//   qdev manuscript units TEXT           the match units of TEXT (spaces and "-" kept)
//   qdev manuscript numerals [--word] TEXT...
//                                        each TEXT with its Chinese numerals as digits
//                                        (--word: the rule for one transcript word)
//   qdev manuscript similarity A B       the similarity of two units, in both orders
//   qdev manuscript serve [--status N --body TEXT]
//       a stand-in for the service's manuscript matching on 127.0.0.1; prints the
//       API_URL to use and serves until killed. By default it answers success
//       with the segments it was sent; with --status/--body it answers that.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "alignment/similarity.h"
#include "alignment/units.h"
#include "records/json.h"
#include "testing/script_server.h"
#include "text/utf8.h"
#include "tools/qdev/qdev.h"

namespace {

namespace al = quorle::alignment;
using quorle::json::Json;

int usage() {
  std::fprintf(stderr,
               "usage: qdev manuscript sentences TEXT | units TEXT | numerals [--word] TEXT... | similarity A B\n"
               "       qdev manuscript serve [--status N --body TEXT]\n");
  return 2;
}

Json units_json(const al::Units& units) { return Json(units); }

int sentences(const std::string& text) {
  for (const auto& s : al::split_manuscript_sentences(text)) {
    Json j{{"raw_units", units_json(s.raw_units)}, {"text", s.text}, {"units", units_json(s.units)}};
    std::printf("%s\n", quorle::json::dump(j).c_str());
  }
  return 0;
}

int numerals(const qdev::Args& a) {
  const bool word = !a.empty() && a[0] == "--word";
  for (std::size_t i = word ? 1 : 0; i < a.size(); ++i) {
    const std::string out = word ? al::normalize_numerals_for_matching(a[i]) : al::convert_chinese_numerals(a[i]);
    std::printf("%s -> %s\n", a[i].c_str(), out.c_str());
  }
  return 0;
}

int similarity(const std::string& a, const std::string& b) {
  std::printf("%s / %s: %s\n", a.c_str(), b.c_str(), quorle::json::format_f64(al::text_similarity(a, b)).c_str());
  std::printf("%s / %s: %s\n", b.c_str(), a.c_str(), quorle::json::format_f64(al::text_similarity(b, a)).c_str());
  return 0;
}

int serve(const qdev::Args& a) {
  std::optional<int> status;
  std::string body;
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i] == "--status")
      status = std::atoi(a[i + 1].c_str());
    else if (a[i] == "--body")
      body = a[i + 1];
    else
      return usage();
  }
  quorle::testing::ScriptServer server;
  server.respond("POST", "/api/draft/v1", [&](const quorle::testing::LoggedRequest& req) {
    quorle::testing::ScriptedReply reply;
    if (status) {
      reply.status = *status;
      reply.body = body;
    } else {
      auto v = quorle::json::parse(req.body);
      Json segments = v && v->is_object() && v->contains("segments") ? (*v)["segments"] : Json::array();
      reply.body = quorle::json::dump(Json{{"result", {{"segments", segments}}}, {"success", true}});
    }
    auto v = quorle::json::parse(req.body);
    const std::size_t chars = v && v->is_object() && (*v)["manuscript"].is_string()
                                  ? quorle::text::count_code_points((*v)["manuscript"].get<std::string>())
                                  : 0;
    // The token is never printed; only whether one came.
    std::printf("[serve] POST /api/draft/v1 -> %d (bearer %s, manuscript %zu characters)\n", reply.status,
                req.header("Authorization").size() > 7 ? "given" : "missing", chars);
    std::fflush(stdout);
    return reply;
  });
  std::printf("API_URL=%s\n", server.url().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int run(const qdev::Args& a) {
  if (a.empty()) return usage();
  const qdev::Args rest(a.begin() + 1, a.end());
  if (a[0] == "sentences" && rest.size() == 1) return sentences(rest[0]);
  if (a[0] == "units" && rest.size() == 1) {
    std::printf("%s\n", quorle::json::dump(units_json(al::split_match_units(al::keep_match_chars_and_spaces(rest[0])))).c_str());
    return 0;
  }
  if (a[0] == "numerals" && !rest.empty()) return numerals(rest);
  if (a[0] == "similarity" && rest.size() == 2) return similarity(rest[0], rest[1]);
  if (a[0] == "serve") return serve(rest);
  return usage();
}

qdev::Subcommand manuscript_cmd("manuscript", "sentences TEXT | units TEXT | numerals [--word] TEXT... | similarity A B | serve [--status N --body TEXT]",
                                run);

}  // namespace
