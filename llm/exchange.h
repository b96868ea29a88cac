#pragma once
// One request to a service and how it ended, in the terms the service calls
// word their errors in: nothing came back, the reply's body broke off, or a
// whole reply arrived.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace quorle::llm {

namespace http = platform::http;

struct Exchange {
  enum State {
    NotSent,     // no reply: connection, time-out before the head, refused URL or header
    BodyFailed,  // the head arrived, its body did not
    Done,
  } state = NotSent;
  long status = 0;
  std::string text;   // Done: the body as text
  std::string error;  // NotSent, BodyFailed: the client's description

  bool accepted() const { return status >= 200 && status <= 299; }
};

Exchange exchange(const http::Request& request, const http::Options& options);

// A reply body as quoted in an error text: at most kQuotedBodyBytes of it, cut
// at a character boundary, with "…" when something was left out.
inline constexpr std::size_t kQuotedBodyBytes = 1000;
std::string quoted_body(std::string_view text);

// "500 Internal Server Error"; a code without a standard phrase is followed
// by "<unknown status code>".
std::string status_display(long status);

// "Bearer " + token; the client refuses it before sending when it holds a
// line break or another control character.
inline std::string bearer(const std::string& token) { return "Bearer " + token; }

// A JSON body posted to the maker's service at `url` with the token as bearer.
Exchange post_service_json(const std::string& url, const std::string& token, std::string body,
                           const http::Options& options);

}  // namespace quorle::llm
