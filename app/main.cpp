#include "alignment/ctc_segment.h"
#include "app/startup.h"
#include "platform/thread_waits.h"
#ifdef QUORLE_TEST_PROGRAM
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>

#include "app/application.h"
#include "app/host.h"
#include "platform/desktop.h"
#include "testing/fake_engine.h"

namespace {

// QUORLE_TEST_MODELS="id:language,..." names models a test installed, which
// the transcription dialog then offers after its catalogue.
quorle::json::Json test_models() {
  using quorle::json::Json;
  Json out = Json::array();
  const char* v = std::getenv("QUORLE_TEST_MODELS");
  for (std::string_view list = v ? v : ""; !list.empty();) {
    const std::string_view item = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), item.size() + 1));
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) continue;
    out.push_back({{"id", std::string(item.substr(0, colon))}, {"language", std::string(item.substr(colon + 1))}});
  }
  return out;
}

// QUORLE_TEST_HOLD_READ="SUFFIX|DIR": while the file DIR/hold exists, the
// answer to the page's next read of a file whose path ends in SUFFIX is held
// (DIR/hold goes, DIR/held comes) until DIR/go exists, at most a minute: a
// test changes the disk between a read and what the page does with it.
struct HeldRead {
  std::string suffix;
  std::filesystem::path dir;
};

const HeldRead* held_read() {
  static const std::unique_ptr<HeldRead> held = []() -> std::unique_ptr<HeldRead> {
    const char* v = std::getenv("QUORLE_TEST_HOLD_READ");
    const std::string_view setting = v ? v : "";
    const std::size_t bar = setting.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == setting.size()) return nullptr;
    return std::make_unique<HeldRead>(
        HeldRead{std::string(setting.substr(0, bar)), std::string(setting.substr(bar + 1))});
  }();
  return held.get();
}

// The reply to hold, or the reply itself when this read is not the one.
quorle::app::Reply hold_if_asked(const std::string& command, const quorle::json::Json& args, quorle::app::Reply reply) {
  namespace fs = std::filesystem;
  const HeldRead* h = held_read();
  if (!h || command != "plugin:fs|read_text_file" || !args.is_object() || !args.contains("path") ||
      !args["path"].is_string())
    return reply;
  const std::string path = args["path"].get<std::string>();
  std::error_code ec;
  if (!path.ends_with(h->suffix) || !fs::remove(h->dir / "hold", ec)) return reply;
  return [reply = std::move(reply), dir = h->dir](quorle::Result<quorle::json::Json> answer) {
    std::thread([reply, dir, answer = std::move(answer)] {
      std::ofstream(dir / "held").put('1');
      for (int i = 0; i < 600 && !fs::exists(dir / "go"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      reply(answer);
    }).detach();
  };
}

}  // namespace
#endif

int main(int argc, char** argv) {
  quorle::platform::settle_thread_waits(argv);
  quorle::alignment::install_ctc_aligner();
#ifdef QUORLE_TEST_PROGRAM
  // The tests' build of the program: end-to-end runs transcribe without model
  // weights, and the speech fixtures show up among the models.
  quorle::testing::install_fake_engine_from_env();
  quorle::app::set_page_config_extra([](quorle::json::Json& config) {
    if (auto models = test_models(); !models.empty()) config["testModels"] = std::move(models);
    // A line text that makes the page's components fail, for the tests of a failing panel.
    if (const char* fault = std::getenv("QUORLE_TEST_FAULT_TEXT"); fault && *fault) config["testFaultText"] = fault;
    // A line text that makes the editor fail once while it is selected, for the tests of its retry.
    if (const char* fault = std::getenv("QUORLE_TEST_EDITOR_FAULT_TEXT"); fault && *fault)
      config["testEditorFaultText"] = fault;
  });
  quorle::app::set_answer_hook(hold_if_asked);
  // A driver cannot reach the native menu nor the title bar: the tests choose
  // its items with `test_choose_menu_item` {id}, as a click would, and close
  // the main window with `test_close_window` or SIGUSR2 (while the page's
  // question is open), as its close button does.
  quorle::platform::desktop::close_on_signal(SIGUSR2, "main");
  quorle::app::StartOptions options;
  options.handler = [](quorle::app::AppContext& app, const std::string& command, quorle::json::Json args,
                       quorle::app::Reply reply) {
    if (command == "test_close_window") {
      quorle::platform::desktop::post([] { quorle::platform::desktop::request_close("main"); });
      return reply(quorle::json::Json());
    }
    if (command != "test_choose_menu_item")
      return quorle::app::handle_command(app, command, std::move(args), std::move(reply));
    const std::string id =
        args.is_object() && args.contains("id") && args["id"].is_string() ? args["id"].get<std::string>() : "";
    quorle::platform::desktop::post([id] { quorle::platform::desktop::activate_menu_item(id); });
    reply(quorle::json::Json());
  };
  return quorle::app::app_main(argc, argv, std::move(options));
#else
  return quorle::app::app_main(argc, argv);
#endif
}
