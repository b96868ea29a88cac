#include "records/correction.h"

#include <algorithm>
#include <charconv>

namespace quorle {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::uint64_t count_chars(std::string_view s) {
  return static_cast<std::uint64_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

// Decodes the code point starting at s[i] (input is valid UTF-8); sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) {
    len = 1;
    return c;
  }
  char32_t cp = c & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Unicode White_Space, which is what the model's texts are trimmed of.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t i = s.size() - 1;
    while (i > 0 && is_continuation(static_cast<unsigned char>(s[i]))) --i;
    if (!is_space(decode_at(s, i, len))) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

}  // namespace

std::string three_decimals(double seconds) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

std::optional<WordCorrection> locate_correction(std::string_view text, std::string_view wrong,
                                                std::string_view correct) {
  wrong = trim(wrong);
  correct = trim(correct);
  if (wrong.empty() || correct.empty() || wrong == correct) return std::nullopt;
  const std::size_t at = text.find(wrong);
  const std::uint64_t start = at == std::string_view::npos ? 0 : count_chars(text.substr(0, at));
  return WordCorrection{std::string(correct), std::string(wrong), start, start + count_chars(wrong)};
}

std::vector<CorrectionSegmentItem> suspicious_segment_items(const std::vector<SubtitleSegment6>& segments,
                                                            std::vector<std::uint64_t> indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::vector<CorrectionSegmentItem> out;
  for (std::uint64_t i : indices) {
    if (i >= segments.size()) break;
    const auto& s = segments[i];
    out.push_back({i, s.id, s.text, s.start, s.end});
  }
  return out;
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
