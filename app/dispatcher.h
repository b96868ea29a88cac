#pragma once
// The command dispatcher: one invoke request in, exactly one answer out.
//
// `dispatch_command` is what the window layer installs as its handler; it
// answers with the reply's JSON text, so records keep their declared key
// order. `handle_command` (host.h) is the same call answered with a parsed value.

#include <functional>
#include <string>

#include "app/host.h"

namespace quorle::app {

// Answers one call once, from any thread: the reply's JSON text (compact), or
// the error text that rejects the call.
using TextReply = std::function<void(Result<std::string>)>;

// One call of the page.
struct Invoke {
  std::string command;
  Json payload = Json::object();  // the arguments by key
  bool bytes_payload = false;     // the call carried a raw byte body instead of JSON arguments
  std::string window = "main";    // the calling window
  TextReply reply;
};

// True when `request.command` names a command: that command now answers the
// call (later, from the shared pool, for asynchronous commands). False when no
// command has the name: the request is dropped unanswered, and the caller
// rejects it with "Command NAME not found". `app` must outlive every call in
// flight (in the program it lives as long as the process).
bool dispatch_command(AppContext& app, Invoke&& request);

// Registers the managed state the commands need (the two cancel flags), as
// start-up does; values registered before are kept.
void manage_command_state(ManagedState& state);

}  // namespace quorle::app
