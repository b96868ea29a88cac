#pragma once
// The application menu and what its choices do: most become events for the
// front end, quit ends the program, the rest are only logged for now.

#include <string>
#include <vector>

#include "app/application.h"
#include "platform/desktop.h"

namespace quorle::app {

// The five submenus with their items, in display order.
std::vector<platform::desktop::Submenu> app_menu();

// Builds the menu and installs it as the application menu.
Result<void> build_app_menu(App& app);

// The menu-event hook: called on the main thread for every choice.
void handle_menu_event(App& app, const std::string& id);

// The close hook: closing the main window ends the program as quit does,
// after the page's pending edits (the window stays when the user chooses to).
bool handle_window_close(const std::string& window);

}  // namespace quorle::app
