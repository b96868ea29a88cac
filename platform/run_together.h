#pragma once
// Calls that spend their time waiting on the network, run side by side.

#include <cstddef>
#include <future>
#include <type_traits>
#include <vector>

namespace quorle::platform {

// fn(i) for every i in [first, last), each on a thread of its own, all
// started before any is awaited; the results in index order once every call
// has returned, so none is left running when the caller goes on.
template <class Fn>
auto run_together(std::size_t first, std::size_t last, Fn fn) {
  using R = std::invoke_result_t<Fn&, std::size_t>;
  std::vector<std::future<R>> running;
  running.reserve(last > first ? last - first : 0);
  for (std::size_t i = first; i < last; ++i) running.push_back(std::async(std::launch::async, fn, i));
  std::vector<R> out;
  out.reserve(running.size());
  for (auto& f : running) out.push_back(f.get());
  return out;
}

}  // namespace quorle::platform
