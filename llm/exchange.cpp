#include "llm/exchange.h"

#include <variant>

namespace quorle::llm {

Exchange exchange(const http::Request& request, const http::Options& options) {
  Exchange out;
  auto r = http::fetch(request, options);
  if (auto* res = std::get_if<http::Response>(&r)) {
    out.state = Exchange::Done;
    out.status = res->head.status;
    out.text = http::body_text(res->head, res->body);
    return out;
  }
  const auto& f = std::get<http::Failure>(r);
  out.error = f.message;
  if (f.head && (f.kind == http::Failure::Body || f.kind == http::Failure::Cancelled)) {
    out.state = Exchange::BodyFailed;
    out.status = f.head->status;
  }
  return out;
}

std::string quoted_body(std::string_view text) {
  if (text.size() <= kQuotedBodyBytes) return std::string(text);
  std::size_t cut = kQuotedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string status_display(long status) {
  std::string phrase(http::reason_phrase(status));
  return std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
}

Exchange post_service_json(const std::string& url, const std::string& token, std::string body,
                           const http::Options& options) {
  http::Request req{"POST", url, {{"Authorization", bearer(token)}, {"Content-Type", "application/json"}},
                    std::move(body)};
  return exchange(req, options);
}

}  // namespace quorle::llm
