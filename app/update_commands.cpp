/*
 * Carries out an update from start to finish: settings, updater, check, download and install, then
 * restart, each step only after the one before has succeeded. The first failure ends the run, and
 * its text is both printed and returned. Settings and restart come in as functions, so the
 * sequence itself touches neither the app's state nor the process.
 */
#include "app/update_commands.h"

#include <cstdint>
#include <cstdio>

#include "app/context.h"
#include "app/window_commands.h"
#include "platform/log_lines.h"
#include "platform/process.h"

namespace quorle::app {

namespace {

// Prints the error line and gives it back as the reply.
Result<std::string> failed(const std::string& line) {
  platform::print_line(line);
  return fail(line);
}

}  // namespace

Result<std::string> run_update(const UpdateRun& run) {
  platform::print_line("🔄 开始执行更新...");
  auto settings = run.settings();
  if (!settings) return failed("❌ 无法获取更新器: " + settings.error());
  auto updater = platform::Updater::create(std::move(*settings));
  if (!updater) return failed("❌ 无法获取更新器: " + updater.error());

  auto update = updater->check();
  if (!update) return failed("❌ 检查更新失败: " + update.error());
  // Two layers: the Result says whether the check worked, the optional inside it whether there is
  // a newer version.
  if (!*update) {
    const std::string latest = "📭 已是最新版本";
    platform::print_line(latest);
    return latest;
  }
  platform::print_line("✅ 发现新版本: " + (*update)->version);

  uint64_t received = 0;
  // Each call brings the length of one piece, not a running total: pieces of 1000 and 500 with a
  // total of 4000 print 1000 / 4000, then 1500 / 4000.
  auto progress = [&](std::size_t chunk, std::optional<uint64_t> total) {
    received += chunk;
    std::string line = "📥 下载进度: " + std::to_string(received) + " 字节";
    if (total) line += " / " + std::to_string(*total) + " bytes";
    platform::print_line(line);
  };
  auto installed = updater->download_and_install(**update, progress, [] { platform::print_line("✅ 下载完成"); });
  if (!installed) return failed("❌ 下载和安装失败: " + installed.error());

  platform::print_line("✅ 更新安装完成，准备重启...");
  // The new version is already installed here, so a failed restart, for example when the user
  // chooses to stay, does not undo it.
  if (auto r = run.restart(); !r) return failed("❌ 重启失败: " + r.error());
  return std::string();
}

Result<platform::UpdaterSettings> updater_settings(const std::shared_ptr<UpdaterConfig>& config) {
  if (!config) return fail("未配置更新地址");
  auto exe = platform::current_executable();
  if (!exe) return fail("无法确定程序位置: " + exe.error());
  return platform::UpdaterSettings{config->endpoint, config->pubkey, config->current_version, *exe};
}

Result<Answer> perform_update(Call& call) {
  auto config = call.app().state.get<UpdaterConfig>();
  UpdateRun run{[&] { return updater_settings(config); }, restart_process};
  auto r = run_update(run);
  if (!r) return fail(r.error());
  return Answer::value(*r);
}

}  // namespace quorle::app
