#pragma once
// Downloading one model file: into a ".part" file beside the destination,
// resumed with a Range header, up to five attempts with growing pauses, and
// progress events for the page. Also the check that a model file is usable.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace quorle::models {

namespace fs = std::filesystem;

// Sends one event to the page (every window).
using EventSink = std::function<void(const std::string& event, const json::Json& payload)>;

// What a download needs besides its URL; the defaults come from the build.
struct DownloadConfig {
  // Hosts whose last nine characters equal one of these get IPv4, HTTP/1 and a Referer.
  std::vector<std::string> cdn_domains;
  std::string cdn_referer;  // "https://HOST/" of the model download host
  // The pause between attempts (a plain sleep by default).
  std::function<void(std::chrono::milliseconds)> pause;
  std::chrono::milliseconds min_emit_interval{100};
  const std::atomic<bool>* cancel = nullptr;
};
DownloadConfig default_download_config();

// The built-in model download base (HTTPS, path /models).
std::string builtin_model_base_url();

// ggml-base.bin → ggml-base.part; a name without extension gets ".part" appended.
fs::path part_file_path(const fs::path& destination);

// Downloads `url` to `destination`, continuing a part file left by an earlier
// try. `model` names the download in the events.
Result<void> download_model_resumable(const EventSink& events, const std::string& model, const std::string& url,
                                      const fs::path& destination,
                                      const DownloadConfig& config = default_download_config());

// The first variable of `names` that is set, valid UTF-8 and not blank (returned untrimmed).
std::optional<std::string> first_nonempty_env(std::initializer_list<const char*> names);
// Whether NO_PROXY / no_proxy exempts `host`.
bool no_proxy_matches(std::string_view host);
// The proxy URL a download of `scheme`://`host` uses, when the environment names one.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host);
// DOLVIN_HTTP1_ONLY-style switches: "1" or "true" in any letter case.
bool env_switch_on(const char* name);
// Whether `host` is served by the model download host.
bool is_cdn_host(std::string_view host, const std::vector<std::string>& domains);

// Whether the file at `path` (or a link's target) can be used as a model: it
// exists, holds at least 1,000,000 bytes and can be read.
Result<void> validate_model_blob(const fs::path& path);

// Downloads ggml-MODEL.bin from `url` into the model folder and checks it;
// the destination path.
Result<fs::path> download_model_from_cdn(const EventSink& events, const std::string& model, const std::string& url,
                                         const DownloadConfig& config = default_download_config());

}  // namespace quorle::models
