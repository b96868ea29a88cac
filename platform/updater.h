#pragma once
// The in-app updater: asks the update feed whether a newer release exists,
// downloads its package, checks the package's Ed25519 signature against the
// public key the build carries and only then puts it in place of the program.
//
// The feed is a JSON object {"version": "8.2.0", "url": "<package>",
// "signature": "<base64 Ed25519 signature of the package's bytes>", and
// optionally "notes" and "pub_date"} (other keys are ignored); a 204 reply, or a version not above ours, means no
// update. The package is the new program file itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/signature.h"
#include "platform/update_fetch.h"
#include "records/result.h"

namespace quorle::platform {

struct UpdaterSettings {
  std::string endpoint;          // the feed's address
  std::string pubkey;            // the key text, below
  std::string current_version;   // dotted numbers, as the program reports itself
  std::filesystem::path target;  // the program file an update replaces
};

struct Update {
  std::string version;
  std::string url;
  std::string signature;  // base64
  std::string notes;      // release notes, may be empty
  std::string date;       // publication date as the feed gives it, may be empty
};

class Updater {
 public:
  // Fails when the settings cannot make an updater (no feed, no usable key).
  static Result<Updater> create(UpdaterSettings settings);

  // The newer release the feed offers, or none.
  Result<std::optional<Update>> check() const;

  // Downloads the package next to the target, calls `on_downloaded` once the
  // transfer has ended, verifies the signature and replaces the target. On any
  // failure the target is left as it was and the download is removed.
  Result<void> download_and_install(const Update& update, const OnChunk& on_chunk,
                                    const std::function<void()>& on_downloaded) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
};

// Checks the package file's Ed25519 signature (Base64) against the key text,
// worded for an update package.
Result<void> verify_update_file(const std::filesystem::path& package, std::string_view pubkey,
                                std::string_view signature);

// -1, 0 or 1 as version `a` is below, equal to or above `b`; none when either
// is not a version ("1.2.3", an optional leading v, an optional "-pre" part
// that ranks below the release).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace quorle::platform
