// quorle-cli's batch-add-hotwords: many hot words at once from a text, merged
// into their language's entry of hot_words.json. Chinese readings are made
// here; words of other languages get theirs from a language model.

#include <algorithm>
#include <iostream>
#include <system_error>

#include "ai/hot_word_items.h"
#include "ai/hot_words_file.h"
#include "ai/not_cn_hot_words.h"
#include "cli/client_manage.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "records/utf8.h"
#include "text/utf8.h"

namespace quorle::cli {

namespace fs = std::filesystem;

namespace {

bool has_ideograph(std::string_view word) {
  for (char32_t c : utf8::decode(word))
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) return true;
  return false;
}

void add_parsed_hot_word(std::vector<BatchHotWordInput>& list, std::string_view word,
                         const std::vector<std::string>& aliases) {
  const std::string w(utf8::trim(word));
  if (w.empty()) return;
  auto same = std::find_if(list.begin(), list.end(), [&](const BatchHotWordInput& p) { return p.word == w; });
  if (same != list.end())
    same->aliases = merge_alias_lists(same->aliases, aliases);
  else
    list.push_back({w, merge_alias_lists({}, aliases)});
}

// Pieces between ASCII and full-width commas, trimmed, blanks dropped.
std::vector<std::string> split_aliases(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    const std::string_view piece = utf8::trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ',') {
      take(i);
      start = ++i;
    } else if (text.substr(i).starts_with("，")) {
      take(i);
      start = i += std::string_view("，").size();
    } else {
      ++i;
    }
  }
  take(text.size());
  return out;
}

Result<std::string> source_text(const BatchAddHotwordsArgs& args) {
  if (args.file) {
    auto text = platform::read_whole_file(*args.file);
    if (!text) return fail("读取热词文件失败 " + *args.file + ": " + text.error());
    // The words end up in a JSON file, which holds text only.
    if (!utf8::is_valid(*text)) return fail("读取热词文件失败 " + *args.file + ": 文件不是有效的 UTF-8 文本");
    return std::string(utf8::without_bom(*text));
  }
  if (args.input && !utf8::trim(*args.input).empty()) return *args.input;
  return fail("请提供 `--file` 或 `--input`");
}

}  // namespace

std::vector<std::string> merge_alias_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return ai::unique_trimmed_strings(all);
}

std::vector<BatchHotWordInput> parse_hot_word_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  auto has_equals = [](std::string_view line) { return line.find('=') != std::string_view::npos; };

  std::vector<BatchHotWordInput> list;
  for (std::string_view line : lines) {
    if (!has_equals(line)) continue;
    const std::size_t eq = line.find('=');
    add_parsed_hot_word(list, line.substr(0, eq), split_aliases(line.substr(eq + 1)));
  }
  // A run of lines without "=" is one word and its aliases, taken whole.
  for (std::size_t i = 0; i < lines.size();) {
    if (has_equals(lines[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::vector<std::string> aliases;
    for (; j < lines.size() && !has_equals(lines[j]); ++j) aliases.emplace_back(lines[j]);
    add_parsed_hot_word(list, lines[i], aliases);
    i = j;
  }
  return list;
}

int cmd_batch_add_hotwords(const BatchAddHotwordsArgs& args) {
  auto text = source_text(args);
  if (!text) return print_failure(text.error());
  const std::vector<BatchHotWordInput> words = parse_hot_word_lines(*text);
  if (words.empty()) return print_failure("未解析到有效热词，请使用 `热词=别名1,别名2` 或多行块格式");

  const std::string lang = normalize_hot_word_language(args.language);
  // A file that cannot be read fails before any word is made.
  if (auto entries = client_read_hot_words(); !entries) return print_failure(entries.error());

  std::vector<HotWordItem> fresh;
  const bool chinese =
      lang == "zh" || std::all_of(words.begin(), words.end(), [](const auto& w) { return has_ideograph(w.word); });
  if (chinese) {
    for (const auto& w : words) fresh.push_back(ai::build_hot_word_item(w.word, w.aliases));
  } else {
    auto settings = load_cli_llm_config();
    if (!settings) return print_failure(settings.error());
    ai::NotCnHotWordsRequest request;
    request.lang = lang;
    for (const auto& w : words) {
      request.words.push_back(w.word);
      request.aliases.push_back(w.aliases);
    }
    request.endpoint = settings->endpoint;
    request.api_key = settings->api_key;
    request.model = settings->model;
    request.need_llm = true;
    auto items = ai::add_not_cn_hot_words(request);
    if (!items) return print_failure("批量生成非中文热词失败: " + items.error());
    fresh = std::move(*items);
  }

  const fs::path path = client_hot_words_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return print_failure("创建热词目录失败: " + platform::os_error_text(ec.value()));
  // quorle adds words too: the merge starts from the file as it is now, and
  // no writer comes between this read and the rename. The language model is
  // asked before, so a slow reply holds no one up.
  platform::FileLock lock(path);
  if (!lock.held()) return print_failure("写入 hot_words.json 失败: " + lock.reason());
  auto entries = client_read_hot_words();
  if (!entries) return print_failure(entries.error());
  const ai::HotWordsAdded counts = ai::add_to_language(*entries, lang, fresh);
  // Whole, through a temporary file: quorle never reads half a list.
  if (auto r = platform::replace_file(path, hot_words_file_text(*entries), platform::FileMode::Keep); !r)
    return print_failure("写入 hot_words.json 失败: " + r.error());

  const std::size_t added = counts.added, total = counts.total;
  std::cout << "✅ 添加 " << added << " 个热词,共有 " << total << " 个热词,热词文件路径: " << utf8::lossy(path.string())
            << "\n"
            << std::flush;
  return 0;
}

}  // namespace quorle::cli
