#pragma once
// The chat-completion client: the one road from the application to a language
// model, the user's own OpenAI-compatible endpoint or the maker's proxy alike.
// One non-streamed request, retried once per candidate URL and moved on to
// the compatible URL; the reply text is taken from any of the usual reply
// shapes and comes back with its token usage. Nothing is kept between calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "records/record.h"
#include "records/service.h"

namespace quorle::llm {

// The request body, written compact in declaration order; absent members are
// left out, never written as null.
struct ChatContentPart {
  std::string type = "text";
  std::string text;
};

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::vector<ChatContentPart> content;
};

struct ResponseFormat {
  std::string type = "json_object";
};

struct ChatOptions {
  std::optional<std::string> format;
  std::optional<bool> thinking;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<std::string> format;
  std::optional<bool> thinking;  // only ever true
  std::optional<ResponseFormat> response_format;
  std::optional<bool> enable_thinking;  // only ever true
  std::optional<ChatOptions> options;
};

struct LlmCallOptions {
  std::chrono::milliseconds attempt_timeout{180'000};  // one attempt, connect to last body byte
  std::chrono::milliseconds retry_wait{2'000};         // before the second attempt on one URL
  // Raised by a caller that gives up: the request in flight and any wait stop.
  const std::atomic<bool>* cancel = nullptr;
  // The retry and fallback notes (URLs redacted); none: they are dropped.
  std::function<void(const std::string&)> on_warning;
  // Off: a JSON reply is still asked for, but a reply text that is not JSON
  // comes back as it is, for callers that read wrapped or cut replies themselves.
  bool check_json_content = true;
};

// The JSON instruction put before the user text when a JSON reply is asked for.
inline constexpr std::string_view kJsonInstruction = "请以 JSON 格式输出。\n\n";

// The client's HTTP settings: the defaults, but never a proxy (neither one
// configured nor one from the environment).
platform::http::Options build_llm_http_client(std::chrono::milliseconds timeout);

// The request body as sent.
ChatCompletionRequest chat_completion_request(const std::string& model, const std::string& prompt,
                                              const std::string& text, const std::optional<std::string>& format,
                                              std::optional<bool> thinking);

// The endpoint itself, then the compatible ".../chat/completions" URL when the
// endpoint does not already name a completion path.
std::vector<std::string> chat_completion_urls(std::string_view endpoint);

std::optional<std::string> llm_content_text(const json::Json& content);
std::optional<std::string> extract_llm_content(const json::Json& reply);
// A count under "usage" by the first usable of `keys`, else under "data",
// else under "result"; 0 when none is found.
std::uint32_t read_token_usage(const json::Json& reply, const std::vector<std::string_view>& keys);
std::uint32_t read_total_tokens(const json::Json& reply);
Result<json::Json> ensure_json_reply(Result<json::Json> parsed);

// One chat completion. `format` "json" asks for (and checks) a JSON reply;
// `auth_token` goes in x-api-token; an empty `api_key` sends no Authorization.
Result<LlmReply> call_llm_api(const std::string& endpoint, const std::string& api_key, const std::string& model,
                              const std::string& prompt, const std::string& text,
                              const std::optional<std::string>& format, const std::optional<std::string>& auth_token,
                              std::optional<bool> thinking, const LlmCallOptions& options = {});

}  // namespace quorle::llm

namespace quorle::records {

template <>
struct Record<llm::ChatContentPart> {
  static constexpr std::string_view name = "ChatContentPart";
  static constexpr auto fields =
      std::tuple{field("type", &llm::ChatContentPart::type), field("text", &llm::ChatContentPart::text)};
};

template <>
struct Record<llm::ChatMessage> {
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields =
      std::tuple{field("role", &llm::ChatMessage::role), field("content", &llm::ChatMessage::content)};
};

template <>
struct Record<llm::ResponseFormat> {
  static constexpr std::string_view name = "ResponseFormat";
  static constexpr auto fields = std::tuple{field("type", &llm::ResponseFormat::type)};
};

template <>
struct Record<llm::ChatOptions> {
  static constexpr std::string_view name = "ChatOptions";
  static constexpr auto fields = std::tuple{field("format", &llm::ChatOptions::format).omit_when_none(),
                                            field("thinking", &llm::ChatOptions::thinking).omit_when_none()};
};

template <>
struct Record<llm::ChatCompletionRequest> {
  using T = llm::ChatCompletionRequest;
  static constexpr std::string_view name = "ChatCompletionRequest";
  static constexpr auto fields = std::tuple{
      field("model", &T::model),
      field("messages", &T::messages),
      field("format", &T::format).omit_when_none(),
      field("thinking", &T::thinking).omit_when_none(),
      field("response_format", &T::response_format).omit_when_none(),
      field("enable_thinking", &T::enable_thinking).omit_when_none(),
      field("options", &T::options).omit_when_none(),
  };
};

}  // namespace quorle::records
