/*
 * Cuts the segment list into groups, renders each as JSON for the model and turns the indices in
 * its reply back into positions in the full list. The model sees indices that restart at 0 in each
 * group, so a reply means something only together with the group it was asked about. The way back
 * runs through a key table built once from the full list, because a group holds copies of segments
 * and not their positions. The functions keep no state between calls; the caller carries groups,
 * table and indices from one to the next.
 */
#include "ai/detection.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unordered_set>

#include "records/json.h"
#include "text/utf8.h"

namespace quorle::ai {

namespace {

constexpr std::size_t group_size = 30;

constexpr const char* english_prompt =
    "You are reviewing ASR subtitle segments.\n\n  \n\nYour task:\n\n"
    "1. Read the provided subtitle segments.\n\n"
    "2. Only return segments that are likely problematic:\n\n"
    "- semantic errors\n\n"
    "- awkward or unnatural wording\n\n"
    "- likely professional noun / brand / product term mistakes\n\n"
    "3. If a segment looks normal, do not return it.\n\n"
    "4. Do not rewrite text. Do not explain.\n\n"
    "5. Output JSON only, in this exact structure:\n\n"
    "{\"segments\":[{\"i\":0}]}\n\n"
    "6. Each input item contains:\n- i: original item index\n- t: subtitle text\n\n"
    "7. Return only the original item index i.\n\n"
    "8. If nothing looks suspicious, return {\"segments\":[]}";

constexpr const char* japanese_prompt =
    "你在检查日语 ASR 字幕。\n\n"
    "你的任务：\n"
    "1. 阅读给定的字幕 segments。\n"
    "2. 只返回“可能有问题”的句子：\n"
    "- 语义错误\n"
    "- 表达不自然\n"
    "- 专业名词 / 品牌 / 产品名可能识别错\n"
    "3. 正常句子不要返回。\n"
    "4. 不要改写原句，不要解释原因。\n"
    "5. 只输出 JSON，格式必须严格为：\n"
    "{\"segments\":[{\"i\":0}]}\n"
    "6. 每个输入项包含：\n- i: 原始索引\n- t: 字幕文本\n"
    "7. 只返回原始输入里的索引 i。\n"
    "8. 如果没有可疑句子，返回 {\"segments\":[]}";

constexpr const char* chinese_prompt =
    "你是一个字幕质检助，你的任务：\n\n"
    "1. 阅读给定的字幕 segments。\n\n"
    "2. 只返回“可能有问题”的句子：\n\n"
    "- 语义错误\n\n"
    "- 表达不通顺\n\n"
    "- 专业名词 / 品牌 / 产品名可能识别错\n\n"
    "3. 正常句子不要返回。\n\n"
    "4. 不要改写原句，不要解释原因。\n\n"
    "5. 只输出 JSON，格式必须严格为：\n\n"
    "{\"segments\":[{\"i\":0}]}\n\n"
    "6. 每个输入项包含：\n- i: 原始索引\n- t: 字幕文本\n\n"
    "7. 只返回原始输入里的索引 i。\n\n"
    "8. 如果没有可疑句子，返回 {\"segments\":[]}";

}  // namespace

std::vector<DetectionGroup> group_segments_for_detection(const std::vector<CorrectionSegment>& segments) {
  std::vector<DetectionGroup> groups;
  const std::size_t n = segments.size();
  for (std::size_t start = 0; start < n;) {
    std::size_t end = std::min(start + group_size, n);
    // A rest shorter than a full group joins this one. With 65 segments the first group is 0 to
    // 29; the second would end at 60 and leave 5, so it runs on to 65 and holds 35. With 60 the
    // rest after the first is exactly 30 and stays its own group.
    if (n - end < group_size) end = n;
    groups.emplace_back(segments.begin() + static_cast<std::ptrdiff_t>(start),
                        segments.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  return groups;
}

// Hashes the same three fields that equality compares, so equal keys get equal hashes. Multiplying
// between the steps makes the order of the fields count, and unsigned overflow simply wraps.
std::size_t SegmentKeyHash::operator()(const SegmentKey& k) const {
  const std::hash<std::string> h;
  std::size_t v = h(k.start);
  v = v * 1000003u ^ h(k.end);
  return v * 1000003u ^ h(k.text);
}

// Times are compared as formatted text and not as doubles, so two segments with the same text and
// times that agree to three decimals share one key.
SegmentKey segment_key(const CorrectionSegment& s) { return {three_decimals(s.start), three_decimals(s.end), s.text}; }

SegmentKeyIndex index_segments_by_key(const std::vector<CorrectionSegment>& segments) {
  SegmentKeyIndex index;
  // insert_or_assign is what lets the later position win; a plain insert would keep the first.
  for (std::size_t i = 0; i < segments.size(); ++i) index.insert_or_assign(segment_key(segments[i]), i);
  return index;
}

// The index is the place inside the group, which map_detection_indices expects back.
std::string detection_input_json(const DetectionGroup& group) {
  json::Json items = json::Json::array();
  for (std::size_t i = 0; i < group.size(); ++i) items.push_back({{"i", i}, {"t", group[i].text}});
  return json::dump(items, json::Style::Compact);
}

// The comparison is exact, so the code must already be normalized: "EN" would get the Chinese
// prompt.
std::string build_detection_prompt(std::string_view language) {
  if (language == "en") return english_prompt;
  if (language == "ja") return japanese_prompt;
  return chinese_prompt;
}

// A reply of "```json", a JSON line and "```" has three lines, and the middle one is returned. A
// fenced reply of two lines comes back trimmed but otherwise unchanged. Carriage returns at line
// ends are dropped only when the lines are rejoined.
std::string strip_code_fence(std::string_view reply) {
  const std::string_view t = text::trim(reply);
  if (t.size() <= 2 || !t.starts_with("```")) return std::string(t);
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < t.size();) {
    std::size_t nl = t.find('\n', pos);
    if (nl == std::string_view::npos) nl = t.size();
    std::string_view line = t.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  if (lines.size() < 3) return std::string(t);
  std::string inner;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i > 1) inner += '\n';
    inner += lines[i];
  }
  return std::string(text::trim(inner));
}

Result<std::vector<std::uint64_t>> parse_suspicious_response(std::string_view reply) {
  const std::string text = strip_code_fence(reply);
  auto indices = read_detection_reply(text);
  if (!indices.ok()) return indices;
  // The parsed value keeps only the last of a repeated member; the text reader
  // sees every one, and a repeat makes the reply ambiguous.
  const bool array = text.starts_with('[');
  std::string again;
  if (array) {
    if (auto r = records::from_text<std::vector<LlmSuspiciousItem>>(text); !r.ok()) again = r.error();
  } else if (auto r = records::from_text<LlmSuspiciousResponse>(text); !r.ok()) {
    again = r.error();
  }
  // Only a duplicate-field error from the second read rejects the reply. Any other error it gives
  // is ignored, since read_detection_reply has already accepted the text.
  if (again.find("duplicate field") != std::string::npos)
    return fail((array ? "解析 segment 数组失败: " : "解析 segment 对象失败: ") + again);
  return indices;
}

std::vector<std::size_t> map_detection_indices(const DetectionGroup& group, const std::vector<std::uint64_t>& indices,
                                               const SegmentKeyIndex& index) {
  std::vector<std::size_t> out;
  std::unordered_set<std::uint64_t> seen;
  for (std::uint64_t i : indices) {
    // For a group of 30, the indices 2, 2, 40 leave just the first 2. The range test must come
    // before group[i] is read. Repeats are dropped by index and not by position, so two indices
    // whose segments share a key put the same position in the result twice.
    if (!seen.insert(i).second || i >= group.size()) continue;
    if (auto hit = index.find(segment_key(group[i])); hit != index.end()) out.push_back(hit->second);
  }
  return out;
}

std::string suspicious_segments_log_line(const std::vector<CorrectionSegment>& segments,
                                         const std::vector<std::size_t>& positions) {
  std::vector<CorrectionSegmentItem> items;
  for (std::size_t p : positions) {
    if (p >= segments.size()) continue;
    const auto& s = segments[p];
    items.push_back({p, s.id, s.text, s.start, s.end});
  }
  const std::string data = records::to_text(items, json::Style::Indented);
  // The count is of the items written, so positions past the end of the list are not included.
  return "[AI校正V2] 识别出的可疑点: count=" + std::to_string(items.size()) + ", data=" + data + "\n";
}

void log_suspicious_segments(const std::vector<CorrectionSegment>& segments, const std::vector<std::size_t>& positions) {
  const std::string line = suspicious_segments_log_line(segments, positions);
  // Writing by length keeps the whole line even if a subtitle holds a NUL byte, where a C-string
  // call would stop.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorle::ai
