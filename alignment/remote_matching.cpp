/*
 * Sends the segments and the manuscript to the matching service in one POST and hands back the
 * segments of its reply, logging progress on the way. The length limit is tested before any
 * network use. Failures are then told apart in a fixed order: request not sent, status not
 * accepted, body not received, body not parseable, and last a well-formed reply that reports
 * failure itself. Each ends the call with its own text.
 */
#include "alignment/remote_matching.h"

#include "llm/exchange.h"
#include "platform/log_lines.h"
#include "platform/service_base.h"
#include "records/correction_service.h"
#include "records/json.h"
#include "text/utf8.h"

namespace quorle::alignment {

namespace {

// The lines go out bare: whoever reads the log matches them as they are.
void say(const std::string& line) { platform::print_line(line); }

// An error reply's text: its "message" or "error" string, else the body itself.
std::string error_reply_text(const std::string& body) {
  auto v = json::parse(body);
  if (v && v->is_object()) {
    // "message" wins when both are strings; a "message" of another type, such as null, is passed
    // over and "error" is tried.
    for (const char* key : {"message", "error"}) {
      auto it = v->find(key);
      if (it != v->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return body;
}

}  // namespace

Result<std::vector<SegmentOutput>> match_manuscript_remote(const std::vector<SegmentInput>& segments,
                                                           const std::string& api_token, const std::string& manuscript,
                                                           const RemoteMatchOptions& options) {
  namespace http = platform::http;
  // Counted in code points, not bytes: a common Chinese character takes three bytes in UTF-8, so a
  // text of 6000 of them, about 18000 bytes, still passes.
  const std::size_t length = text::count_code_points(manuscript);
  if (length > kRemoteManuscriptLimit) {
    const std::string error = "文稿内容过长（当前 " + std::to_string(length) + " 字），最多支持 " +
                              std::to_string(kRemoteManuscriptLimit) + " 字";
    say("Validation Error: " + error);
    return fail(error);
  }
  say("Input segments count: " + std::to_string(segments.size()));
  say("Manuscript length: " + std::to_string(length) + " characters");
  // Plain concatenation: a base with a trailing slash keeps it.
  const std::string url = platform::api_base_url() + "/api/draft/v1";
  say("Calling API: " + http::redact_url(url));

  const std::string body = records::to_text(ManuscriptMatchRequest{segments, manuscript});
  http::Options client;  // a fresh client with default settings per call
  client.total_timeout = options.timeout;
  const llm::Exchange ex = llm::post_service_json(url, api_token, body, client);
  if (ex.state == llm::Exchange::NotSent) return fail("无法连接到文稿匹配服务: " + ex.error);

  const std::string status = llm::status_display(ex.status);
  say("API Response status: " + status);
  if (!ex.accepted()) {
    const std::string error = ex.state == llm::Exchange::Done ? error_reply_text(ex.text) : "Unknown error";
    say("API Error (" + status + "): " + error);
    return fail(error);
  }
  // Comes after the status test, so a refused request is reported with its status even when its
  // body could not be read.
  if (ex.state == llm::Exchange::BodyFailed) return fail("无法解析文稿匹配响应: " + ex.error);
  auto reply = records::from_text<FastCorrectionResponse>(ex.text);
  if (!reply) return fail("无法解析文稿匹配响应: " + reply.error());
  say(std::string("API Response: success=") + (reply->success ? "true" : "false"));

  if (reply->success) {
    // Guards the dereferences below: a reply can claim success and carry no result.
    if (!reply->result) return fail("文稿匹配结果不完整");
    say("SUCCESS: Corrected segments count: " + std::to_string(reply->result->segments.size()));
    return std::move(reply->result->segments);
  }
  // A present "message" is used even when empty; the fixed text needs both fields absent.
  const std::string error = reply->message ? *reply->message : reply->error.value_or("文稿匹配失败，但未提供错误信息");
  say("ERROR: " + error);
  return fail(error);
}

}  // namespace quorle::alignment
