/*
 * Builds one chat request, posts it to each candidate URL in turn and digs the reply text and
 * token counts out of whatever JSON comes back. call_llm_api drives it all: the body and the URL
 * list are made once, then every attempt sends that same body. A refused or unsent request moves
 * on to the next attempt, but an accepted reply ends the call, whether its content is usable or
 * not. The extraction helpers look into nested "data" and "result" objects by calling themselves.
 */
#include "llm/llm.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include "llm/exchange.h"
#include "records/utf8.h"

namespace quorle::llm {

using json::Json;

namespace {

// The retry notes and the wait test for attempt 1 and say "(1/2)", so a change here must be
// carried through there too. With two candidate URLs a call sends at most four requests.
constexpr int kAttemptsPerUrl = 2;

// Text that is not valid UTF-8 comes back untrimmed. The result is a view into the argument, which
// must outlive it.
std::string_view trimmed(std::string_view s) { return utf8::is_valid(s) ? utf8::trim(s) : s; }

// Sleeps for `d`, or less when `cancel` is raised; false when cancelled.
bool wait(std::chrono::milliseconds d, const std::atomic<bool>* cancel) {
  // Sleeping in slices of at most 20 ms bounds how long a raised `cancel` goes unnoticed. The
  // steady clock keeps changes of the system time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel && cancel->load()) return false;
    auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
  // Catches a cancel raised during the last slice, or before a wait of zero length.
  return !(cancel && cancel->load());
}

// Null when `v` is not an object or lacks the key; a member that is present as JSON null still
// gives a pointer. The pointer is into `v` and lives no longer than it.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string join_lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// A count as a reply may give it: a whole JSON number or a decimal string
// ("+5" included) that fits in 32 bits unsigned.
std::optional<std::uint32_t> usable_count(const Json& v) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  // Reached by signed integers only, since unsigned ones were settled above; a fraction such as
  // 1.5 matches no branch and is not usable.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= static_cast<std::int64_t>(max)) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    if (s.starts_with('+')) s.remove_prefix(1);
    // After one leading "+" is dropped, another sign is refused, so "+5" gives 5 while "++5" and
    // "+-5" give nothing.
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole string must be consumed: "12a" stops early, and "4294967296" is out of range, so
    // both are refused.
    if (ec == std::errc() && p == s.data() + s.size()) return n;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> usage_in(const Json& reply, const std::vector<std::string_view>& keys) {
  const Json* usage = member(reply, "usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = usage->find(std::string(key));
    if (it == usage->end()) continue;
    // An unusable value does not end the search: {"prompt_tokens":null,"input_tokens":7} gives 7
    // for those two keys.
    if (auto n = usable_count(*it)) return n;
  }
  return std::nullopt;
}

}  // namespace

platform::http::Options build_llm_http_client(std::chrono::milliseconds timeout) {
  platform::http::Options o;
  o.env_proxy = false;
  o.proxy.clear();
  o.total_timeout = timeout;
  return o;
}

ChatCompletionRequest chat_completion_request(const std::string& model, const std::string& prompt,
                                              const std::string& text, const std::optional<std::string>& format,
                                              std::optional<bool> thinking) {
  // Only the exact format "json" switches to JSON mode. Another format reaches the body only
  // inside `options`, and only when `thinking` is set.
  const bool json_reply = format && *format == "json";
  ChatCompletionRequest r;
  r.model = model;
  r.messages.push_back({"system", {{"text", prompt}}});
  std::string user = json_reply ? std::string(kJsonInstruction) + text : text;
  // A blank user text adds no user message. In JSON mode the instruction is already in front, so
  // that message is always there.
  if (!trimmed(user).empty()) r.messages.push_back({"user", {{"text", std::move(user)}}});
  if (json_reply) {
    r.format = "json";
    r.response_format = ResponseFormat{};
  }
  // False is left out at the top level and shows up only in `options`; true is written in all
  // three places.
  if (thinking == true) {
    r.thinking = true;
    r.enable_thinking = true;
  }
  if (thinking || json_reply) r.options = ChatOptions{format, thinking};
  return r;
}

std::vector<std::string> chat_completion_urls(std::string_view endpoint) {
  std::string first(trimmed(endpoint));
  // One empty entry rather than an empty list, so that call_llm_api makes an attempt and has an
  // error to report.
  if (first.empty()) return {""};
  // The path is extended; a query or fragment stays at the end.
  std::string_view base = first;
  // Without a query or fragment the search gives npos; the clamp to the size makes `rest` empty
  // where substr would throw. For a path "/v1/?k=1", `rest` is "?k=1", the base shrinks to "/v1"
  // and the second URL ends in "/v1/chat/completions?k=1".
  const std::string_view rest = base.substr(std::min(base.find_first_of("?#"), base.size()));
  base.remove_suffix(rest.size());
  while (base.ends_with('/')) base.remove_suffix(1);
  // An endpoint that already names a completion path is used alone and exactly as given, trailing
  // slashes included.
  for (std::string_view suffix : {"/chat/completions", "/responses", "/completions"})
    if (base.ends_with(suffix)) return {first};
  std::string second = std::string(base) + "/chat/completions" + std::string(rest);
  if (second == first) return {first};
  return {first, second};
}

// A plain string is returned even when empty, but an array without any non-empty text gives
// nothing, which lets the caller try other places. [{"text":"a"},{"text":""},{"value":"b"}] gives
// "a" and "b" on two lines.
std::optional<std::string> llm_content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& part : content) {
    for (const char* key : {"text", "content", "value"}) {
      const Json* v = member(part, key);
      if (!v) continue;
      if (v->is_string() && !v->get_ref<const std::string&>().empty()) texts.push_back(v->get<std::string>());
      break;  // only the first key that is present counts
    }
  }
  if (texts.empty()) return std::nullopt;
  return join_lines(texts);
}

// Tries the shapes in a fixed order and takes the first that yields text: the first choice's
// message, its "text", "output_text", the "output" items, then the same search inside "data" and
// "result". Later choices are ignored.
std::optional<std::string> extract_llm_content(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (const Json* choices = member(reply, "choices"); choices && choices->is_array() && !choices->empty()) {
    const Json& first = choices->front();
    if (const Json* message = member(first, "message"))
      if (const Json* content = member(*message, "content"))
        if (auto t = llm_content_text(*content)) return t;
    if (const Json* text = member(first, "text"); text && text->is_string()) return text->get<std::string>();
  }
  if (const Json* t = member(reply, "output_text"); t && t->is_string()) return t->get<std::string>();
  if (const Json* output = member(reply, "output"); output && output->is_array()) {
    std::vector<std::string> texts;
    for (const auto& item : *output) {
      std::optional<std::string> t;
      if (const Json* content = member(item, "content")) t = llm_content_text(*content);
      if (!t)
        if (const Json* text = member(item, "text"); text && text->is_string()) t = text->get<std::string>();
      if (t && !t->empty()) texts.push_back(std::move(*t));
    }
    if (!texts.empty()) return join_lines(texts);
  }
  if (const Json* data = member(reply, "data"))
    if (auto t = extract_llm_content(*data)) return t;
  if (const Json* result = member(reply, "result")) return extract_llm_content(*result);
  return std::nullopt;
}

// A usable 0 directly under "usage" is final, whereas a 0 from "data" counts as not found and lets
// "result" be tried.
std::uint32_t read_token_usage(const Json& reply, const std::vector<std::string_view>& keys) {
  if (auto n = usage_in(reply, keys)) return *n;
  if (const Json* data = member(reply, "data"))
    if (auto n = read_token_usage(*data, keys); n != 0) return n;
  if (const Json* result = member(reply, "result")) return read_token_usage(*result, keys);
  return 0;
}

std::uint32_t read_total_tokens(const Json& reply) { return read_token_usage(reply, {"total_tokens"}); }

Result<Json> ensure_json_reply(Result<Json> parsed) {
  if (!parsed) return fail("AI返回的不是有效的JSON格式: " + parsed.error());
  return parsed;
}

Result<LlmReply> call_llm_api(const std::string& endpoint, const std::string& api_key, const std::string& model,
                              const std::string& prompt, const std::string& text,
                              const std::optional<std::string>& format, const std::optional<std::string>& auth_token,
                              std::optional<bool> thinking, const LlmCallOptions& options) {
  namespace http = platform::http;
  const bool json_reply = format && *format == "json";
  const std::string body = records::to_text(chat_completion_request(model, prompt, text, format, thinking));
  const auto urls = chat_completion_urls(endpoint);
  http::Options client = build_llm_http_client(options.attempt_timeout);
  // The same flag stops the request in flight here and the pause between attempts below.
  client.cancel = options.cancel;
  auto warn = [&](const std::string& note) {
    if (options.on_warning) options.on_warning(note);
  };

  std::string last_error;
  for (std::size_t u = 0; u < urls.size(); ++u) {
    const std::string& url = urls[u];
    const std::string shown = http::redact_url(url);
    const bool more = u + 1 < urls.size();
    for (int attempt = 1; attempt <= kAttemptsPerUrl; ++attempt) {
      http::Request req{"POST", url, {{"Content-Type", "application/json"}}, body};
      if (!api_key.empty()) req.headers.emplace_back("Authorization", bearer(api_key));
      if (auth_token && !auth_token->empty()) req.headers.emplace_back("x-api-token", *auth_token);
      Exchange ex = exchange(req, client);
      // Checked before the outcome is looked at, so a reply that arrives as the caller gives up is
      // dropped and a cancelled request is not retried.
      if (options.cancel && options.cancel->load()) return fail("Failed to call LLM API: cancelled");

      if (ex.state == Exchange::Done && ex.accepted()) {
        auto parsed = json::parse(ex.text);
        // An accepted reply that cannot be parsed or holds no text fails at once; the retries are
        // for unsent and refused requests.
        if (!parsed) return fail("Failed to parse LLM API response: " + parsed.error() + ". Response body: " + quoted_body(ex.text));
        auto content = extract_llm_content(*parsed);
        if (!content) return fail("AI处理失败: 无法从返回数据中提取内容。Response body: " + quoted_body(ex.text));
        if (json_reply && options.check_json_content) {
          // Only a check: the parsed value is thrown away and the caller gets the text as the
          // model wrote it.
          auto checked = ensure_json_reply(json::parse(*content));
          if (!checked) return fail(checked.error());
        }
        LlmReply reply;
        reply.content = std::move(*content);
        reply.prompt_tokens = read_token_usage(*parsed, {"prompt_tokens", "input_tokens"});
        reply.completion_tokens = read_token_usage(*parsed, {"completion_tokens", "output_tokens"});
        reply.tokens = read_total_tokens(*parsed);
        return reply;
      }
      // The service has accepted the request, so a body that breaks off is not sent for again.
      if (ex.state == Exchange::BodyFailed && ex.accepted())
        return fail("Failed to read LLM API response body: " + ex.error);

      const std::string next = more ? http::redact_url(urls[u + 1]) : std::string();
      if (ex.state == Exchange::NotSent) {
        last_error = "Failed to call LLM API: " + ex.error;
        if (attempt == 1)
          warn("LLM API 请求错误，endpoint: " + shown + "，错误: " + ex.error + "，准备重试... (1/2)");
        else if (more)
          warn("LLM API 请求错误，endpoint: " + shown + "，尝试兼容地址: " + next);
      } else {
        const std::string status = status_display(ex.status);
        last_error = "LLM API failed with status " + status + ": " +
                     (ex.state == Exchange::Done ? quoted_body(ex.text) : std::string("Unknown error"));
        if (attempt == 1)
          warn("LLM API 请求失败，endpoint: " + shown + "，状态码: " + status + "，准备重试... (1/2)");
        else if (more)
          warn("LLM API 请求失败，endpoint: " + shown + "，尝试兼容地址: " + next);
      }
      // The pause comes only between the two attempts on one URL; the move to the next URL is
      // immediate.
      if (attempt == 1 && !wait(options.retry_wait, options.cancel)) return fail("Failed to call LLM API: cancelled");
    }
  }
  // Reports the last attempt alone; earlier failures were passed to on_warning, if one is set.
  return fail(last_error);
}

}  // namespace quorle::llm
