#pragma once
// The page's updater plug-in: "plugin:updater|check" asks the feed, and
// "plugin:updater|download_and_install" checks again, downloads the package,
// verifies its signature and puts it in place of the program, reporting to the
// calling window on kUpdaterEvent:
//   {event: "Started", data: {contentLength}}  (null when the host sent none)
//   {event: "Progress", data: {chunkLength}}
//   {event: "Finished"}                          once the transfer has ended
// Nothing is replaced unless the signature matches.

#include "app/context.h"
#include "app/host.h"
#include "platform/updater.h"

namespace quorle::app {

class App;

inline constexpr const char* kUpdaterEvent = "updater://download";

// Registers the two commands on `app`; they read the UpdaterConfig in the app's state.
void add_updater_plugin(App& app);

// Test builds: QUORLE_UPDATE_ENDPOINT and QUORLE_UPDATE_PUBKEY replace the
// build's feed and key, so a local feed signed with the test key can update a
// copy of the program. Shipped builds keep `config` as it is.
UpdaterConfig with_test_overrides(UpdaterConfig config);

// The check's reply for the page: null, or {version, currentVersion, body, date, available: true}.
Json update_json(const std::optional<platform::Update>& update, const std::string& current_version);

}  // namespace quorle::app
