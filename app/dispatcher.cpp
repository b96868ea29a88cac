/*
 * Finds a command's table row, checks the call's arguments against it, runs the body and sends one
 * reply. dispatch_command runs a Sync command on the calling thread and hands the others to the
 * shared pool; both ways go through the same run step, which fills the cancel flags before the
 * body starts. Bodies then read their arguments through Call::member, which checks each read
 * against the same row. handle_command wraps this path and parses the reply text back into a
 * value.
 */
#include "app/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/commands.h"
#include "platform/thread_pool.h"

namespace quorle::app {

namespace {

// The flag a row names, from the managed state, or the text for a flag start-up did not register.
template <class Flag>
Result<std::shared_ptr<std::atomic<bool>>> shell_flag(AppContext& app, const Command& cmd, const char* type) {
  // The pointer handed out shares one atomic with the managed state, so a cancel set elsewhere
  // reaches a running body.
  auto f = app.state.get<Flag>();
  if (!f)
    return fail("state not managed for field `" + std::string(type) + "` on command `" + std::string(cmd.name) +
                "`. You must call `.manage()` before using this command");
  return f->flag;
}

// Reads every argument in order; the first that fails rejects the call.
Result<void> read_arguments(const Command& cmd, const Invoke& req, Call& call, AppContext& app) {
  // Flags come before arguments, so a flag that was not registered is reported ahead of a bad
  // argument.
  if (cmd.shell & TranscriptionCancel) {
    auto f = shell_flag<TranscriptionCancelFlag>(app, cmd, "TranscriptionCancelFlag");
    if (!f) return fail(f.error());
    call.transcription_cancel = *f;
  }
  if (cmd.shell & AiCancel) {
    auto f = shell_flag<AiOperationCancelFlag>(app, cmd, "AiOperationCancelFlag");
    if (!f) return fail(f.error());
    call.ai_cancel = *f;
  }
  for (const ArgSpec& a : cmd.args) {
    // The test sits inside the loop, so a command that takes no arguments accepts a bytes payload.
    if (req.bytes_payload)
      return fail(invalid_args(a.key, cmd.name,
                               "command " + std::string(cmd.name) + " expected a value for key " + std::string(a.key) +
                                   " but the IPC call used a bytes payload"));
    const Json* v = nullptr;
    if (req.payload.is_object()) {
      auto it = req.payload.find(a.key);
      if (it != req.payload.end()) v = &*it;
    }
    if (!v) {
      if (a.optional) continue;
      return fail(invalid_args(a.key, cmd.name,
                               "command " + std::string(cmd.name) + " missing required key " + std::string(a.key)));
    }
    // For an optional argument null counts as left out; for a required one it goes on to the type
    // check.
    if (a.optional && v->is_null()) continue;
    if (auto r = a.type->check(*v, *a.type); !r) return fail(invalid_args(a.key, cmd.name, r.error()));
  }
  return {};
}

void run(AppContext& app, const Command& cmd, const Invoke& req) {
  Call call(app, cmd, req);
  if (auto r = read_arguments(cmd, req, call, app); !r) {
    req.reply(fail(r.error()));
    return;
  }
  if (!cmd.body) {
    req.reply(fail("Command " + std::string(cmd.name) + " is not built yet"));
    return;
  }
  // Result needs a value before the try block; the body's answer or the caught error replaces this
  // one.
  Result<Answer> out = fail("");
  try {
    out = cmd.body(call);
  } catch (const std::exception& e) {
    // A body must answer; a stray exception still ends the call, as an error.
    out = fail("Command " + std::string(cmd.name) + " failed: " + e.what());
  }
  if (!out) {
    req.reply(fail(out.error()));
    return;
  }
  req.reply(std::move(out->text));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string s;
  // The fixed text takes 14 + 15 + 3 = 32 characters, so 40 plus the three parts holds the message
  // without growing.
  s.reserve(40 + key.size() + command.size() + reason.size());
  s.append("invalid args `").append(key).append("` for command `").append(command).append("`: ").append(reason);
  return s;
}

// The reference points into the request's payload, or to the static null for an absent argument,
// so it must not outlive the request. Reading an undeclared key, or one as another type than the
// row holds, is a mismatch between body and table and ends the process.
const Json& Call::member(std::string_view key, const std::type_info& type) const {
  static const Json absent;
  for (const ArgSpec& a : cmd_.args) {
    if (a.key != key) continue;
    if (*a.type->held != type)
      unreadable("command " + std::string(cmd_.name) + " reads `" + std::string(key) + "` as another type");
    if (!req_.payload.is_object()) return absent;
    auto it = req_.payload.find(key);
    return it == req_.payload.end() ? absent : *it;
  }
  unreadable("command " + std::string(cmd_.name) + " has no argument `" + std::string(key) + "`");
}

void Call::unreadable(const std::string& why) {
  std::fprintf(stderr, "[dispatcher] %s\n", why.c_str());
  std::abort();
}

bool dispatch_command(AppContext& app, Invoke&& request) {
  const Command* cmd = find_command(request.command);
  if (!cmd) return false;
  if (cmd->kind == Kind::Sync) {
    // The reply has been sent by the time this returns.
    run(app, *cmd, request);
  } else {
    // The task owns the request; nothing keeps a handle to it.
    platform::shared_pool().submit([&app, cmd, req = std::move(request)] { run(app, *cmd, req); });
  }
  return true;
}

void manage_command_state(ManagedState& state) {
  state.manage(TranscriptionCancelFlag{});
  state.manage(AiOperationCancelFlag{});
}

void handle_command(AppContext& app, const std::string& command, Json args, Reply reply) {
  Invoke req{command, std::move(args), false, "main", nullptr};
  // The lambda keeps its own copy of reply, because the not-found path below still calls the
  // original.
  req.reply = [reply](Result<std::string> r) {
    if (!r) {
      reply(fail(r.error()));
      return;
    }
    auto v = json::parse(*r);
    if (!v) {
      reply(fail(v.error()));
      return;
    }
    reply(std::move(*v));
  };
  if (!dispatch_command(app, std::move(req))) reply(fail("Command " + command + " not found"));
}

}  // namespace quorle::app
