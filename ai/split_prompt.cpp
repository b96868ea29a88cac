/*
 * Covers both directions of the line-splitting exchange: the system prompt that goes out and the
 * reading of what comes back. The prompt asks for a bare JSON array of strings that join up to the
 * input; the reader takes the strings of such an array and returns an empty list for other
 * replies. It checks neither line length nor wording, so comparing the lines with the sentence is
 * left to the caller.
 */
#include "ai/split_prompt.h"

#include <array>
#include <string_view>

#include "text/utf8.h"

namespace quorle::ai {

namespace {

std::string join_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) {
    // Comparing addresses as well keeps a leading empty line: {"", "a"} gives a newline and then
    // "a", where a test for empty output alone would lose the newline.
    if (!out.empty() || &l != lines.begin()) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace

// A code that is not listed, an empty one included, gets the English text. The line caps differ: 2
// for Chinese, 3 for English, while the Japanese text allows 5 or more.
std::string build_split_prompt(std::uint32_t max_line_length, const std::string& language) {
  const std::string n = std::to_string(max_line_length);
  if (language == "zh" || language == "zh-CN" || language == "zh-TW" || language == "chinese")
    return join_lines({
        "你是字幕拆行专家。规则：",
        "1. 每行不超过 " + n + " 个字。",
        "2. 中文最多只能拆成 2 行。即使句子较长，也不要返回 3 行或更多行。",
        "3. 不要增删、改写原文；数组内字符串拼接后必须等于输入原文。",
        "4. 在自然语义边界拆分，保持名词短语、动宾结构、定中结构完整。",
        "5. 只返回 JSON 字符串数组，不要解释。",
        "",
        "例：\"它们由于在物理层面就内置了一个特殊的镜片\"",
        "输出：[\"它们由于在物理层面\", \"就内置了一个特殊的镜片\"]",
    });
  if (language == "ja" || language == "japanese")
    return join_lines({
        "あなたは日本語字幕の分割専門家です。入力文を字幕行に分割してください。",
        "",
        "厳守ルール：",
        "1. 各行は最大 " + n + " 文字以内。この制限は厳格です。超えることは許されません。",
        "2. 長い文は積極的に分割してください。" + n + " 文字を超える行は必ず分割してください。",
        "3. 必要なら 3 行、4 行、5 行以上に分割してよい。",
        "4. 語句を削除・追加・言い換えしない。句読点もできるだけ保持する。",
        "5. 配列内の文字列を連結すると、入力文と同じ内容になる必要がある。",
        "6. 自然な区切りを優先する：「、」の後、接続表現「けど/から/ので」、て形、話題転換「というか/みたいな」。",
        "7. 助詞・敬称・接尾語を次の行頭に孤立させない。「さん」「ほう」「っちゃう」などを不自然に分割しない。",
        "8. JSON 文字列配列だけを返す。説明、Markdown、キー名は不要。",
        "",
        "例：",
        "入力：「エンディングで我々も次回の出演キャストさんに向けて連絡ノートにコメントを残していきたいと思っておりますのでお便りのほう読んでいこうかな」",
        "出力：[\"エンディングで我々も次回の\", \"出演キャストさんに向けて\", \"連絡ノートにコメントを残して\", "
        "\"いきたいと思っておりますので\", \"お便りのほう読んでいこうかな\"]",
        "",
        "入力：「年末年始挟むと、もうもうおかしくなっちゃう、本当、本当に、冗談じゃなく」",
        "出力：[\"年末年始挟むと、\", \"もうもうおかしくなっちゃう、\", \"本当、本当に、冗談じゃなく\"]",
        "",
        "入力：「切り替ってでも難しいよね難しいよねできる人いるのかなはい今から仕事モードですみたいな生活リズムって本当大切だなって思って」",
        "出力：[\"切り替ってでも難しいよね\", \"難しいよねできる人いるのかな\", \"はい今から仕事モードですみたいな\", "
        "\"生活リズムって本当大切だなって思って\"]",
    });
  return join_lines({
      "You are a subtitle splitting expert. Split the given subtitle sentence:",
      "1. max_length is " + n + " characters per line.",
      "2. English subtitles may use at most 3 lines. Do not return 4 or more lines.",
      "3. Do not add, remove, or rewrite text. Joining the returned strings must reproduce the input.",
      "4. Preserve semantic integrity and prefer natural grammar boundaries.",
      "5. Return strictly a JSON array of line strings, no explanation.",
      "",
      "Example: \"Hello world this is great\" -> [\"Hello world\", \"this is great\"]",
  });
}

std::vector<std::string> collect_trimmed_strings(const json::Json& array) {
  std::vector<std::string> out;
  for (const auto& e : array) {
    // Other element types are skipped without failing the whole reply: ["a", 5, " "] gives just
    // "a".
    if (!e.is_string()) continue;
    // The reference matters: the trimmed result is used after this statement, and a view into a
    // temporary string would dangle by then.
    auto t = text::trim(e.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> parse_ai_split_lines(const std::string& reply) {
  auto value = json::parse(reply);
  // An object such as {"lines":[...]} ends up like text that does not parse: no lines, and no sign
  // of which it was.
  if (!value || !value->is_array()) return {};
  return collect_trimmed_strings(*value);
}

std::string split_result_json(const SplitResult& result) { return records::to_text(result); }

}  // namespace quorle::ai
