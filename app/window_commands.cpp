#include "app/window_commands.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/desktop.h"
#include "platform/process.h"

namespace quorle::app {

namespace desktop = platform::desktop;

uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return uint32_t(v);
}

Result<Answer> adapt_window_to_screen(Call& call) {
  double p = call.opt_arg<double>("percentage").value_or(0.9);
  std::string label = call.window();

  auto screen = std::make_shared<std::optional<desktop::ScreenSize>>();
  if (!desktop::run_on_main([screen] { *screen = desktop::primary_monitor_size(); }) || !*screen)
    return fail("Could not adapt window to screen");
  uint32_t w = saturate_u32(double((*screen)->width) * p);
  uint32_t h = saturate_u32(double((*screen)->height) * p);

  auto resized = std::make_shared<Result<void>>(fail("窗口系统没有响应"));
  desktop::run_on_main([resized, label, w, h] { *resized = desktop::resize_window(label, w, h); });
  if (!*resized) return fail("Failed to set window size: " + resized->error());

  auto centred = std::make_shared<bool>(false);
  desktop::run_on_main([centred, label] { *centred = desktop::center_window(label); });
  if (!*centred) return fail("Failed to center window: window not found: " + label);
  return Answer::null();
}

namespace {

// The page's answers to the requests to save its pending edits.
struct PendingSaves {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t asked = 0, answered = 0;
};
PendingSaves& pending_saves() {
  static PendingSaves p;
  return p;
}

}  // namespace

bool save_page_edits(std::chrono::milliseconds bound) {
  auto shown = std::make_shared<bool>(false);
  if (!desktop::run_on_main([shown] { *shown = desktop::has_window("main"); }, bound) || !*shown) return true;
  PendingSaves& p = pending_saves();
  std::unique_lock lock(p.mu);
  const uint64_t request = ++p.asked;
  desktop::emit("main", "save-pending-edits", Json{{"request", request}});
  return p.cv.wait_for(lock, bound, [&] { return p.answered >= request; });
}

void exit_after_page_saves(int code) {
  if (!save_page_edits(kPageSaveBound)) std::puts("[退出] ⚠️ 页面未在 10 秒内答复保存，直接退出");
  desktop::exit_process(code);
}

Result<Answer> pending_edits_saved(Call& call) {
  PendingSaves& p = pending_saves();
  {
    std::lock_guard lock(p.mu);
    p.answered = std::max<uint64_t>(p.answered, call.arg<uint64_t>("request"));
  }
  p.cv.notify_all();
  return Answer::null();
}

Result<void> restart_process() {
  auto exe = platform::current_executable();
  if (!exe) return fail(exe.error());
  // The new instance reads the project as this one leaves it.
  if (!save_page_edits(kPageSaveBound)) std::puts("[重启] ⚠️ 页面未在 10 秒内答复保存，照常重启");
  if (auto r = platform::spawn_detached(*exe, {}); !r) return r;
  desktop::exit_process(0);
}

Result<Answer> restart_app(Call&) {
  auto r = restart_process();
  return fail(r.error());
}

Result<Answer> exit_app(Call&) {
  std::puts("Exiting application via command...");
  exit_after_page_saves(0);
}

}  // namespace quorle::app
