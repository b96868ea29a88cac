/*
 * Defines the menu as a list of submenus and turns the id of a chosen item into an action. An id
 * is tried as quit, then in the silent table, then in the traced table; a hit there becomes an
 * event without payload for the main window, and anything else is only printed. Ids are matched by
 * text, so a renamed item must change both in the list and in its table.
 */
#include "app/menu.h"

#include <cstdio>
#include <thread>

#include "app/window_commands.h"

namespace quorle::app {

std::vector<platform::desktop::Submenu> app_menu() {
  const platform::desktop::MenuItem separator{};
  return {
      {"quorle",
       {{"about", "关于quorle"},
        {"settings", "设置"},
        {"check_update", "检查更新"},
        separator,
        {"hide_app", "隐藏quorle"},
        {"hide_others", "隐藏其他软件"},
        {"show_all", "显示全部软件"},
        separator,
        {"quit", "退出程序"}}},
      {"项目", {{"project_list", "项目列表"}, {"new_project", "新建项目"}, {"delete_project", "删除当前项目"}}},
      {"编辑", {{"undo", "撤销上一步操作"}, separator, {"delete_selection", "删除"}}},
      {"安装插件", {{"install_davinci_plugin", "安装达芬奇插件"}, {"install_pr_plugin", "安装 PR 插件"}}},
      {"帮助",
       {{"shortcuts", "快捷键说明"},
        {"text_tutorial", "文字教程"},
        {"video_tutorial", "视频教程"},
        {"feedback", "反馈问题"}}},
  };
}

Result<void> build_app_menu(App&) { return platform::desktop::set_app_menu(app_menu()); }

namespace {

constexpr const char* kMain = "main";

struct LoggedItem {
  const char* id;
  const char* event;
  const char* received;
  const char* sending;
  const char* missing;
};

// Items whose clicks are traced, because users report them not reacting.
constexpr LoggedItem kLogged[] = {
    {"check_update", "menu-check-update", "收到检查更新菜单点击事件", "发送 menu-check-update 事件到前端，触发版本检查",
     "未找到主窗口，无法发送检查更新事件"},
    {"text_tutorial", "menu-text-tutorial", "收到文字教程菜单点击事件", "发送 menu-text-tutorial 事件到前端",
     "未找到主窗口，无法发送事件"},
    {"video_tutorial", "menu-video-tutorial", "收到视频教程菜单点击事件", "发送 menu-video-tutorial 事件到前端",
     "未找到主窗口，无法发送事件"},
    {"feedback", "menu-feedback", "收到反馈菜单点击事件", "发送 menu-feedback 事件到前端",
     "未找到主窗口，无法发送事件"},
};

struct ForwardedItem {
  const char* id;
  const char* event;
};
constexpr ForwardedItem kForwarded[] = {
    {"about", "menu-about"},
    {"settings", "menu-settings"},
    {"shortcuts", "menu-shortcuts"},
    {"install_pr_plugin", "menu-install_pr_plugin"},
    {"install_davinci_plugin", "menu-install_davinci_plugin"},
};

void line(const char* sign, const char* text) {
  std::printf("%s [菜单] %s\n", sign, text);
  // Flushed per line, because stdout is block-buffered when it goes to a pipe or file and the
  // trace would show up late.
  std::fflush(stdout);
}

}  // namespace

// Other windows get false and nothing is started. For the main window true comes back at once,
// while the exit waits on its own thread.
bool handle_window_close(const std::string& window) {
  if (window != kMain) return false;
  std::thread([] { (void)exit_after_page_saves(0); }).detach();
  return true;
}

// Ids such as "undo" or "project_list" stand in neither table and so end at the print at the
// bottom.
void handle_menu_event(App& app, const std::string& id) {
  if (id == "quit") {
    // The page's writes run on this thread: the wait for them runs beside it.
    std::thread([] { (void)exit_after_page_saves(0); }).detach();
    return;
  }
  for (const auto& f : kForwarded) {
    if (id != f.id) continue;
    // Without a main window the event is dropped silently, unlike the traced items, which print
    // that case.
    if (app.has_window(kMain)) app.emit(kMain, f.event, nullptr);
    return;
  }
  for (const auto& l : kLogged) {
    if (id != l.id) continue;
    line("🎯", l.received);
    if (app.has_window(kMain)) {
      line("📤", l.sending);
      app.emit(kMain, l.event, nullptr);
    } else {
      line("❌", l.missing);
    }
    return;
  }
  std::printf("菜单事件: %s\n", id.c_str());
  std::fflush(stdout);
}

}  // namespace quorle::app
