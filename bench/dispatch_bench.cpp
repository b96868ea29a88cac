// Command lookup by name over every command name (and misses), next to a
// std::map<std::string, ...> lookup that copies the name, as a baseline; and
// one synchronous call through the whole dispatcher.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/commands.h"
#include "bench/bench.h"

int main() {
  using namespace quorle::app;
  std::vector<std::string> names;
  for (const auto& c : command_table()) {
    names.emplace_back(c.name);
    names.push_back(std::string(c.name) + "_");  // a miss of nearly the same name
  }
  std::map<std::string, const Command*> by_name;
  for (const auto& c : command_table()) by_name[std::string(c.name)] = &c;

  constexpr int kRounds = 2000;
  std::size_t sink = 0;
  double base = bench::median_seconds(7, [&] {
    for (int r = 0; r < kRounds; ++r)
      for (const auto& n : names) sink += by_name.count(std::string(n.data(), n.size()));
  });
  double lookup = bench::median_seconds(7, [&] {
    for (int r = 0; r < kRounds; ++r)
      for (const auto& n : names) sink += find_command(n) != nullptr;
  });
  bench::report("map lookup with a copied name (baseline)", base, base);
  bench::report("find_command", lookup, base);

  AppContext app;
  manage_command_state(app.state);
  double calls = bench::median_seconds(7, [&] {
    for (int r = 0; r < 10000; ++r) {
      Invoke req{"convert_han", quorle::json::Json::object(), false, "main", nullptr};
      req.reply = [&](quorle::Result<std::string> a) { sink += a.ok(); };
      dispatch_command(app, std::move(req));
    }
  });
  bench::report("10000 sync calls refused at their first argument", calls, base);
  std::printf("(%zu)\n", sink);
  return 0;
}
