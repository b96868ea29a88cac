#include "testing/online_service.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

namespace quorle::testing {

using nlohmann::json;

std::string OnlineRequest::field(const std::string& name) const {
  for (const auto& f : form)
    if (f.name == name) return f.value;
  return "";
}

FakeOnlineService::FakeOnlineService() {
  auto& s = server_.routes();
  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    OnlineRequest r;
    r.path = req.path;
    r.authorization = req.has_header("Authorization") ? req.get_header_value("Authorization") : "";
    if (req.is_multipart_form_data()) {
      read(
          [&](const httplib::MultipartFormData& part) {
            r.form.push_back(FormField{part.name, part.filename, part.content_type, ""});
            return true;
          },
          [&](const char* data, std::size_t n) {
            r.form.back().value.append(data, n);
            return true;
          });
    } else {
      read([&](const char* data, std::size_t n) {
        r.body.append(data, n);
        return true;
      });
    }
    OnlineReply reply = answer(r);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  server_.start();
  upload_url_ = storage_url();
}

void FakeOnlineService::script(const std::string& path, std::vector<OnlineReply> replies) {
  std::lock_guard lock(mu_);
  scripts_.emplace_back(path, std::move(replies));
  next_.push_back(0);
}

void FakeOnlineService::set_transcription_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void FakeOnlineService::set_upload_url(const std::string& url) {
  std::lock_guard lock(mu_);
  upload_url_ = url;
}

OnlineReply FakeOnlineService::transcription(const std::string& segments_json, const std::string& srt,
                                             std::chrono::milliseconds delay) {
  json result = {{"text", "全文"},
                 {"duration", 12.5},
                 {"segments", json::parse(segments_json)},
                 {"task_id", "t-1"},
                 {"call_nums", "1"},
                 {"type", "asr"},
                 {"srt", srt},
                 {"remain_call_nums", 41},
                 {"execution_time", 3.25}};
  return OnlineReply{200, json{{"success", true}, {"result", result}}.dump(), delay};
}

std::vector<OnlineRequest> FakeOnlineService::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<OnlineRequest> FakeOnlineService::requests_to(const std::string& path) const {
  std::vector<OnlineRequest> out;
  for (auto& r : log())
    if (r.path == path) out.push_back(r);
  return out;
}

std::string FakeOnlineService::storage_complaint() const {
  std::lock_guard lock(mu_);
  return complaint_;
}

OnlineReply FakeOnlineService::answer(const OnlineRequest& r) {
  std::lock_guard lock(mu_);
  log_.push_back(r);
  // The last script of a path wins.
  for (std::size_t i = scripts_.size(); i-- > 0;) {
    if (scripts_[i].first != r.path) continue;
    auto& replies = scripts_[i].second;
    if (replies.empty()) break;
    return replies[std::min(next_[i]++, replies.size() - 1)];
  }
  if (r.path == "/api/task/start_v2")
    return {200, json{{"success", true}, {"result", {{"id", ++task_id_}}}, {"trace", {{"traceId", "t"}, {"spanId", "s"}}}}
                     .dump()};
  if (r.path == "/api/task/end") return {200, R"({"success":true})"};
  if (r.path == "/api/upload_url/v1") {
    auto body = json::parse(r.body, nullptr, false);
    std::string name = body.is_object() && body.contains("key") && body["key"].is_string() ? body["key"].get<std::string>() : "";
    std::string key = "audio/" + name;
    std::string token = "upload-token-" + std::to_string(++targets_);
    issued_.emplace_back(key, token);
    return {200, json{{"success", true}, {"result", {{"token", token}, {"key", key}, {"url", upload_url_}}}}.dump()};
  }
  if (r.path == kStoragePath) {
    complaint_ = check_upload(r);
    if (!complaint_.empty()) return {400, json{{"error", complaint_}}.dump()};
    stored_keys_.push_back(r.field("key"));
    return {200, json{{"hash", "Fq-hash"}, {"key", r.field("key")}}.dump()};
  }
  if (r.path == "/api/transcribe/v11") {
    const std::string key = r.field("upload_key");
    if (std::find(stored_keys_.begin(), stored_keys_.end(), key) == stored_keys_.end())
      return {400, json{{"success", false}, {"message", "unknown upload key"}}.dump()};
    return transcription(R"([{"text":"你好世界。","start":0,"end":1.5},{"text":"第二句","start":1.5,"end":3}])", "", delay_);
  }
  return {404, R"({"message":"no such path"})"};
}

std::string FakeOnlineService::check_upload(const OnlineRequest& r) {
  if (!r.authorization.empty()) return "upload carries an Authorization header";
  const char* names[] = {"key", "token", "x-qn-meta-deleteAfterDays", "file"};
  if (r.form.size() != 4) return "expected 4 form fields, got " + std::to_string(r.form.size());
  for (std::size_t i = 0; i < 4; ++i)
    if (r.form[i].name != names[i]) return "field " + std::to_string(i) + " is " + r.form[i].name;
  bool issued = false;
  for (const auto& [key, token] : issued_) issued = issued || (key == r.form[0].value && token == r.form[1].value);
  if (!issued) return "key and token were not handed out together";
  if (r.form[2].value != "2") return "deleteAfterDays is " + r.form[2].value;
  const FormField& file = r.form[3];
  if (file.filename.empty()) return "file has no file name";
  if (file.value.compare(0, 4, "RIFF") != 0 || file.value.size() < 44) return "file is not a WAV file";
  for (std::size_t i = 0; i < 3; ++i)
    if (!r.form[i].filename.empty()) return r.form[i].name + " is sent as a file";
  return "";
}

}  // namespace quorle::testing
