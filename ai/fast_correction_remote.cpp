/*
 * Sends the segments to the service in one JSON request and returns the corrected ones from its
 * reply. Failures are sorted out in the order they can occur: the request not sent, a refused
 * status, an unreadable body, and last a reply that itself reports failure. Each gives its own
 * error text, and none returns partial segments.
 */
#include "ai/fast_correction_remote.h"

#include <cstdio>

#include "llm/exchange.h"
#include "platform/log_lines.h"
#include "platform/service_base.h"
#include "records/correction_service.h"

namespace quorle::ai {

namespace {

void say(const std::string& line) { platform::print_line("[FAST-CORRECTION] " + line); }

}  // namespace

// The token and the timeout are not part of the body; they go to the request separately.
std::string fast_correction_body(const FastCorrectionCall& call) {
  return records::to_text(FastCorrectionRequest{call.segments, call.max_subtitle_length, call.from});
}

Result<std::vector<SegmentOutput>> fast_correction_remote(const FastCorrectionCall& call,
                                                          const FastCorrectionOptions& options) {
  namespace http = platform::http;
  say("Starting remote API correction...");
  say("Input segments count: " + std::to_string(call.segments.size()));
  say("Max subtitle length: " + std::to_string(call.max_subtitle_length));
  // Plain concatenation: a base with a trailing slash keeps it.
  const std::string url = platform::api_base_url() + "/api/fast-correction/v2";
  say("Calling API: " + http::redact_url(url));

  http::Options client;  // default settings: proxies from the environment apply
  client.total_timeout = options.timeout;
  llm::Exchange ex = llm::post_service_json(url, call.api_token, fast_correction_body(call), client);
  // Must come before the status is used, since a request that was never sent has no reply to
  // describe.
  if (ex.state == llm::Exchange::NotSent) return fail("Failed to call fast-correction API: " + ex.error);

  const std::string status = llm::status_display(ex.status);
  say("API Response status: " + status);
  // The status is judged before the body, so a refusal is reported as such even if its body could
  // not be read; "Unknown error" then stands in for the text.
  if (!ex.accepted())
    return fail("Fast-correction API failed with status " + status + ": " +
                (ex.state == llm::Exchange::Done ? llm::quoted_body(ex.text) : std::string("Unknown error")));
  if (ex.state == llm::Exchange::BodyFailed) return fail("Failed to parse fast-correction API response: " + ex.error);
  auto reply = records::from_text<FastCorrectionResponse>(ex.text);
  if (!reply) return fail("Failed to parse fast-correction API response: " + reply.error());

  // An accepted status is not enough: the reply's own flag decides, and success without a result
  // is still a failure.
  if (reply->success) {
    if (!reply->result) return fail("Missing fast-correction result");
    say("SUCCESS: Corrected segments count: " + std::to_string(reply->result->segments.size()));
    return std::move(reply->result->segments);
  }
  // The message wins over the error field. With no message and an error of "busy", the text ends
  // in "failed: busy"; with neither, in "Unknown error".
  const std::string reason = reply->message ? *reply->message : reply->error.value_or("Unknown error");
  const std::string error = "Fast-correction API failed: " + reason;
  say("ERROR: " + error);
  return fail(error);
}

}  // namespace quorle::ai
