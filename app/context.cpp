#include "app/context.h"

#include <charconv>
#include <stdexcept>

#include "ai/llm_settings.h"
#include "app/web_assets.h"
#include "platform/service_base.h"
#include "platform/web_rules.h"

#if !defined(QUORLE_UPDATE_PUBKEY) || !defined(QUORLE_UPDATE_ENDPOINT)
#error "the build sets the maker's hosts and the update key"
#endif

namespace quorle::app {
namespace {
// What the developer tool shows of the context: the record whole, the rest summed up.
struct ContextView {
  AppConfig config;
  std::vector<std::string> assets;
  std::vector<std::string> script_hashes;
  uint64_t icon_bytes = 0;
  PackageInfo package;
  uint64_t grant_keys = 0, grant_entries = 0;
};
}  // namespace
}  // namespace quorle::app

namespace quorle::records {

template <>
struct Record<app::SemVer> {
  static constexpr std::string_view name = "SemVer";
  static constexpr auto fields = std::tuple{
      field("major", &app::SemVer::major), field("minor", &app::SemVer::minor), field("patch", &app::SemVer::patch),
      field("pre", &app::SemVer::pre),     field("build", &app::SemVer::build),
  };
};

template <>
struct Record<app::PackageInfo> {
  static constexpr std::string_view name = "PackageInfo";
  static constexpr auto fields = std::tuple{
      field("name", &app::PackageInfo::name),
      field("version", &app::PackageInfo::version),
      field("authors", &app::PackageInfo::authors),
      field("description", &app::PackageInfo::description),
      field("packageName", &app::PackageInfo::package_name),
  };
};

template <>
struct Record<app::WindowConfig> {
  using W = app::WindowConfig;
  static constexpr std::string_view name = "WindowConfig";
  static constexpr auto fields = std::tuple{
      field("label", &W::label),
      field("create", &W::create),
      field("url", &W::url),
      field("dragDropEnabled", &W::drag_drop_enabled),
      field("center", &W::center),
      field("width", &W::width),
      field("height", &W::height),
      field("resizable", &W::resizable),
      field("maximizable", &W::maximizable),
      field("minimizable", &W::minimizable),
      field("closable", &W::closable),
      field("title", &W::title),
      field("fullscreen", &W::fullscreen),
      field("focus", &W::focus),
      field("focusable", &W::focusable),
      field("transparent", &W::transparent),
      field("maximized", &W::maximized),
      field("visible", &W::visible),
      field("decorations", &W::decorations),
      field("alwaysOnBottom", &W::always_on_bottom),
      field("alwaysOnTop", &W::always_on_top),
      field("visibleOnAllWorkspaces", &W::visible_on_all_workspaces),
      field("contentProtected", &W::content_protected),
      field("skipTaskbar", &W::skip_taskbar),
      field("titleBarStyle", &W::title_bar_style),
      field("hiddenTitle", &W::hidden_title),
      field("acceptFirstMouse", &W::accept_first_mouse),
      field("shadow", &W::shadow),
      field("incognito", &W::incognito),
      field("zoomHotkeysEnabled", &W::zoom_hotkeys_enabled),
      field("browserExtensionsEnabled", &W::browser_extensions_enabled),
      field("useHttpsScheme", &W::use_https_scheme),
      field("backgroundColor", &W::background_color),
      field("javascriptDisabled", &W::javascript_disabled),
      field("allowLinkPreview", &W::allow_link_preview),
      field("disableInputAccessoryView", &W::disable_input_accessory_view),
      field("scrollBarStyle", &W::scroll_bar_style),
  };
};

template <>
struct Record<platform::acl::Scope> {
  static constexpr std::string_view name = "Scope";
  static constexpr auto fields = std::tuple{
      field("allow", &platform::acl::Scope::allow),
      field("deny", &platform::acl::Scope::deny),
  };
};

template <>
struct Record<app::AppConfig> {
  using C = app::AppConfig;
  static constexpr std::string_view name = "AppConfig";
  static constexpr auto fields = std::tuple{
      field("productName", &C::product_name),
      field("version", &C::version),
      field("identifier", &C::identifier),
      field("windows", &C::windows),
      field("csp", &C::csp),
      field("assetProtocolScope", &C::asset_scope),
      field("devUrl", &C::dev_url),
      field("frontendDist", &C::frontend_dist),
      field("bundleIcons", &C::bundle_icons),
      field("externalBin", &C::external_bin),
      field("plugins", &C::plugins),
  };
};

template <>
struct Record<app::ContextView> {
  using V = app::ContextView;
  static constexpr std::string_view name = "ContextView";
  static constexpr auto fields = std::tuple{
      field("config", &V::config),         field("assets", &V::assets),
      field("scriptHashes", &V::script_hashes), field("iconBytes", &V::icon_bytes),
      field("package", &V::package),       field("grantKeys", &V::grant_keys),
      field("grantEntries", &V::grant_entries),
  };
};

}  // namespace quorle::records

namespace quorle::app {

namespace {

constexpr std::string_view kVersion = "10.9.1";

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.drag_drop_enabled = true;
  w.center = true;
  w.width = 1400;
  w.height = 800;
  w.title = "quorle AI字幕";
  // Hidden until the front end has laid itself out and shows it.
  w.visible = false;
  w.background_color = {0, 0, 0, 255};
  return w;
}

std::vector<std::string> asset_patterns() {
  return {
      "$APPLOCALDATA/**", "$TEMP/**", "/Volumes/**", "$HOME/Desktop/**", "$HOME/Downloads/**", "$HOME/Movies/**",
      // The Linux counterpart of the macOS movies folder (the XDG videos folder).
      "$VIDEO/**",
      "$HOME/Documents/**", "C:/**", "D:/**", "E:/**", "F:/**",
      // Not a folder variable: stays a relative path and admits nothing.
      "$USERPROFILE/**",
  };
}

Json plugin_settings() {
  Json plugins = Json::object();
  plugins["cli"] = cli_definition_value(quorle_cli_definition());
  plugins["process"] = {{"all", {{"allow", {"restart"}}}}};
  plugins["shell"] = {{"open", true}};
  plugins["updater"] = {
      {"endpoints", {QUORLE_UPDATE_ENDPOINT}},
      {"pubkey", QUORLE_UPDATE_PUBKEY},
  };
  return plugins;
}

uint64_t semver_number(std::string_view s, bool& ok) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  ok = ok && !s.empty() && ec == std::errc() && end == s.data() + s.size() && (s.size() == 1 || s[0] != '0');
  return n;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (v.build.empty()) return std::nullopt;
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (v.pre.empty()) return std::nullopt;
  }
  auto d1 = text.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  bool ok = true;
  v.major = semver_number(text.substr(0, d1), ok);
  v.minor = semver_number(text.substr(d1 + 1, d2 - d1 - 1), ok);
  v.patch = semver_number(text.substr(d2 + 1), ok);
  if (!ok) return std::nullopt;
  return v;
}

std::string semver_text(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

BuildHosts build_hosts() {
  return {QUORLE_DOWNLOAD_HOST_2, QUORLE_OTHER_PRODUCT_HOST, QUORLE_WEB_HOST,     QUORLE_PRODUCT_DOMAIN,
          QUORLE_SERVICE_HOST_2,  QUORLE_MAKER_DOMAIN,       QUORLE_SERVICE_HOST, QUORLE_FILE_HOST};
}

GeneratedContext generate_app_context() {
  GeneratedContext c;
  auto version = parse_semver(kVersion);
  if (!version) throw std::runtime_error("invalid version " + std::string(kVersion));

  AppConfig& cfg = c.config;
  cfg.product_name = "quorle";
  cfg.version = kVersion;
  cfg.identifier = "com.quorle";
  cfg.windows = {main_window()};
  // The page's bridge can write and remove the user's files: only the
  // program's own scripts may run, and no plug-in content.
  cfg.csp = "script-src 'self'; object-src 'none'";
  cfg.asset_scope.allow = asset_patterns();
  cfg.dev_url = "http://localhost:5042/";
  cfg.frontend_dist = "../dist";
  cfg.bundle_icons = {"icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  cfg.external_bin = {"binaries/ffmpeg", "binaries/sonus", "binaries/quorle-cli"};
  cfg.plugins = plugin_settings();

  c.assets = web_assets();
  c.script_hashes = web_script_hashes();
  c.icon = default_window_icon();
  c.package = {"quorle", *version, "澄川", "新一代 AI 字幕软件，无缝衔接主流剪辑软件工作流", "quorle"};
  c.acl = resolved_grants();
  return c;
}

UpdaterConfig updater_config(const GeneratedContext& context) {
  const Json& u = context.config.plugins["updater"];
  const Json& endpoints = u["endpoints"];
  return {endpoints.empty() ? std::string() : endpoints[0].get<std::string>(), u["pubkey"].get<std::string>(),
          semver_text(context.package.version)};
}

platform::desktop::WindowSpec window_spec(const GeneratedContext& context, const WindowConfig& w) {
  platform::desktop::WindowSpec s;
  s.label = w.label;
  s.title = w.title;
  s.width = int(w.width);
  s.height = int(w.height);
  s.center = w.center;
  s.visible = w.visible;
  s.resizable = w.resizable;
  s.decorations = w.decorations;
  if (w.background_color.size() == 4)
    s.background = {w.background_color[0], w.background_color[1], w.background_color[2], w.background_color[3]};
  s.icon = context.icon;
  s.assets = context.assets;
  s.content_security_policy = context.config.csp.value_or("");
  s.script_hashes = context.script_hashes;
  s.url = std::string(platform::web::kAppRoot) + w.url;
  // Read by the page before its first call: the platform value of the os
  // plug-in and the maker's addresses (API_URL moves the service for the page too).
  s.page_config = Json::object();
  s.page_config["platform"] = "linux";
  s.page_config["serviceBase"] = platform::api_base_url();
  s.page_config["siteBase"] = "https://" + std::string(build_hosts().web_host);
  s.page_config["fileHost"] = "https://" + std::string(build_hosts().file_host);
  // The language-model proxy the page names when the user's own endpoint is
  // not in use; the same address the core's own calls take.
  s.page_config["llmProxy"] = ai::service_proxy_endpoint();
  return s;
}

std::string context_text(const GeneratedContext& context) {
  ContextView v;
  v.config = context.config;
  for (const auto& a : context.assets) v.assets.emplace_back(a.path);
  for (auto h : context.script_hashes) v.script_hashes.emplace_back(h);
  v.icon_bytes = context.icon.size();
  v.package = context.package;
  v.grant_keys = context.acl.allowed.size();
  for (const auto& [key, grants] : context.acl.allowed) v.grant_entries += grants.size();
  return records::to_text(v, json::Style::Indented);
}

}  // namespace quorle::app
