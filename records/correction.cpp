#include "records/correction.h"

#include <charconv>

namespace quorle {

std::string three_decimals(double seconds) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

Result<std::vector<std::uint64_t>> read_detection_reply(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value) return fail("解析 JSON 失败: " + value.error());
  std::vector<LlmSuspiciousItem> items;
  if (value->is_array()) {
    auto list = records::from_value<std::vector<LlmSuspiciousItem>>(*value);
    if (!list) return fail("解析 segment 数组失败: " + list.error());
    items = std::move(*list);
  } else {
    auto reply = records::from_value<LlmSuspiciousResponse>(*value);
    if (!reply) return fail("解析 segment 对象失败: " + reply.error());
    items = std::move(reply->segments);
  }
  std::vector<std::uint64_t> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.i);
  return out;
}

Result<std::vector<LlmCorrectionResponse>> read_correction_reply(std::string_view json_text) {
  auto batch = records::from_text<LlmCorrectionBatchResponse>(json_text);
  if (batch && !batch->segments.empty()) return std::move(batch->segments);
  if (auto list = records::from_text<std::vector<LlmCorrectionResponse>>(json_text)) return std::move(*list);
  // A lone item object also reads as a batch (its keys are undeclared there),
  // which would drop it; an item that carries anything wins over that.
  auto one = records::from_text<LlmCorrectionResponse>(json_text);
  if (one && (one->i || one->t || !one->c.empty())) return std::vector<LlmCorrectionResponse>{std::move(*one)};
  if (batch) return std::vector<LlmCorrectionResponse>{};
  if (one) return std::vector<LlmCorrectionResponse>{std::move(*one)};
  return fail("解析批量纠错 JSON 失败");
}

}  // namespace quorle
