/*
 * Has a language model correct subtitle text chunk by chunk, and takes over its text only when the
 * reply has exactly one line for each line sent. correct_line_chunk sends the lines as JSON
 * together with a prompt, either the default one with the line count filled in or a custom one.
 * Its result starts out holding the input text, so a failed call, an unreadable reply or a wrong
 * line count leaves the subtitles as they were. Word corrections in the reply are checked against
 * the original lines before they are kept. The remaining functions cut text into chunks and turn
 * segments into JSON.
 */
#include "ai/line_correction.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "records/utf8.h"
#include "text/text_split.h"
#include "text/utf8.h"
#include "translation/prompts.h"

namespace quorle::ai {

using json::Json;

namespace {

// The default prompt around its three line counts.
constexpr std::string_view kPromptHead =
R"P(你的任务是纠正字幕文本中的错别字，并以 JSON 格式返回结果。

📋 核心规则（必须100%遵守）：
1. 输入有多少行，输出就必须有多少行 - 一行对一行，绝不增加或减少，即使某行看起来不完整（如单独一个数字、单独一个字），也必须保持独立的一行
2. 根据上下文纠正错别字，但禁止翻译，必须保持原始语言不变
5. 修正单词英文拼写错误使之符合中文语境，如果是专有英文名词要转换成大写，比如ios转成IOS、hdmi 转成HDMI
6. 不添加、不删除标点符号，不要在句子结束添加空格
7. 即使某行只有一个字、一个词（如"总而"、单独的"嗯"），也必须保持为独立的一行

❌ 绝对禁止的行为：
- ❌ 禁止添加新行（即使你觉得需要分段也不行）
- ❌ 禁止合并行（即使看起来应该是一行也不行）
- ❌ 禁止跳过任何行
- ❌ 禁止删除整行（即使整行看起来是口气词或只有一个字）
- ❌ 禁止翻译成另一种语言
- ❌ 禁止添加"..."等省略符号
- ❌ 禁止把看起来不完整的行与其他行合并

📝 示例：
输入（3行）：
每天免费可以调悦2
000次
科舍值得一提的区别是

输出（必须也是3行）：
每天免费可以调用2
000次
cursor值得一提的区别是

📝 口气词处理示例：
输入（5行）：
我看我还有这个视频呢
觉得可心酸了呢
嗯
嗯
可是不领养又没办法

输出（必须也是5行）：
我看我还有这个视频呢
觉得可心酸了呢
嗯
嗯
可是不领养又没办法

⚠️ 重要提示：
- 你的输出行数必须与输入完全一致（输入 )P";
// The pieces continue sentences around the counts, so their order and edge spaces matter: 3 lines
// must read "输入 3 行，输出也必须是 3 行" and end the sample reply with "count": 3.
constexpr std::string_view kPromptCountAgain = " 行，输出也必须是 ";
constexpr std::string_view kPromptReplyShape = " 行）\n- 返回 JSON 格式：{ \"lines\": [\"第1行\", \"第2行\", ...], \"count\": ";
constexpr std::string_view kPromptTail = " }\n- 如果某行没有错误，输出原文即可\n- 绝不能通过删除行或合并行来\"优化\"文本";

// A prompt written for translation would ask this model for the wrong job.
constexpr std::string_view kTranslationPlaceholders[] = {"{{target_language}}", "{{top_language}}",
                                                         "{{bottom_language}}"};

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string two_decimals(double seconds) {
  char buf[64];
  // to_chars ignores the locale, so the decimal sign is a point everywhere: 1.5 gives "1.50".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 2);
  return ec == std::errc() ? std::string(buf, end) : std::string("0.00");
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // An empty `what` matches at every position and the loop would never end; this covers an empty
  // API key. The search resumes behind the inserted text, so `with` may itself contain `what`.
  if (what.empty()) return;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// The reply's lines, or none when "lines" is not an array of strings.
std::vector<std::string> reply_lines(const Json& reply) {
  if (!reply.is_object()) return {};
  auto it = reply.find("lines");
  if (it == reply.end() || !it->is_array()) return {};
  std::vector<std::string> lines;
  for (const auto& v : *it) {
    // One bad element discards the whole list. Skipping just that element would move later lines
    // up by one; an empty list fails the count check instead, and the chunk keeps its text.
    if (!v.is_string()) return {};
    lines.push_back(v.get<std::string>());
  }
  return lines;
}

// Keeps the corrections whose positions name their `wrong` text in `line`;
// a model's offsets are never trusted as they come.
std::vector<WordCorrection> checked_corrections(std::vector<WordCorrection> list, std::string_view line) {
  // Offsets count code points, not bytes, and `end` is exclusive. In "科舍值得" the range 0 to 2
  // matches the wrong text "科舍"; 1 to 3 reads "舍值", so that correction is dropped.
  const std::u32string chars = text::decode(line);
  std::erase_if(list, [&](const WordCorrection& c) {
    // Must come before substr, which throws when its start lies past the end of the string.
    if (c.start > c.end || c.end > chars.size()) return true;
    return text::encode(std::u32string_view(chars).substr(c.start, c.end - c.start)) != c.wrong;
  });
  return list;
}

}  // namespace

std::vector<std::string> split_text_lines(std::string_view text) {
  const auto lines = text::text_lines(text);
  return {lines.begin(), lines.end()};
}

std::vector<std::string> chunk_lines(std::string_view text, std::size_t per_chunk) {
  // A step of 0 would keep the loop below from advancing.
  if (per_chunk == 0) per_chunk = 1;
  const auto lines = split_text_lines(text);
  std::vector<std::string> chunks;
  // The last chunk takes what is left: 7 lines at 3 per chunk give chunks of 3, 3 and 1.
  for (std::size_t i = 0; i < lines.size(); i += per_chunk) {
    const std::size_t end = std::min(lines.size(), i + per_chunk);
    chunks.push_back(join_lines({lines.begin() + static_cast<std::ptrdiff_t>(i),
                                 lines.begin() + static_cast<std::ptrdiff_t>(end)}));
  }
  return chunks;
}

Result<LineCorrections> read_line_corrections(const Json& lines) {
  return records::from_value<LineCorrections>(lines);
}

Json line_word_value(const WordLevel6& word) { return records::to_value(word); }

Json line_segment_value(const SubtitleSegment6& segment) {
  Json v = Json::object();
  v["id"] = segment.id;
  v["text"] = segment.text;
  v["start"] = segment.start;
  v["end"] = segment.end;
  Json words = Json::array();
  for (const auto& w : segment.words) words.push_back(line_word_value(w));
  v["words"] = std::move(words);
  return v;
}

std::string line_segments_text(const std::vector<SubtitleSegment6>& segments) { return records::to_text(segments); }

std::string default_line_correction_prompt(std::size_t line_count) {
  const std::string n = std::to_string(line_count);
  std::string out(kPromptHead);
  out += n;
  out += kPromptCountAgain;
  out += n;
  out += kPromptReplyShape;
  out += n;
  out += kPromptTail;
  return out;
}

std::string line_correction_prompt(const std::optional<std::string>& custom_prompt, std::string_view chunk_text,
                                   std::size_t line_count) {
  // A custom prompt of blanks only counts as none.
  const std::string_view custom = custom_prompt ? text::trim(*custom_prompt) : std::string_view();
  if (custom.empty()) return default_line_correction_prompt(line_count);
  for (auto placeholder : kTranslationPlaceholders) {
    if (custom.find(placeholder) != std::string_view::npos) {
      std::printf("[AI校正] 检测到不支持的翻译占位符，忽略自定义提示词并回退默认提示词\n");
      return default_line_correction_prompt(line_count);
    }
  }
  // The line count is not passed on here; with a custom prompt the model gets it from the
  // request's "count" field.
  return translation::fill_text_placeholder(custom, chunk_text);
}

LineChunkCorrection correct_line_chunk(const std::string& chunk_text, const std::string& endpoint,
                                       const std::string& api_key, const std::string& model,
                                       const std::optional<std::string>& custom_prompt, std::uint64_t chunk_index,
                                       const llm::LlmCallOptions& options) {
  // A steady clock, so a change of the system time cannot distort the logged duration.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return two_decimals(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  };
  const std::string number = std::to_string(chunk_index + 1);
  LineChunkCorrection result;
  result.chunk_index = chunk_index;
  // Set before anything can fail, because `failed` returns this result with only the error added.
  result.text = chunk_text;

  auto failed = [&](std::string error) {
    // A server may echo the key back in its error body; it must not reach a log.
    replace_all(error, api_key, "***");
    // The two phrases change only the wording of the log line; the error is stored either way.
    const bool filtered =
        error.find("inappropriate content") != std::string::npos || error.find("敏感") != std::string::npos;
    std::printf("[AI校正] 第 %s 段%s（耗时 %ss）: %s\n", number.c_str(), filtered ? "敏感内容过滤" : "处理失败",
                elapsed().c_str(), error.c_str());
    result.error = std::move(error);
    return result;
  };

  const auto lines = split_text_lines(chunk_text);
  Json request = Json::object();
  request["count"] = lines.size();
  request["lines"] = lines;
  const std::string prompt = line_correction_prompt(custom_prompt, chunk_text, lines.size());
  // Our writer passes bytes through, so text that is not UTF-8 would make a
  // request that is not JSON.
  if (!utf8::is_valid(chunk_text) || !utf8::is_valid(prompt))
    return failed("JSON serialization error: the text is not valid UTF-8");

  auto reply = llm::call_llm_api(endpoint, api_key, model, prompt, json::dump(request), std::string("json"),
                                 std::nullopt, false, options);
  if (!reply) return failed(reply.error());
  auto value = json::parse(reply->content);
  if (!value) return failed("Failed to parse AI response: " + value.error());

  const auto corrected = reply_lines(*value);
  LineCorrections corrections;
  // Missing or unreadable corrections do not cost the chunk its corrected text: they become one
  // empty list per line. A readable list of the wrong length does, so 3 good lines with 2
  // correction lists are rejected below.
  bool readable = false;
  if (value->is_object())
    if (auto it = value->find("corrections"); it != value->end())
      if (auto read = read_line_corrections(*it)) {
        corrections = std::move(*read);
        readable = true;
      }
  if (!readable) corrections.assign(corrected.size(), {});

  // A line holding a line feed would shift every later line once the caller
  // splits the text again; corrections not one list per line cannot be
  // matched to lines. Both count as the wrong number of lines.
  const bool lines_fit = corrected.size() == lines.size() && corrections.size() == corrected.size() &&
                         std::none_of(corrected.begin(), corrected.end(),
                                      [](const std::string& l) { return l.find('\n') != std::string::npos; });
  // The indexing in this branch relies on lines_fit, which makes `lines`, `corrected` and
  // `corrections` equally long.
  if (lines_fit) {
    result.text = join_lines(corrected);
    for (std::size_t i = 0; i < corrections.size(); ++i)
      corrections[i] = checked_corrections(std::move(corrections[i]), lines[i]);
    // Checked against the original lines, not the corrected ones, since `wrong` names the text
    // before the change.
    result.corrections = std::move(corrections);
  } else {
    // The text stays as it came and no error is set, so a wrong line count differs from a failed
    // call. There is still one list, empty, for each input line.
    result.corrections.assign(lines.size(), {});
  }
  std::printf("[AI校正] 第 %s 段处理完成 (耗时 %ss)\n", number.c_str(), elapsed().c_str());
  return result;
}

}  // namespace quorle::ai
