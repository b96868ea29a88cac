/*
 * Sends one correction or translation job to the service as a form and turns the answer into a
 * result record or an error text, printing progress on the way. correction_form decides the parts
 * and their order; run_correction_api adds the token header, makes a single attempt and checks the
 * reply from the outside in: transport, status, body, then the service's own success flag.
 */
#include "llm/run_correction_api.h"

#include <cstdio>

#include "llm/exchange.h"
#include "platform/log_lines.h"
#include "platform/service_base.h"

namespace quorle::llm {

namespace {

void say(const std::string& line) { platform::print_line("[RUN-CORRECTION-API] " + line); }

// Prints the error and returns it, so the log and the caller see the same text.
Result<CorrectionResult> failed(const std::string& error) {
  say("ERROR: " + error);
  return fail(error);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> correction_form(const CorrectionCall& c) {
  std::vector<std::pair<std::string, std::string>> parts{{"srt", c.srt}, {"type", c.correction_type}};
  auto add = [&](const char* name, const std::optional<std::string>& v) {
    // Absence alone leaves a part out; a present but empty string is still sent.
    if (v) parts.emplace_back(name, *v);
  };
  if (c.max_line_length) parts.emplace_back("maxLength", std::to_string(*c.max_line_length));
  add("theme", c.title);
  add("rules", c.correction_rules);
  add("topLanguage", c.top_language);
  // Both languages go under the same part name. With bottom "en" and target "ja" the form carries
  // two "language" parts, "en" first.
  add("language", c.bottom_language);
  add("language", c.target_lang);
  add("manuscript", c.manuscript);
  return parts;
}

Result<CorrectionResult> run_correction_api(const CorrectionCall& call, const CorrectionCallOptions& options) {
  say("Starting correction API call...");
  say("Type: " + call.correction_type);
  const std::string url = platform::api_base_url() + "/api/translation/v1";
  say("Calling API: " + http::redact_url(url));

  http::Options client;  // default settings: proxies from the environment apply
  client.connect_timeout = options.connect_timeout;
  client.low_speed_bytes = options.low_speed_bytes;
  client.low_speed_time = options.low_speed_time;
  http::Request req{"POST", url, {{"Authorization", bearer(call.api_token)}}, ""};
  req.form.emplace();
  for (auto& [name, value] : correction_form(call)) req.form->push_back({name, value, "", ""});

  Exchange ex = exchange(req, client);
  if (ex.state == Exchange::NotSent) return failed("请求失败: " + ex.error);
  say("Response status: " + status_display(ex.status));
  // The status is judged before the body, so a refusal whose body could not be read is still
  // reported with its status.
  if (!ex.accepted())
    return failed("HTTP 错误 " + status_display(ex.status) + ": " +
                  (ex.state == Exchange::Done ? quoted_body(ex.text) : std::string("Unknown error")));
  if (ex.state == Exchange::BodyFailed) return failed("解析响应失败: " + ex.error);
  auto r = records::from_text<CorrectionResponse>(ex.text);
  if (!r) return failed("解析响应失败: " + r.error());
  say(std::string("API Response: success=") + (r->success ? "true" : "false"));
  if (!r->success) return failed("接口返回失败: " + r->error.value_or("Unknown error"));
  // A reply can claim success and carry no result; this check must come before the dereferences
  // below.
  if (!r->result) return fail("接口返回数据格式错误");
  say("SUCCESS: result type=" + r->result->type);
  return std::move(*r->result);
}

}  // namespace quorle::llm
