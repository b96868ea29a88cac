#pragma once
// The command table: every command the page can call, with its arguments in
// reading order, the values the shell supplies, its reply and its body.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "app/dispatcher.h"
#include "records/record.h"

namespace quorle::app {

enum class Kind { Sync, Async };

// Values a command gets from the shell instead of the payload.
enum Shell : unsigned {
  NoShell = 0,
  Application = 1,
  CallingWindow = 2,
  TranscriptionCancel = 4,
  AiCancel = 8,
};

// An argument type: its name as the table writes it, its reader's verdict on
// a JSON value (the reason text on refusal), and the C++ type a body reads.
struct ArgType {
  std::string_view name;
  Result<void> (*check)(const Json& value, const ArgType& type);
  const std::type_info* held;
};

struct ArgSpec {
  std::string_view key;
  const ArgType* type;
  bool optional = false;
};

class Call;

// A body's successful reply: JSON text, compact.
struct Answer {
  std::string text;
  static Answer null() { return {"null"}; }
  // A value built at run time: objects with keys in ascending byte order.
  static Answer value(const Json& v) { return {json::dump(v)}; }
  // A declared record (or list of them), keys in declaration order.
  template <class T>
  static Answer record(const T& r) {
    return {records::to_text(r)};
  }
};

using Body = Result<Answer> (*)(Call& call);

struct Command {
  std::string_view name;
  Kind kind;
  std::vector<ArgSpec> args;  // payload arguments in reading order
  unsigned shell;             // Shell bits
  std::string_view reply;     // the reply form
  Body body;                  // null: not built yet
};

// All commands, sorted by name.
std::span<const Command> command_table();
// The command named exactly `name`, or null. Allocates nothing.
const Command* find_command(std::string_view name);

// What a body sees: its arguments (already read and checked), the application,
// the calling window and the cancel flags its row names.
class Call {
 public:
  Call(AppContext& app, const Command& command, const Invoke& request) : app_(app), cmd_(command), req_(request) {}

  AppContext& app() const { return app_; }
  const Command& command() const { return cmd_; }
  const std::string& window() const { return req_.window; }
  // Sends an event to the calling window.
  void emit(const std::string& event, const Json& payload) const { app_.emit(req_.window, event, payload); }

  // A required argument.
  template <class T>
  T arg(std::string_view key) const {
    return read<T>(member(key, typeid(T)));
  }
  // An optional argument: nullopt when absent or null.
  template <class T>
  std::optional<T> opt_arg(std::string_view key) const {
    const Json& v = member(key, typeid(T));
    if (v.is_null()) return std::nullopt;
    return read<T>(v);
  }

  std::shared_ptr<std::atomic<bool>> transcription_cancel;
  std::shared_ptr<std::atomic<bool>> ai_cancel;

 private:
  // The payload member of an argument of the row; a body asking for a key or
  // type its row does not declare is a programming error and stops.
  const Json& member(std::string_view key, const std::type_info& type) const;
  [[noreturn]] static void unreadable(const std::string& why);
  template <class T>
  static T read(const Json& v) {
    auto r = records::from_value<T>(v);
    if (!r) unreadable(r.error());
    return std::move(*r);
  }

  AppContext& app_;
  const Command& cmd_;
  const Invoke& req_;
};

// The invalid-args text of the argument `key` of `command`.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Bodies built in this folder.
Result<Answer> cancel_transcription(Call& call);
Result<Answer> cancel_ai_operation(Call& call);
Result<Answer> get_app_json_data(Call& call);
Result<Answer> set_app_json_data(Call& call);

}  // namespace quorle::app
