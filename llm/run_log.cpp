/*
 * Posts run reports to the service through one shared helper. run_log writes the body from a
 * record and checks the answer in full, while post_run_log takes a finished body and ignores the
 * outcome. Both make a single attempt under the given timeout.
 */
#include "llm/run_log.h"

#include "llm/exchange.h"
#include "platform/service_base.h"

namespace quorle::llm {

namespace {

Exchange post(const std::string& token, std::string body, const RunLogOptions& options) {
  http::Options client;  // default settings: proxies from the environment apply
  client.total_timeout = options.timeout;
  return post_service_json(platform::api_base_url() + "/api/run_log/v1", token, std::move(body), client);
}

}  // namespace

Result<void> run_log(const std::string& token, const RunLogRequest& request, const RunLogOptions& options) {
  Exchange ex = post(token, records::to_text(request), options);
  if (ex.state == Exchange::NotSent) return fail("请求失败: " + ex.error);
  // A refusal is handled before an unreadable body, so the status is not lost when both happen.
  if (!ex.accepted())
    return fail("run_log API 返回错误 " + status_display(ex.status) + ": " +
                (ex.state == Exchange::Done ? quoted_body(ex.text) : ""));
  if (ex.state == Exchange::BodyFailed) return fail("解析响应失败: " + ex.error);
  auto r = records::from_text<RunLogResponse>(ex.text);
  if (!r) return fail("解析响应失败: " + r.error());
  // An accepted status is not enough: the record's own flag decides.
  if (!r->success) return fail(r->message.value_or("未知错误"));
  return {};
}

// Dropping the outcome does not make the call asynchronous; it returns once the exchange has ended
// or timed out.
void post_run_log(const std::string& token, std::string body, const RunLogOptions& options) {
  (void)post(token, std::move(body), options);
}

}  // namespace quorle::llm
