#pragma once
// The seam between the window (page calls and events) and the core's commands.
// The dispatcher does not know the window toolkit: a call is a command name and
// a JSON argument object in, one JSON value or one error text out.

#include <functional>
#include <string>

#include "app/state.h"
#include "records/json.h"
#include "records/result.h"

namespace quorle::app {

using json::Json;

// Answers one call exactly once, from any thread.
using Reply = std::function<void(Result<Json>)>;

// Sends the event `event` with `payload` to the window labelled `window` ("main").
using Emit = std::function<void(const std::string& window, const std::string& event, const Json& payload)>;

// Sends an event whose payload is JSON text already written, so a declared
// record keeps its key order and its number forms.
using EmitText = std::function<void(const std::string& window, const std::string& event, const std::string& payload)>;

// What the core reaches besides a call's arguments.
struct AppContext {
  ManagedState state;
  Emit emit = [](const std::string&, const std::string&, const Json&) {};
  // Null: the text goes through `emit` as a parsed value.
  EmitText emit_text;

  void send_text(const std::string& window, const std::string& event, const std::string& payload) const {
    if (emit_text) {
      emit_text(window, event, payload);
    } else if (auto v = json::parse(payload)) {
      emit(window, event, *v);
    }
  }
};

// Runs the named command with its arguments and answers through `reply`; an
// unknown name is answered with "Command NAME not found". The answer is the
// reply parsed back into a value, so record replies lose their declared key
// order here: the window layer should call `dispatch_command` (app/dispatcher.h),
// which answers with the JSON text itself.
void handle_command(AppContext& app, const std::string& command, Json args, Reply reply);

}  // namespace quorle::app
