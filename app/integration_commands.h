#pragma once
// The editor plug-in and tool installer commands.

#include <string>

#include "app/commands.h"

namespace quorle::app {

Result<Answer> download_and_install_pr_plugin(Call& call);
Result<Answer> check_pr_plugin_status(Call& call);
Result<Answer> uninstall_pr_plugin(Call& call);
Result<Answer> get_pr_plugin_dir(Call& call);
Result<Answer> check_debug_mode(Call& call);
Result<Answer> setup_dev_environment(Call& call);
Result<Answer> register_cli_tool(Call& call);
Result<Answer> unregister_cli_tool(Call& call);
Result<Answer> get_cli_tool_status(Call& call);
Result<Answer> install_davinci_plugin(Call& call);
Result<Answer> check_plugin_status(Call& call);
Result<Answer> uninstall_davinci_plugin(Call& call);
Result<Answer> init_plugin_data(Call& call);
Result<Answer> save_downloaded_file(Call& call);
Result<Answer> run_installer(Call& call);
Result<Answer> install_windows_update(Call& call);
Result<Answer> install_mac_update(Call& call);

// The key text downloaded installers and the panel archive must be signed
// with: the build's update key (test builds: QUORLE_TEST_SIGNING_KEY when set).
std::string installer_pubkey();
// The maker's file host as "https://HOST" (test builds: QUORLE_TEST_FILE_HOST when set).
std::string file_host_base();

}  // namespace quorle::app
