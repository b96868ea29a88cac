#include "llm/ai_task.h"

#include "llm/exchange.h"
#include "llm/llm.h"
#include "platform/service_base.h"
#include "records/service.h"

namespace quorle::llm {

using json::Json;

namespace {

Exchange post(const std::string& path, const std::string& token, const Json& body, const ServiceCallOptions& options) {
  return post_service_json(platform::api_base_url() + path, token, json::dump(body),
                           build_service_http_client(options.timeout));
}

Result<bool> end_reply(const Exchange& ex) {
  if (ex.state == Exchange::NotSent) return fail("Failed to send request to end task: " + ex.error);
  if (!ex.accepted()) return fail("End task failed: " + (ex.state == Exchange::Done ? quoted_body(ex.text) : "Unknown error"));
  if (ex.state == Exchange::BodyFailed) return fail("Failed to read response: " + ex.error);
  auto r = records::from_text<TaskEndResponse>(ex.text);
  if (!r) return fail("Failed to parse task end response: " + r.error());
  return r->success;
}

// The words of a start the service turned down with "success" false.
std::string refusal_text(const std::string& body) {
  const std::string fallback = "调用失败，请稍后重试";
  auto v = json::parse(body);
  if (!v || !v->is_object()) return fallback;
  if (auto e = v->find("error"); e != v->end()) return e->is_string() ? e->get<std::string>() : fallback;
  if (auto m = v->find("message"); m != v->end() && m->is_string()) return m->get<std::string>();
  return fallback;
}

}  // namespace

// The service is reached the way the chat endpoints are: never through a proxy.
platform::http::Options build_service_http_client(std::chrono::milliseconds timeout) {
  return build_llm_http_client(timeout);
}

Result<std::string> start_ai_task(const std::string& token, const std::string& task_type,
                                  const std::optional<std::string>& model_name, const ServiceCallOptions& options) {
  Json body = {{"app", "quorle"}, {"model_name", model_name.value_or("")}, {"new_task", true}, {"type", task_type}};
  Exchange ex = post("/api/task/start_v2", token, body, options);
  if (ex.state == Exchange::NotSent) return fail("Failed to send request to start task: " + ex.error);
  if (!ex.accepted()) {
    if (ex.state != Exchange::Done) return fail("Unknown error");
    // A refused start keeps the service's own words.
    auto v = json::parse(ex.text);
    if (v && v->is_object())
      if (auto m = v->find("message"); m != v->end() && m->is_string()) return fail(m->get<std::string>());
    return fail(quoted_body(ex.text));
  }
  if (ex.state == Exchange::BodyFailed) return fail("Failed to read response: " + ex.error);
  auto r = records::from_text<TaskStartResponse>(ex.text);
  if (!r) return fail("Failed to parse task start response: " + r.error());
  if (!r->success) return fail(refusal_text(ex.text));
  if (!r->result) return fail("Missing task start result");
  return std::to_string(r->result->id);
}

Result<bool> end_ai_task(const std::string& token, const std::string& task_id, const std::string& task_type,
                         const std::vector<Json>& segments, std::uint32_t call_nums, std::uint32_t input_tokens,
                         std::uint32_t output_tokens, std::uint32_t asr_time, const std::string& model_name,
                         const ServiceCallOptions& options) {
  Json body = {{"asr_time", asr_time},       {"call_nums", call_nums}, {"input_tokens", input_tokens},
               {"model_name", model_name},   {"new_task", true},       {"output_tokens", output_tokens},
               {"segments", Json(segments)}, {"status", "completed"},  {"task_id", task_id},
               {"type", task_type}};
  return end_reply(post("/api/task/end", token, body, options));
}

Result<bool> end_ai_task_failed(const std::string& token, const std::string& task_id, const std::string& error,
                                const ServiceCallOptions& options) {
  Json body = {{"error", error}, {"status", "failed"}, {"task_id", task_id}};
  return end_reply(post("/api/task/end", token, body, options));
}

}  // namespace quorle::llm
