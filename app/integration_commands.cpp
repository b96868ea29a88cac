/*
 * Answers the page's plug-in, command-line tool and installer calls by passing them to the
 * integration functions and turning each outcome into an Answer or a failure. The editor plug-in
 * download, run_installer and the two update handlers all take their key text from
 * installer_pubkey(). The update handlers end the process once the new version is started, so the
 * page hears back from them only when something failed.
 */
#include "app/integration_commands.h"

#include <cstdio>
#include <cstdlib>

#include "integration/cli_launcher.h"
#include "integration/enable_adobe_debug_mode.h"
#include "integration/install_plugin.h"
#include "integration/update_installers.h"

#if !defined(QUORLE_UPDATE_PUBKEY) || !defined(QUORLE_FILE_HOST)
#error "the build sets the file host and the update key"
#endif

namespace quorle::app {

namespace {

namespace in = integration;

template <class T>
Result<Answer> value_or_error(Result<T> r) {
  if (!r) return fail(r.error());
  return Answer::value(*r);
}

// Ends the program at once after a new version was started: no reply, no
// window closed, only the output flushed.
[[noreturn]] void exit_for_update() {
  // _Exit runs no atexit handlers or static destructors and need not write out stdio buffers, so
  // the flush has to come first; a null argument covers all open output streams.
  std::fflush(nullptr);
  std::_Exit(0);
}

#ifdef QUORLE_INSTALLER_TEST_OVERRIDES
// A variable set to the empty string counts as unset, so the callers fall back to the value built
// in.
const char* test_override(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
#else
const char* test_override(const char*) { return nullptr; }
#endif

}  // namespace

std::string installer_pubkey() {
  if (const char* key = test_override("QUORLE_TEST_SIGNING_KEY")) return key;
  return QUORLE_UPDATE_PUBKEY;
}

std::string file_host_base() {
  if (const char* base = test_override("QUORLE_TEST_FILE_HOST")) return base;
  return std::string("https://") + QUORLE_FILE_HOST;
}

Result<Answer> download_and_install_pr_plugin(Call&) {
  return value_or_error(in::download_and_install_pr_plugin({in::panel_zip_url(file_host_base()), installer_pubkey()}));
}

Result<Answer> check_pr_plugin_status(Call&) { return value_or_error(in::pr_plugin_status()); }
Result<Answer> uninstall_pr_plugin(Call&) { return value_or_error(in::remove_pr_plugin()); }
Result<Answer> get_pr_plugin_dir(Call&) { return value_or_error(in::pr_plugin_dir()); }
Result<Answer> check_debug_mode(Call&) { return Answer::value(in::check_debug_mode()); }
Result<Answer> setup_dev_environment(Call&) { return value_or_error(in::setup_dev_environment()); }

Result<Answer> register_cli_tool(Call&) {
  auto r = in::install_cli_launcher();
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

Result<Answer> unregister_cli_tool(Call&) {
  auto r = in::uninstall_cli_launcher();
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

Result<Answer> get_cli_tool_status(Call&) { return Answer::record(in::cli_tool_status()); }
Result<Answer> install_davinci_plugin(Call&) { return value_or_error(in::install_davinci_plugin()); }
Result<Answer> check_plugin_status(Call&) { return Answer::value(in::davinci_plugin_status()); }
Result<Answer> uninstall_davinci_plugin(Call&) { return value_or_error(in::uninstall_davinci_plugin()); }
Result<Answer> init_plugin_data(Call&) { return value_or_error(in::init_plugin_data()); }

// The bytes arrive inside the call as one vector, so the whole file is in memory before the save
// begins.
Result<Answer> save_downloaded_file(Call& call) {
  auto r = in::save_downloaded_file(call.arg<std::string>("filePath"), call.arg<std::vector<std::uint8_t>>("data"));
  if (!r) return fail(r.error());
  return Answer::null();
}

Result<Answer> run_installer(Call& call) {
  auto r = in::run_installer(call.arg<std::string>("path"), installer_pubkey());
  if (!r) return fail(r.error());
  return Answer::null();
}

Result<Answer> install_windows_update(Call& call) {
  auto r = in::run_installer(call.arg<std::string>("exePath"), installer_pubkey());
  if (!r) return fail(r.error());
  // Must stay behind the error check: reached after a failed start, it would close the program
  // without the page learning why. It never returns, hence no Answer here.
  exit_for_update();
}

Result<Answer> install_mac_update(Call& call) {
  auto r = in::install_mac_update(call.arg<std::string>("dmgPath"), installer_pubkey());
  if (!r) return fail(r.error());
  exit_for_update();
}

}  // namespace quorle::app
