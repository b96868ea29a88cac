// Chat calls as the AI steps make them: 1,000 calls, ten at a time (the group
// size of the AI steps), against a local endpoint that answers after 50 ms;
// and the client's own cost per call (a new client and connection each time)
// against an endpoint that answers at once.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "llm/llm.h"
#include "testing/script_server.h"

using namespace std::chrono_literals;

namespace {

const std::string kReply =
    R"({"choices":[{"message":{"content":"{\"lines\":[\"a\",\"b\"]}"}}],"usage":{"prompt_tokens":120,"completion_tokens":30,"total_tokens":150}})";
const std::string kText(2000, 'x');  // about one subtitle group of user text

double run(const std::string& endpoint, int calls, int concurrency) {
  std::atomic<int> next{0}, failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w)
    workers.emplace_back([&] {
      while (next.fetch_add(1) < calls) {
        auto r =
            quorle::llm::call_llm_api(endpoint, "k", "m", "system prompt", kText, "json", std::nullopt, std::nullopt);
        if (!r) failed.fetch_add(1);
      }
    });
  for (auto& t : workers) t.join();
  if (failed) std::printf("  %d calls failed\n", failed.load());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  quorle::testing::ScriptServer server(64);
  server.script("POST", "/slow/chat/completions", {{200, kReply, "application/json", 50ms}});
  server.script("POST", "/fast/chat/completions", {{200, kReply}});

  const int calls = 1000, concurrency = 10;
  run(server.url("/fast/chat/completions"), 20, 1);  // warm-up
  double slow = run(server.url("/slow/chat/completions"), calls, concurrency);
  const double ideal = calls * 0.050 / concurrency;  // the server's latency alone
  std::printf("%d chat calls, %d at a time, 50 ms server latency: %.1f requests/s (ideal %.1f)\n", calls, concurrency,
              calls / slow, calls / ideal);
  bench::report("1,000 calls at 10 (vs latency alone)", slow, ideal);
  std::printf("most requests in flight at the server: %d\n", server.max_in_flight());

  const int sequential = 500;
  double fast = run(server.url("/fast/chat/completions"), sequential, 1);
  std::printf("per-call client cost (new client, connect, request, reply, parse; loopback): %.3f ms\n",
              fast / sequential * 1e3);
  std::printf("per-call overhead over the 50 ms latency at concurrency %d: %.3f ms\n", concurrency,
              (slow / calls * concurrency - 0.050) * 1e3);
  double single = run(server.url("/slow/chat/completions"), 100, 1);
  std::printf("per-call overhead over the 50 ms latency, one at a time: %.3f ms\n", (single / 100 - 0.050) * 1e3);
  double body = bench::median_seconds(5, [] {
    for (int i = 0; i < 1000; ++i) {
      auto s =
          quorle::records::to_text(quorle::llm::chat_completion_request("m", "system prompt", kText, "json", true));
      if (s.empty()) std::abort();
    }
  });
  std::printf("request body build: %.3f us per call\n", body / 1000 * 1e6);
  return 0;
}
