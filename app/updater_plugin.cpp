/*
 * Serves the page's two updater commands. Each is checked against the access list first, then
 * handed to the shared pool, where it builds a new updater from the app's configuration and
 * answers through the Reply. The install command also streams events to the calling window through
 * ProgressEvents, which joins small pieces into larger ones. The two commands share no result, so
 * an install does its own check and may find another version than the page was last shown.
 */
#include "app/updater_plugin.h"

#include <chrono>
#include <cstdlib>

#include "app/application.h"
#include "app/update_commands.h"
#include "platform/acl.h"
#include "platform/log_lines.h"
#include "platform/thread_pool.h"

namespace quorle::app {

namespace acl = platform::acl;

namespace {

// Built anew for each job, so no updater is shared between pool threads.
Result<platform::Updater> make_updater(App& app) {
  auto settings = updater_settings(app.context().state.get<UpdaterConfig>());
  if (!settings) return fail(settings.error());
  return platform::Updater::create(std::move(*settings));
}

// Progress pieces are gathered and sent every 50 ms or 256 KiB: a download
// arrives in thousands of small pieces and each event is a script run in the page.
class ProgressEvents {
 public:
  // Keeps a reference to the App, which must outlive it. There is no lock: the calls for one
  // download must not overlap.
  ProgressEvents(App& app, std::string window) : app_(app), window_(std::move(window)) {}

  // Adds up pieces until a flush is due. With the last flush at 0 ms, pieces of 100 KiB at 10, 20
  // and 30 ms gather to 300 KiB, and the third sends one event with chunkLength 307200.
  void chunk(std::size_t length, std::optional<uint64_t> total) {
    if (!started_) started(total);
    pending_ += length;
    auto now = std::chrono::steady_clock::now();
    // A burst is held back at most 256 KiB, so a transfer that stalls after it still shows it.
    if (now - last_ >= std::chrono::milliseconds(50) || pending_ >= (256u << 10)) flush(now);
  }
  // A download without pieces still gets its Started event, and the remainder is flushed before
  // Finished, so the chunkLength values add up to the full transfer.
  void finished() {
    if (!started_) started(std::nullopt);
    flush(std::chrono::steady_clock::now());
    app_.emit(window_, kUpdaterEvent, {{"event", "Finished"}});
  }

 private:
  void started(std::optional<uint64_t> total) {
    started_ = true;
    app_.emit(window_, kUpdaterEvent,
              {{"event", "Started"}, {"data", {{"contentLength", total ? Json(*total) : Json()}}}});
  }
  // The time moves on even when nothing is pending, but no Progress event with length 0 is sent.
  void flush(std::chrono::steady_clock::time_point now) {
    last_ = now;
    if (!pending_) return;
    app_.emit(window_, kUpdaterEvent, {{"event", "Progress"}, {"data", {{"chunkLength", pending_}}}});
    pending_ = 0;
  }

  App& app_;
  std::string window_;
  bool started_ = false;
  uint64_t pending_ = 0;
  // Starts at the clock's epoch, so the first piece is normally sent at once.
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

UpdaterConfig with_test_overrides(UpdaterConfig config) {
#ifdef QUORLE_UPDATE_TEST_OVERRIDES
  // An empty variable counts as unset and leaves the built-in value in place.
  if (const char* e = std::getenv("QUORLE_UPDATE_ENDPOINT"); e && *e) config.endpoint = e;
  if (const char* k = std::getenv("QUORLE_UPDATE_PUBKEY"); k && *k) config.pubkey = k;
#endif
  return config;
}

Json update_json(const std::optional<platform::Update>& update, const std::string& current_version) {
  if (!update) return Json();
  return {{"version", update->version}, {"currentVersion", current_version}, {"body", update->notes},
          {"date", update->date},       {"available", true}};
}

void add_updater_plugin(App& app) {
  // Both go to the network: answered from the shared pool, never the main loop.
  app.add_async_plugin_command("plugin:updater|check", [](App& a, const std::string& window, const Json&, Reply reply) {
    if (auto admitted = acl::check(a.generated().acl, "plugin:updater|check", window, acl::Origin::Local); !admitted)
      return reply(fail(admitted.error()));
    // The job runs after this handler has returned, so it owns the reply; the App is only
    // referenced and must outlive the job.
    platform::shared_pool().submit([&a, reply = std::move(reply)] {
      auto updater = make_updater(a);
      if (!updater) return reply(fail(updater.error()));
      auto update = updater->check();
      if (!update) return reply(fail(update.error()));
      reply(update_json(*update, updater->settings().current_version));
    });
  });
  app.add_async_plugin_command(
      "plugin:updater|download_and_install", [](App& a, const std::string& window, const Json&, Reply reply) {
        const char* key = "plugin:updater|download_and_install";
        if (auto admitted = acl::check(a.generated().acl, key, window, acl::Origin::Local); !admitted)
          return reply(fail(admitted.error()));
        // The window label is copied because the parameter is a reference that may be gone when
        // the job runs.
        platform::shared_pool().submit([&a, window, reply = std::move(reply)] {
          auto updater = make_updater(a);
          if (!updater) return reply(fail(updater.error()));
          auto update = updater->check();
          if (!update) return reply(fail(update.error()));
          // Having nothing to install is an error here, while the check command answers it with
          // null.
          if (!*update) return reply(fail("没有可用的更新"));
          platform::print_line("[updater] 下载更新 " + (*update)->version);
          ProgressEvents events(a, window);
          auto installed = updater->download_and_install(
              **update, [&](std::size_t chunk, std::optional<uint64_t> total) { events.chunk(chunk, total); },
              [&] { events.finished(); });
          // Finished speaks only of the transfer; whether the install succeeded is told by the
          // reply alone.
          if (!installed) {
            platform::print_line("[updater] 安装失败: " + installed.error());
            return reply(fail(installed.error()));
          }
          platform::print_line("[updater] 已安装 " + (*update)->version);
          // The running program is not restarted here; null tells the page that the install is
          // done.
          reply(Json());
        });
      });
}

}  // namespace quorle::app
