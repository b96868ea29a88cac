#pragma once
// A stand-in for the maker's online transcription service and the object
// storage it sends uploads to, both on one local server on 127.0.0.1.
//
// The service starts tasks, hands out upload targets that point at the
// storage route of this server (or at any address a test sets), and answers
// transcription requests from a script. The storage route checks the form
// upload the way the real storage would refuse it: the four fields in order,
// the key and token it handed out, a two-day lifetime and a WAV file.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/local_server.h"

namespace quorle::testing {

struct FormField {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string value;
};

struct OnlineRequest {
  std::string path;
  std::string authorization;  // "" when absent
  std::string body;           // JSON requests
  std::vector<FormField> form;
  std::string field(const std::string& name) const;  // "" when absent
};

struct OnlineReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class FakeOnlineService {
 public:
  FakeOnlineService();
  FakeOnlineService(const FakeOnlineService&) = delete;
  FakeOnlineService& operator=(const FakeOnlineService&) = delete;

  // What API_URL should hold.
  std::string url() const { return server_.url(""); }
  // The storage's form-post address.
  std::string storage_url() const { return server_.url(kStoragePath); }

  // Replaces the built-in answer of a path with these replies in turn (the
  // last one repeats).
  void script(const std::string& path, std::vector<OnlineReply> replies);
  // How long the built-in transcription answer takes.
  void set_transcription_delay(std::chrono::milliseconds delay);
  // The upload address the next upload targets name.
  void set_upload_url(const std::string& url);
  // A transcription reply with these segment values and SRT text, after `delay`.
  static OnlineReply transcription(const std::string& segments_json, const std::string& srt,
                                   std::chrono::milliseconds delay = {});

  std::vector<OnlineRequest> log() const;
  std::vector<OnlineRequest> requests_to(const std::string& path) const;
  // Why the storage refused the last upload ("" when it took it).
  std::string storage_complaint() const;

  static constexpr const char* kStoragePath = "/storage/form-upload";

 private:
  OnlineReply answer(const OnlineRequest& r);
  std::string check_upload(const OnlineRequest& r);

  LocalServer server_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<OnlineReply>>> scripts_;
  std::vector<std::size_t> next_;
  std::vector<OnlineRequest> log_;
  std::string upload_url_;
  std::chrono::milliseconds delay_{0};
  int task_id_ = 700;
  int targets_ = 0;
  std::vector<std::pair<std::string, std::string>> issued_;  // key, token
  std::vector<std::string> stored_keys_;
  std::string complaint_;
};

}  // namespace quorle::testing
