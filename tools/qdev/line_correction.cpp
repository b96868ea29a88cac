// qdev line-correct ...: the line-group correction from a shell.
//   qdev line-correct --endpoint URL --model M [--prompt P] [--chunk-size N] [--first-index I] < lines.txt
//       cuts standard input into chunks of N lines (30 by default), corrects
//       each with one chat call and prints one "CHUNK {result}" line each.
//       The key comes from QDEV_LLM_KEY (never on the command line).
//   qdev line-correct serve PORT [--mode good|short|corrections|fail]
//       a stand-in chat endpoint on 127.0.0.1 at "/v1/chat/completions":
//       good: the lines back upper-cased; short: one line fewer; corrections:
//       the right lines but one correction list fewer; fail: status 500.

#include "ai/line_correction.h"

#include <httplib.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/qdev/qdev.h"

namespace {

using quorle::json::Json;

bool read_number(const std::string& s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The request's lines, from the user message after the JSON instruction.
std::vector<std::string> request_lines(const std::string& body) {
  auto req = quorle::json::parse(body);
  if (!req || !req->is_object()) return {};
  for (const auto& m : (*req)["messages"]) {
    if (m.value("role", "") != "user") continue;
    std::string text = m["content"][0].value("text", "");
    auto brace = text.find('{');
    if (brace == std::string::npos) return {};
    auto obj = quorle::json::parse(std::string_view(text).substr(brace));
    if (!obj || !obj->is_object() || !(*obj)["lines"].is_array()) return {};
    std::vector<std::string> lines;
    for (const auto& l : (*obj)["lines"])
      if (l.is_string()) lines.push_back(l.get<std::string>());
    return lines;
  }
  return {};
}

int serve(const qdev::Args& a) {
  std::uint64_t port = 0;
  std::string mode = "good";
  if (a.size() < 2 || !read_number(a[1], port) || port > 65535) {
    std::fprintf(stderr, "usage: qdev line-correct serve PORT [--mode good|short|corrections|fail]\n");
    return 2;
  }
  if (a.size() == 4 && a[2] == "--mode") mode = a[3];
  httplib::Server server;
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (mode == "fail") {
      res.status = 500;
      res.set_content("stand-in failure", "text/plain");
      return;
    }
    auto lines = request_lines(req.body);
    Json corrections = Json::array();
    for (auto& l : lines) {
      for (char& c : l)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      corrections.push_back(Json::array());
    }
    if (mode == "short" && !lines.empty()) lines.pop_back();
    if (mode == "corrections" && !corrections.empty()) corrections.erase(corrections.size() - 1);
    Json content{{"lines", lines}, {"count", lines.size()}, {"corrections", corrections}};
    Json reply{{"choices", Json::array({{{"message", {{"content", quorle::json::dump(content)}}}}})},
               {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}};
    res.set_content(quorle::json::dump(reply), "application/json");
  });
  std::printf("serving on http://127.0.0.1:%llu/v1/chat/completions (mode %s)\n",
              static_cast<unsigned long long>(port), mode.c_str());
  std::fflush(stdout);
  return server.listen("127.0.0.1", static_cast<int>(port)) ? 0 : 1;
}

int run(const qdev::Args& a) {
  if (!a.empty() && a[0] == "serve") return serve(a);
  std::string endpoint, model;
  std::optional<std::string> prompt;
  std::uint64_t chunk_size = 30, first_index = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool has_value = i + 1 < a.size();
    if (a[i] == "--endpoint" && has_value)
      endpoint = a[++i];
    else if (a[i] == "--model" && has_value)
      model = a[++i];
    else if (a[i] == "--prompt" && has_value)
      prompt = a[++i];
    else if (a[i] == "--chunk-size" && has_value && read_number(a[i + 1], chunk_size) && chunk_size > 0)
      ++i;
    else if (a[i] == "--first-index" && has_value && read_number(a[i + 1], first_index))
      ++i;
    else if (a[i] == "--key") {
      std::fprintf(stderr, "the key is read from QDEV_LLM_KEY, never from the command line\n");
      return 2;
    } else {
      std::fprintf(stderr,
                   "usage: qdev line-correct --endpoint URL --model M [--prompt P] [--chunk-size N] "
                   "[--first-index I] < lines.txt  (key in QDEV_LLM_KEY)\n"
                   "       qdev line-correct serve PORT [--mode good|short|corrections|fail]\n");
      return 2;
    }
  }
  if (endpoint.empty() || model.empty()) {
    std::fprintf(stderr, "--endpoint and --model are required\n");
    return 2;
  }
  const char* key = std::getenv("QDEV_LLM_KEY");
  const auto chunks = quorle::ai::chunk_lines(qdev::read_stdin(), chunk_size);
  int failures = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto r = quorle::ai::correct_line_chunk(chunks[i], endpoint, key ? key : "", model, prompt, first_index + i);
    if (r.error) ++failures;
    std::printf("CHUNK %s\n", quorle::records::to_text(r).c_str());
  }
  return failures ? 1 : 0;
}

qdev::Subcommand line_correct_cmd("line-correct", "line-correct --endpoint URL --model M < lines.txt  line-group correction",
                                  run);

}  // namespace
