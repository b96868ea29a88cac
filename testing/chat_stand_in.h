#pragma once
// A user's own chat-completion endpoint on 127.0.0.1 whose answers follow the
// prompt: SRT blocks come back translated through a table, the error
// detection flags and the correction fixes the lines it is told to, and a
// chapter request gets a fixed chapter list. Every request is logged.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "records/json.h"
#include "testing/script_server.h"

namespace quorle::testing {

class ChatStandIn {
 public:
  struct Fix {
    int index;         // the line's position in the document
    std::string line;  // the whole line's text as sent
    std::string fixed;
    std::string wrong, correct;
  };

  ChatStandIn();

  // The endpoint a user would type ("http://127.0.0.1:PORT/v1").
  std::string endpoint() const { return server_.url("/v1"); }
  static constexpr const char* kChatPath = "/v1/chat/completions";

  void translate(std::map<std::string, std::string> table);  // unknown texts come back as "EN " + text
  void fix(std::vector<Fix> fixes);
  void chapters(json::Json list);
  // Detection replies wait this long first (a slow reply to cancel during).
  void delay_detection(std::chrono::milliseconds d);

  // The requests of one kind so far: "translation", "detection", "correction", "chapters".
  std::vector<LoggedRequest> requests(const std::string& kind) const;
  ScriptServer& server() { return server_; }

  // Every message text of a chat request, joined by line feeds.
  static std::string message_text(const LoggedRequest& r);
  static std::string kind_of(const std::string& text);

 private:
  ScriptedReply answer(const LoggedRequest& r);

  ScriptServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> table_;
  std::vector<Fix> fixes_;
  json::Json chapters_ = json::Json::array();
  std::chrono::milliseconds detection_delay_{0};
};

}  // namespace quorle::testing
