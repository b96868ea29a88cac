// qdev chapters ...: the pieces of chapter generation from a shell.
//   qdev chapters time SECONDS...         the clock form of each time
//   qdev chapters chunks [LIMIT] < FILE   the chunks of a ChapterSegment list (default limit 3200),
//                                         each as the user message it becomes
//   qdev chapters prompt TEXT             the system message around a user prompt
//   qdev chapters serve PORT              a stand-in proxy, chat endpoint and service on 127.0.0.1:
//       every chat request gets one chapter at its first line, and each request
//       line shows whether a bearer key and a service token came with it (never
//       their values). Point API_URL and QUORLE_TEST_LLM_PROXY (test builds) at it,
//       then `qdev invoke generate_chapters '{...}'`.

#include "ai/chapters.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "records/json.h"
#include "tools/qdev/qdev.h"

namespace {

namespace ai = quorle::ai;
using quorle::json::Json;

int usage() {
  std::fprintf(stderr, "usage: qdev chapters time SECONDS...|chunks [LIMIT] < FILE|prompt TEXT|serve PORT\n");
  return 2;
}

// The chat stand-in's reply: one chapter at the first line's start, named
// after that line.
Json chapter_reply(const std::string& user) {
  const auto open = user.find('[');
  const auto close = user.find("] ", open);
  double start = 0;
  std::string title = "chapter";
  if (open != std::string::npos && close != std::string::npos) {
    int h = 0, m = 0, s = 0;
    if (std::sscanf(user.c_str() + open, "[%d:%d:%d", &h, &m, &s) == 3) start = h * 3600.0 + m * 60.0 + s;
    auto end = user.find('\n', close);
    title = user.substr(close + 2, end == std::string::npos ? std::string::npos : end - close - 2);
  }
  const std::string content = quorle::json::dump(
      Json{{"chapters", {{{"start", start}, {"title", title}, {"content", "summary of " + title}}}}});
  return Json{{"choices", Json::array({{{"message", {{"content", content}}}}})},
              {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}}}};
}

int serve(int port) {
  httplib::Server s;
  std::mutex out;
  s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    Json reply;
    res.status = 200;
    if (req.path.ends_with("/chat/completions") || req.path.ends_with("/quorle-llm/v1")) {
      std::string user;
      if (auto body = quorle::json::parse(req.body); body && body->contains("messages"))
        for (const auto& m : (*body)["messages"])
          if (m.value("role", "") == "user") user = m["content"][0].value("text", "");
      reply = chapter_reply(user);
    } else if (req.path == "/api/task/start_v2") {
      reply = {{"success", true}, {"result", {{"id", 42}}}};
    } else if (req.path == "/api/task/end") {
      reply = {{"success", true}};
    } else {
      res.status = 404;
      reply = {{"error", "not found"}};
    }
    res.set_content(quorle::json::dump(reply), "application/json");
    std::lock_guard lock(out);
    std::printf("[serve] %s %s -> %d bearer=%s x-api-token=%s\n", req.method.c_str(), req.path.c_str(), res.status,
                req.has_header("Authorization") ? "yes" : "no", req.has_header("x-api-token") ? "yes" : "no");
    std::fflush(stdout);
  });
  std::printf("serving on http://127.0.0.1:%d (Ctrl-C to stop)\n", port);
  std::fflush(stdout);
  return s.listen("127.0.0.1", port) ? 0 : 1;
}

int run(const qdev::Args& a) {
  if (a.empty()) return usage();
  if (a[0] == "time" && a.size() > 1) {
    for (std::size_t i = 1; i < a.size(); ++i)
      std::printf("%s\n", ai::format_chapter_time(std::strtod(a[i].c_str(), nullptr)).c_str());
    return 0;
  }
  if (a[0] == "chunks") {
    const std::uint64_t limit = a.size() > 1 ? std::strtoull(a[1].c_str(), nullptr, 10) : ai::kChapterChunkLimit;
    auto segments = quorle::records::from_text<std::vector<quorle::ChapterSegment>>(qdev::read_stdin());
    if (!segments) {
      std::printf("ERR %s\n", segments.error().c_str());
      return 1;
    }
    auto chunks = ai::chunk_chapter_segments(*segments, limit);
    for (std::size_t i = 0; i < chunks.size(); ++i)
      std::printf("== chunk %zu (%zu lines)\n%s\n", i, chunks[i].size(), ai::format_chapter_input(chunks[i]).c_str());
    return 0;
  }
  if (a[0] == "prompt" && a.size() == 2) {
    std::fputs(ai::build_chapter_system_prompt(a[1]).c_str(), stdout);
    return 0;
  }
  if (a[0] == "serve" && a.size() == 2) return serve(std::atoi(a[1].c_str()));
  return usage();
}

}  // namespace

qdev::Subcommand chapters_cmd("chapters", "time SECONDS...|chunks [LIMIT] < FILE|prompt TEXT|serve PORT", run);
