#include "app/window_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "app/page_plugins.h"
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

// The page's answers to the requests to save its pending edits, by request.
struct PageReply {
  std::string failure;   // empty: saved
  bool decided = false;  // saved, or the user has chosen
  bool quit = true;
};
struct PendingSaves {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t asked = 0;
  bool leaving = false;        // a way out waits for the page or the user
  std::set<uint64_t> awaited;  // the requests a way out still waits on
  std::map<uint64_t, PageReply> replies;
};
PendingSaves& pending_saves() {
  static PendingSaves p;
  return p;
}

void say(const char* tag, const std::string& text) {
  std::printf("[%s] %s\n", tag, text.c_str());
  std::fflush(stdout);
}

}  // namespace

Result<void> save_page_edits(const char* tag, std::chrono::milliseconds bound) {
  auto shown = std::make_shared<bool>(false);
  if (!desktop::run_on_main([shown] { *shown = desktop::has_window("main"); }, bound) || !*shown) return {};
  PendingSaves& p = pending_saves();
  std::unique_lock lock(p.mu);
  // A second way out while one waits (the window closed again while the page
  // asks) joins it: the page cannot take a second request while its question
  // is open, and the first one's outcome ends the program or keeps it.
  if (p.leaving) {
    say(tag, "已在等待页面保存或用户的选择，这次并入其中");
    return fail("已在等待页面保存");
  }
  p.leaving = true;
  struct Left {
    PendingSaves& p;
    uint64_t request;
    ~Left() {  // runs with the lock held
      p.leaving = false;
      p.awaited.erase(request);
      p.replies.erase(request);
    }
  } left{p, ++p.asked};
  const uint64_t request = left.request;
  p.awaited.insert(request);
  desktop::emit("main", "save-pending-edits", Json{{"request", request}});
  if (!p.cv.wait_for(lock, bound, [&] { return p.replies.contains(request); })) {
    // The page may hold an edit it could not write: only the user ends the program without it.
    const auto seconds = bound.count() / 1000;
    say(tag, fmt::format("⚠️ 页面未在 {} 秒内答复保存，询问用户", seconds));
    p.awaited.erase(request);
    lock.unlock();
    const bool quit =
        ask_over_window("main", fmt::format("页面未在 {} 秒内答复保存，未保存的编辑可能丢失。仍要退出吗？", seconds),
                        "仍要退出", "留下");
    lock.lock();
    if (!quit) {
      say(tag, "页面未答复保存；用户选择留下");
      return fail("页面未答复保存");
    }
    say(tag, "⚠️ 页面未答复保存；用户选择仍然继续");
    return {};
  }
  p.cv.wait(lock, [&] { return p.replies[request].decided; });
  const PageReply reply = p.replies[request];
  if (reply.failure.empty()) return {};
  if (reply.quit) {
    say(tag, "⚠️ 项目未保存：" + reply.failure + "；用户选择仍然继续");
    return {};
  }
  say(tag, "项目未保存：" + reply.failure + "；用户选择留下");
  return fail("项目未保存：" + reply.failure);
}

Result<void> exit_after_page_saves(int code) {
  if (auto saved = save_page_edits("退出", kPageSaveBound); !saved) return saved;
  desktop::exit_process(code);
}

Result<Answer> pending_edits_saved(Call& call) {
  const auto failure = call.opt_arg<std::string>("failure");
  const auto quit = call.opt_arg<bool>("quit");
  PendingSaves& p = pending_saves();
  {
    std::lock_guard lock(p.mu);
    const uint64_t request = call.arg<uint64_t>("request");
    if (!p.awaited.contains(request)) return Answer::null();  // nobody waits for it any more
    PageReply& reply = p.replies[request];
    reply.failure = failure.value_or("");
    // A failure without a choice: the user is being asked.
    reply.decided = reply.failure.empty() || quit.has_value();
    reply.quit = quit.value_or(true);
  }
  p.cv.notify_all();
  return Answer::null();
}

Result<void> restart_process() {
  auto exe = platform::current_executable();
  if (!exe) return fail(exe.error());
  // The new instance reads the project as this one leaves it.
  if (auto saved = save_page_edits("重启", kPageSaveBound); !saved) return saved;
  if (auto r = platform::spawn_detached(*exe, {}); !r) return r;
  desktop::exit_process(0);
}

Result<Answer> restart_app(Call&) {
  auto r = restart_process();
  return fail(r.error());
}

Result<Answer> exit_app(Call&) {
  std::puts("Exiting application via command...");
  return fail(exit_after_page_saves(0).error());
}

}  // namespace quorle::app
