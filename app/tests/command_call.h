#pragma once
// One command through the dispatcher as the page sends it, waited for.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.h"

namespace quorle::app {

// "OK <reply json>" or "ERR <error text>".
inline std::string call_command(AppContext& app, const std::string& name, Json payload) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  Invoke req{name, std::move(payload), false, "main", nullptr};
  req.reply = [promise](Result<std::string> r) { promise->set_value(std::move(r)); };
  EXPECT_TRUE(dispatch_command(app, std::move(req)));
  auto r = future.get();
  return r.ok() ? "OK " + *r : "ERR " + r.error();
}

}  // namespace quorle::app
