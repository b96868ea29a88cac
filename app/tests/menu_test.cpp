// The application menu's layout, and what a choice does while there is no
// window to send its event to.

#include "app/menu.h"

#include <gtest/gtest.h>

#include "app/context.h"

using namespace quorle::app;

TEST(AppMenu, SubmenusItemsAndSeparatorsInOrder) {
  // An empty id in these lists stands for a separator, so its place in the menu is checked along
  // with the items.
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"quorle", {"about", "settings", "check_update", "", "hide_app", "hide_others", "show_all", "", "quit"}},
      {"项目", {"project_list", "new_project", "delete_project"}},
      {"编辑", {"undo", "", "delete_selection"}},
      {"安装插件", {"install_davinci_plugin", "install_pr_plugin"}},
      {"帮助", {"shortcuts", "text_tutorial", "video_tutorial", "feedback"}},
  };
  auto menu = app_menu();
  ASSERT_EQ(menu.size(), want.size());
  int items = 0;
  for (size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].title, want[i].first);
    std::vector<std::string> ids;
    for (const auto& item : menu[i].items) {
      ids.push_back(item.id);
      // A separator has neither id nor label; an entry with just one of the two would be a mistake
      // in the layout.
      EXPECT_EQ(item.id.empty(), item.label.empty()) << item.id;
      items += !item.id.empty();
    }
    EXPECT_EQ(ids, want[i].second) << menu[i].title;
  }
  // Separators are not counted: 7 + 3 + 2 + 2 + 4 = 18.
  EXPECT_EQ(items, 18);
  EXPECT_EQ(menu[0].items[0].label, "关于quorle");
  EXPECT_EQ(menu[3].items[1].label, "安装 PR 插件");
}

TEST(AppMenu, ChoicesWithoutTheMainWindow) {
  auto app = Builder().build(generate_app_context(), {});
  std::vector<std::string> events;
  // The sink records every event whatever its window, so the empty list at the end shows that no
  // choice sent one.
  app->context().emit = [&](const std::string&, const std::string& e, const Json&) { events.push_back(e); };
  struct Case {
    const char* id;
    const char* out;
  } cases[] = {
      {"about", ""},
      {"install_pr_plugin", ""},
      {"check_update", "🎯 [菜单] 收到检查更新菜单点击事件\n❌ [菜单] 未找到主窗口，无法发送检查更新事件\n"},
      {"feedback", "🎯 [菜单] 收到反馈菜单点击事件\n❌ [菜单] 未找到主窗口，无法发送事件\n"},
      {"new_project", "菜单事件: new_project\n"},
      {"Quit", "菜单事件: Quit\n"},  // ids compare exactly
  };
  // Output is captured afresh for each choice, so lines cannot run over into the next case. An
  // unknown id such as Quit prints the same general line as new_project.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    handle_menu_event(*app, c.id);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.id;
  }
  EXPECT_TRUE(events.empty());
}
