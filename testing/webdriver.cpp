/*
 * Drives a program through WebKitWebDriver: start launches the driver on a free loopback port,
 * waits until it answers, then asks for a session, for which the driver launches the program. The
 * other commands build a JSON body and pass it to call, which adds the session id, sends the HTTP
 * request and unwraps the reply into a value or an error. Mouse, key and wheel input goes out as
 * W3C action sequences. The destructor ends the session before it stops the driver process.
 */
#include "testing/webdriver.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

extern char** environ;

namespace quorle::testing {

namespace {

// The zeroed address asks for port 0, so the kernel picks an unused loopback port at bind, and
// getsockname reads back which one. Closing the socket gives the number up for the driver to
// listen on.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Result<std::string> base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return fail("bad base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte per trailing '=' has to come
  // off: "TWE=" gives n = 3 and pad = 1, which leaves the two bytes "Ma".
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

// The W3C protocol wraps an element reference in an object under this fixed key; find reads it
// from a reply and click_holding writes it to name the pointer's origin.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

// The check runs before the clock is read, so it gets at least one try even with a zero timeout,
// and one more after the last sleep. The steady clock keeps wall-clock changes from stretching or
// cutting the wait.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<std::unique_ptr<WebDriver>> WebDriver::start(const WebDriverOptions& o) {
  std::unique_ptr<WebDriver> d(new WebDriver);
  int port = free_port();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& kv : o.set_env) {
    // The name keeps its '=', so "PATH=/x" drops an inherited "PATH=..." but leaves
    // "PATH_EXTRA=..." alone. Without the drop the environment would hold two entries of one name.
    auto name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(kv);
  }
  // envp holds pointers into the strings of env, so env must not change between here and the
  // spawn. The null ends the list, as it does for argv.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string port_arg = "--port=" + std::to_string(port);
  std::string program = "WebKitWebDriver";
  std::vector<char*> argv = {program.data(), port_arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = o.log_file.empty() ? std::string("/dev/null") : o.log_file.string();
  // The child runs these actions in order: standard output is opened on the log first, then
  // standard error becomes a copy of it, so both append to one file.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawnp(&d->driver_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot start WebKitWebDriver: " + std::string(std::strerror(rc)));

  // From here on a failure return destroys d, and its destructor stops the driver just spawned, so
  // no process is left behind.
  d->http_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  d->http_->set_read_timeout(60, 0);
  // A new driver needs time before it listens. An HTTP response of whatever status counts as
  // ready; only a failed request keeps the poll going.
  if (!eventually([&] { return bool(d->http_->Get("/status")); }, std::chrono::seconds(10)))
    return fail("WebKitWebDriver did not answer");

  // The driver treats the program as its browser: binary and args say what to launch when the
  // session is created, and alwaysMatch makes these capabilities mandatory.
  Json browser = {{"binary", o.program.string()}, {"args", o.args}};
  Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", browser}}}}}};
  auto session = d->call("POST", "/session", caps);
  if (!session) return fail("no session: " + session.error());
  d->session_ = (*session).value("sessionId", std::string());
  if (d->session_.empty()) return fail("no session id");
  return d;
}

// The session goes first, while the driver can still answer; the empty path makes call address the
// session itself. waitpid blocks until the driver has exited and reaps it, so it does not linger
// as a zombie.
WebDriver::~WebDriver() {
  if (!session_.empty()) (void)call("DELETE", "");
  if (driver_ > 0) {
    ::kill(driver_, SIGTERM);
    ::waitpid(driver_, nullptr, 0);
  }
}

// Only POST sends the body. "/session" is used as it stands because no id exists yet; a path such
// as "/actions" goes after "/session/" and the id. A failed request, a reply that is not JSON and
// a status of 400 or more each become an error, and a reply without "value" gives a null Json.
Result<Json> WebDriver::call(const std::string& method, const std::string& path, const Json& body) {
  std::string url = path == "/session" ? path : "/session/" + session_ + path;
  httplib::Result r = method == "GET"    ? http_->Get(url)
                      : method == "DELETE" ? http_->Delete(url)
                                           : http_->Post(url, json::dump(body), "application/json");
  if (!r) return fail("WebDriver request failed: " + url);
  auto reply = json::parse(r->body);
  if (!reply) return fail("WebDriver reply is not JSON: " + r->body.substr(0, 200));
  Json value = reply->contains("value") ? (*reply)["value"] : Json();
  if (r->status >= 400) {
    std::string message = value.is_object() ? value.value("message", std::string()) : r->body;
    return fail(url + ": " + message);
  }
  return value;
}

Result<Json> WebDriver::execute(const std::string& script, const Json& args) {
  return call("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

Result<Json> WebDriver::execute_async(const std::string& script, const Json& args) {
  return call("POST", "/execute/async", {{"script", script}, {"args", args}});
}

Result<std::string> WebDriver::find(const std::string& css) {
  auto r = call("POST", "/element", {{"using", "css selector"}, {"value", css}});
  if (!r) return fail(r.error());
  if (!r->is_object() || !r->contains(kElementKey)) return fail("no element id for " + css);
  return (*r)[kElementKey].get<std::string>();
}

Result<void> WebDriver::click(const std::string& element) {
  auto r = call("POST", "/element/" + element + "/click");
  if (!r) return fail(r.error());
  return {};
}

Result<void> WebDriver::send_keys(const std::string& element, const std::string& text) {
  auto r = call("POST", "/element/" + element + "/value", {{"text", text}});
  if (!r) return fail(r.error());
  return {};
}

Result<void> WebDriver::chord(const std::vector<std::string>& keys) {
  Json actions = Json::array();
  for (const auto& k : keys) actions.push_back({{"type", "keyDown"}, {"value", k}});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) actions.push_back({{"type", "keyUp"}, {"value", *it}});
  Json body = {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
  auto r = call("POST", "/actions", body);
  if (!r) return fail(r.error());
  (void)call("DELETE", "/actions");
  return {};
}

Result<void> WebDriver::click_holding(const std::string& element, const std::string& key) {
  // Both input sources advance one action per tick, so the two lists must stay equally long for
  // the key to span the click: tick 1 presses the key, 2 moves to the element's centre, 3 presses
  // the button, 4 releases it and 5 releases the key. The pauses only fill ticks.
  const Json pause = {{"type", "pause"}, {"duration", 0}};
  Json keys =
      Json::array({{{"type", "keyDown"}, {"value", key}}, pause, pause, pause, {{"type", "keyUp"}, {"value", key}}});
  Json origin = {{kElementKey, element}};
  Json pointer = Json::array({pause,
                              {{"type", "pointerMove"}, {"duration", 0}, {"origin", origin}, {"x", 0}, {"y", 0}},
                              {{"type", "pointerDown"}, {"button", 0}},
                              {{"type", "pointerUp"}, {"button", 0}},
                              pause});
  Json mouse = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", pointer}};
  Json body = {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}, mouse})}};
  auto r = call("POST", "/actions", body);
  if (!r) return fail(r.error());
  (void)call("DELETE", "/actions");
  return {};
}

Result<void> WebDriver::drag(int x0, int y0, int x1, int y1, int steps) {
  auto move = [](int x, int y, int ms) {
    return Json{{"type", "pointerMove"}, {"duration", ms}, {"origin", "viewport"}, {"x", x}, {"y", y}};
  };
  Json pointer = Json::array({move(x0, y0, 0), {{"type", "pointerDown"}, {"button", 0}}});
  steps = std::max(1, steps);
  // Multiplying before dividing keeps rounding from adding up: from 0 to 100 in 3 steps x goes 33,
  // 66, 100, so the last move lands exactly on the target. Each move takes 20 ms, about 200 ms for
  // 10 steps.
  for (int i = 1; i <= steps; ++i) pointer.push_back(move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, 20));
  pointer.push_back({{"type", "pointerUp"}, {"button", 0}});
  Json mouse = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", pointer}};
  auto r = call("POST", "/actions", {{"actions", Json::array({mouse})}});
  if (!r) return fail(r.error());
  (void)call("DELETE", "/actions");
  return {};
}

Result<void> WebDriver::wheel(int x, int y, int dx, int dy, int steps) {
  // dx and dy are totals shared out over the notches: dy = 120 in 3 steps sends three scrolls of
  // 40. The minimum of 1 keeps the divisions below defined.
  steps = std::max(1, steps);
  Json scrolls = Json::array();
  for (int i = 0; i < steps; ++i)
    scrolls.push_back({{"type", "scroll"}, {"duration", 20}, {"origin", "viewport"}, {"x", x}, {"y", y},
                       {"deltaX", dx / steps}, {"deltaY", dy / steps}});
  auto r = call("POST", "/actions", {{"actions", Json::array({{{"type", "wheel"}, {"id", "wheel"}, {"actions", scrolls}}})}});
  if (!r) return fail(r.error());
  (void)call("DELETE", "/actions");
  return {};
}

Result<Json> WebDriver::window_rect() { return call("GET", "/window/rect"); }

Result<void> WebDriver::click_at(int x, int y) {
  Json pointer = Json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}},
                              {{"type", "pointerDown"}, {"button", 0}},
                              {{"type", "pointerUp"}, {"button", 0}}});
  Json mouse = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", pointer}};
  auto r = call("POST", "/actions", {{"actions", Json::array({mouse})}});
  if (!r) return fail(r.error());
  (void)call("DELETE", "/actions");
  return {};
}

Result<void> WebDriver::move_to(int x, int y) {
  Json pointer = Json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}}});
  Json mouse = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", pointer}};
  auto r = call("POST", "/actions", {{"actions", Json::array({mouse})}});
  if (!r) return fail(r.error());
  return {};
}

Result<void> WebDriver::set_window_rect(int x, int y, int width, int height) {
  auto r = call("POST", "/window/rect", {{"x", x}, {"y", y}, {"width", width}, {"height", height}});
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> WebDriver::alert_text() {
  auto r = call("GET", "/alert/text");
  if (!r) return fail(r.error());
  return r->is_string() ? r->get<std::string>() : std::string();
}

Result<void> WebDriver::accept_alert() {
  auto r = call("POST", "/alert/accept");
  if (!r) return fail(r.error());
  return {};
}

Result<void> WebDriver::dismiss_alert() {
  auto r = call("POST", "/alert/dismiss");
  if (!r) return fail(r.error());
  return {};
}

Result<void> WebDriver::screenshot(const std::filesystem::path& file) {
  auto r = call("GET", "/screenshot");
  if (!r) return fail(r.error());
  if (!r->is_string()) return fail("screenshot is not text");
  auto png = base64_decode(r->get<std::string>());
  if (!png) return fail(png.error());
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << *png;
  return {};
}

// Only a boolean true ends the wait; 1 or a non-empty string keeps it polling. A script error
// counts as "not yet", and its text is kept for the timeout message.
Result<void> WebDriver::wait_for(const std::string& script, std::chrono::milliseconds timeout) {
  std::string last;
  bool ok = eventually(
      [&] {
        auto r = execute(script);
        if (!r) last = r.error();
        return r && r->is_boolean() && r->get<bool>();
      },
      timeout);
  if (!ok) return fail("timed out waiting for: " + script + (last.empty() ? "" : " (" + last + ")"));
  return {};
}

}  // namespace quorle::testing
