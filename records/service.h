#pragma once
// Request and reply bodies of the maker's online service, and the small
// replies the front end gets from the language-model and concurrency commands.
//
// Every reply but the model list is an envelope: a required `success` and,
// per reply, some of an optional result record, message, error and trace.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

namespace quorle {

struct TraceInfo {
  std::string traceId;
  std::string spanId;

  bool operator==(const TraceInfo&) const = default;
};

struct TaskStartResult {
  std::int32_t id = 0;  // sent back as task_id in the task's later calls

  bool operator==(const TaskStartResult&) const = default;
};

// The task start reply as the task accounting reads it; a trace is skipped.
struct TaskStartResponse {
  bool success = false;
  std::optional<TaskStartResult> result;

  bool operator==(const TaskStartResponse&) const = default;
};

// The same reply as the online transcription reads it, trace included.
struct OnlineTaskStartResponse {
  bool success = false;
  std::optional<TaskStartResult> result;
  std::optional<TraceInfo> trace;

  bool operator==(const OnlineTaskStartResponse&) const = default;
};

struct TaskEndResponse {
  bool success = false;

  bool operator==(const TaskEndResponse&) const = default;
};

struct RunLogResponse {
  bool success = false;
  std::optional<std::string> message;

  bool operator==(const RunLogResponse&) const = default;
};

// Only written: the body of a run-log report.
struct RunLogRequest {
  std::string task_type;
  std::string start_time;  // as the front end gives it
  std::string end_time;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> remark;  // none: the key is left out
  std::string status;

  bool operator==(const RunLogRequest&) const = default;
};

struct UploadUrlResult {
  std::string token;
  std::string key;
  std::string url;

  bool operator==(const UploadUrlResult&) const = default;
};

struct UploadUrlResponse {
  bool success = false;
  std::optional<UploadUrlResult> result;
  std::optional<TraceInfo> trace;

  bool operator==(const UploadUrlResponse&) const = default;
};

// The body of a successful object-storage form upload.
struct QiniuUploadResponse {
  std::string hash;
  std::string key;

  bool operator==(const QiniuUploadResponse&) const = default;
};

struct TranscriptResult {
  std::string text;
  double duration = 0;
  std::vector<json::Json> segments;  // kept as sent; the online transcription reads them
  std::string task_id;
  records::StringOrNumber call_nums;
  std::string type;
  std::string srt;
  std::int32_t remain_call_nums = 0;
  std::int32_t changePoints = 0;
  double money = 0;
  std::string token;
  double execution_time = 0;

  bool operator==(const TranscriptResult&) const = default;
};

struct TranscriptApiResponse {
  bool success = false;
  std::optional<TranscriptResult> result;
  std::optional<TraceInfo> trace;
  std::optional<std::string> message;
  std::optional<std::string> error;

  bool operator==(const TranscriptApiResponse&) const = default;
};

struct ModelPriceInfo {
  std::string model_name;
  double inputPrice = 0;
  double outputPrice = 0;

  bool operator==(const ModelPriceInfo&) const = default;
};

// The model list: not an envelope, the two lists stand at the top level.
struct SupportedModelsResponse {
  std::vector<ModelPriceInfo> llm;
  std::vector<ModelPriceInfo> asr;

  bool operator==(const SupportedModelsResponse&) const = default;
};

// Only written: a chat completion's text and usage as the front end gets it.
struct LlmReply {
  std::string content;
  std::uint32_t tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;

  bool operator==(const LlmReply&) const = default;
};

// Only written: how many chunks a local transcription recognises at once.
struct TranscriptionConcurrencyInfo {
  bool autoSetConcurrency = true;
  std::uint64_t concurrency = 8;
  std::uint64_t minConcurrency = 8;
  std::uint64_t maxConcurrency = 8;

  bool operator==(const TranscriptionConcurrencyInfo&) const = default;
};

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<TraceInfo> {
  static constexpr std::string_view name = "TraceInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("traceId", &TraceInfo::traceId), field("spanId", &TraceInfo::spanId)};
};

template <>
struct Record<TaskStartResult> {
  static constexpr std::string_view name = "TaskStartResult";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("id", &TaskStartResult::id)};
};

template <>
struct Record<TaskStartResponse> {
  static constexpr std::string_view name = "TaskStartResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::tuple{field("success", &TaskStartResponse::success), field("result", &TaskStartResponse::result)};
};

template <>
struct Record<OnlineTaskStartResponse> {
  using T = OnlineTaskStartResponse;
  static constexpr std::string_view name = "TaskStartResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::tuple{field("success", &T::success), field("result", &T::result), field("trace", &T::trace)};
};

template <>
struct Record<TaskEndResponse> {
  static constexpr std::string_view name = "TaskEndResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("success", &TaskEndResponse::success)};
};

template <>
struct Record<RunLogResponse> {
  static constexpr std::string_view name = "RunLogResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::tuple{field("success", &RunLogResponse::success), field("message", &RunLogResponse::message)};
};

template <>
struct Record<RunLogRequest> {
  using T = RunLogRequest;
  static constexpr std::string_view name = "RunLogRequest";
  static constexpr auto fields = std::tuple{
      field("task_type", &T::task_type),
      field("start_time", &T::start_time),
      field("end_time", &T::end_time),
      field("duration_ms", &T::duration_ms),
      field("remark", &T::remark).omit_when_none(),
      field("status", &T::status),
  };
};

template <>
struct Record<UploadUrlResult> {
  using T = UploadUrlResult;
  static constexpr std::string_view name = "UploadUrlResult";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("token", &T::token), field("key", &T::key), field("url", &T::url)};
};

template <>
struct Record<UploadUrlResponse> {
  using T = UploadUrlResponse;
  static constexpr std::string_view name = "UploadUrlResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::tuple{field("success", &T::success), field("result", &T::result), field("trace", &T::trace)};
};

template <>
struct Record<QiniuUploadResponse> {
  static constexpr std::string_view name = "QiniuUploadResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::tuple{field("hash", &QiniuUploadResponse::hash), field("key", &QiniuUploadResponse::key)};
};

template <>
struct Record<TranscriptResult> {
  using T = TranscriptResult;
  static constexpr std::string_view name = "TranscriptResult";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("text", &T::text),
      field("duration", &T::duration),
      field("segments", &T::segments),
      field("task_id", &T::task_id),
      field("call_nums", &T::call_nums),
      field("type", &T::type),
      field("srt", &T::srt),
      field("remain_call_nums", &T::remain_call_nums).defaulted(),
      field("changePoints", &T::changePoints).defaulted(),
      field("money", &T::money).defaulted(),
      field("token", &T::token).defaulted(),
      field("execution_time", &T::execution_time).defaulted(),
  };
};

template <>
struct Record<TranscriptApiResponse> {
  using T = TranscriptApiResponse;
  static constexpr std::string_view name = "TranscriptApiResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("success", &T::success), field("result", &T::result), field("trace", &T::trace),
      field("message", &T::message), field("error", &T::error),
  };
};

template <>
struct Record<ModelPriceInfo> {
  using T = ModelPriceInfo;
  static constexpr std::string_view name = "ModelPriceInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("model_name", &T::model_name),
      field("inputPrice", &T::inputPrice),
      field("outputPrice", &T::outputPrice),
  };
};

template <>
struct Record<SupportedModelsResponse> {
  static constexpr std::string_view name = "SupportedModelsResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::tuple{field("llm", &SupportedModelsResponse::llm), field("asr", &SupportedModelsResponse::asr)};
};

template <>
struct Record<LlmReply> {
  using T = LlmReply;
  static constexpr std::string_view name = "LlmReply";
  static constexpr auto fields = std::tuple{
      field("content", &T::content),
      field("tokens", &T::tokens),
      field("prompt_tokens", &T::prompt_tokens),
      field("completion_tokens", &T::completion_tokens),
  };
};

template <>
struct Record<TranscriptionConcurrencyInfo> {
  using T = TranscriptionConcurrencyInfo;
  static constexpr std::string_view name = "TranscriptionConcurrencyInfo";
  static constexpr auto fields = std::tuple{
      field("autoSetConcurrency", &T::autoSetConcurrency),
      field("concurrency", &T::concurrency),
      field("minConcurrency", &T::minConcurrency),
      field("maxConcurrency", &T::maxConcurrency),
  };
};

}  // namespace quorle::records
