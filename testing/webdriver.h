#pragma once
// A small WebDriver client for end-to-end tests: starts WebKitWebDriver, opens
// a session that launches the real program (which must allow automation), and
// offers the few commands the tests use.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace httplib {
class Client;
}

namespace quorle::testing {

using json::Json;

struct WebDriverOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> set_env;  // "NAME=value", for the driver and so the program
  std::filesystem::path log_file;    // the driver's and the program's output
};

// W3C key codes of the special keys.
namespace keys {
inline constexpr const char* kTab = "\xEE\x80\x84";         // U+E004
inline constexpr const char* kShift = "\xEE\x80\x88";       // U+E008
inline constexpr const char* kControl = "\xEE\x80\x89";     // U+E009
inline constexpr const char* kEscape = "\xEE\x80\x8C";      // U+E00C
inline constexpr const char* kEnter = "\xEE\x80\x87";       // U+E007
inline constexpr const char* kArrowLeft = "\xEE\x80\x92";   // U+E012
inline constexpr const char* kArrowRight = "\xEE\x80\x94";  // U+E014
inline constexpr const char* kPageUp = "\xEE\x80\x8E";      // U+E00E
inline constexpr const char* kPageDown = "\xEE\x80\x8F";    // U+E00F
}  // namespace keys

class WebDriver {
 public:
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  static Result<std::unique_ptr<WebDriver>> start(const WebDriverOptions& options);

  // Runs `script` (a function body; `arguments` holds `args`) and returns its value.
  Result<Json> execute(const std::string& script, const Json& args = Json::array());
  // Runs an async script body whose last argument is the callback to call with the value.
  Result<Json> execute_async(const std::string& script, const Json& args = Json::array());
  // The first element matching the CSS selector: its reference.
  Result<std::string> find(const std::string& css);
  Result<void> click(const std::string& element);
  Result<void> send_keys(const std::string& element, const std::string& text);
  // Presses the keys in order, then releases them in reverse (a chord such as Ctrl+.).
  Result<void> chord(const std::vector<std::string>& keys);
  // Clicks the element with `key` held (Ctrl+click, Shift+click).
  Result<void> click_holding(const std::string& element, const std::string& key);
  // Presses the left button at (x0, y0) of the viewport, moves to (x1, y1) in
  // `steps` moves and releases there: a drag as a hand makes it.
  Result<void> drag(int x0, int y0, int x1, int y1, int steps = 10);
  // Turns the mouse wheel over (x, y) of the viewport by (dx, dy) pixels, in
  // `steps` notches as a hand turns it.
  Result<void> wheel(int x, int y, int dx, int dy, int steps = 1);
  Result<Json> window_rect();
  // Presses and releases the left button once at (x, y) of the viewport, as a
  // hand clicks: whatever lies there then gets it, nothing is retried.
  Result<void> click_at(int x, int y);
  // Moves the pointer to (x, y) of the viewport, no button pressed.
  Result<void> move_to(int x, int y);
  // Places and sizes the window (a test screen has no window manager to maximise it).
  Result<void> set_window_rect(int x, int y, int width, int height);
  // The open alert's or confirm's text, and closing it with OK or Cancel.
  Result<std::string> alert_text();
  Result<void> accept_alert();
  Result<void> dismiss_alert();
  // Saves a PNG of the page.
  Result<void> screenshot(const std::filesystem::path& file);
  // Polls `script` until it returns true.
  Result<void> wait_for(const std::string& script, std::chrono::milliseconds timeout);

 private:
  WebDriver() = default;
  Result<Json> call(const std::string& method, const std::string& path, const Json& body = Json::object());

  pid_t driver_ = -1;
  std::unique_ptr<httplib::Client> http_;
  std::string session_;
};

// Polls `check` every 100 ms until it is true or `timeout` has passed.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout);

}  // namespace quorle::testing
