#include "ai/chapters.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "llm/ai_task.h"
#include "llm/llm.h"
#include "platform/run_together.h"
#include "text/utf8.h"

namespace quorle::ai {

namespace {

// Saturating, with NaN as 0, so an absurd time still prints instead of
// overflowing the cast.
std::uint32_t clock_part(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

void append_two_digits(std::string& out, std::uint32_t v) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  if (end - buf < 2) out += '0';
  out.append(buf, end);
}

std::string bracket(const ChapterSegment& s) {
  return "[" + format_chapter_time(s.start) + " - " + format_chapter_time(s.end) + "] ";
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// NaN sorts last, so the order stays a strict weak one whatever the reply held.
bool start_before(const ChapterItem& a, const ChapterItem& b) {
  const bool an = std::isnan(a.start), bn = std::isnan(b.start);
  if (an || bn) return !an && bn;
  return a.start < b.start;
}

}  // namespace

std::string format_chapter_time(double seconds) {
  const double t = seconds > 0 ? seconds : 0.0;
  const std::uint32_t hours = clock_part(std::floor(t / 3600));
  const std::uint32_t minutes = clock_part(std::floor(std::fmod(t, 3600) / 60));
  const std::uint32_t secs = clock_part(std::floor(std::fmod(t, 60)));
  std::string out;
  append_two_digits(out, hours);
  out += ':';
  append_two_digits(out, minutes);
  out += ':';
  append_two_digits(out, secs);
  return out;
}

std::string format_chapter_line(const ChapterSegment& segment) { return bracket(segment) + trimmed(segment.text); }

std::string format_chapter_input(const ChapterChunk& chunk) {
  std::string out;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (i > 0) out += '\n';
    out += format_chapter_line(chunk[i]);
  }
  return out;
}

std::vector<ChapterChunk> chunk_chapter_segments(const std::vector<ChapterSegment>& segments, std::uint64_t limit) {
  std::vector<ChapterChunk> out;
  ChapterChunk current;
  std::uint64_t total = 0;
  for (const auto& s : segments) {
    // Measured as stored: the untrimmed text counts.
    const std::uint64_t length = text::count_code_points(bracket(s)) + text::count_code_points(s.text);
    if (total + length > limit && !current.empty()) {
      out.push_back(std::move(current));
      current.clear();
      total = 0;
    }
    current.push_back(s);
    total += length;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string build_chapter_system_prompt(std::string_view user_prompt) {
  std::string out;
  out += "你是一名专业的视频章节编辑。请根据用户提示词和字幕内容，生成章节总结。\n";
  out += "\n";
  out += "用户提示词：\n";
  out += trimmed(user_prompt);
  out += "\n";
  out += "\n";
  out += "硬性要求：\n";
  out += R"(1. 你必须输出 JSON 对象，格式为 {"chapters":[{"start": 0, "title": "", "content": ""}]})";
  out += "\n";
  out += "2. chapters 中每个元素必须包含 start、title、content 三个字段\n";
  out += "3. start 使用秒数，必须来自输入字幕的时间范围\n";
  out += "4. title 要简洁明确，适合作为章节标题\n";
  out += "5. content 需要是该章节的完整总结文稿，可以补充合适的中文标点，使内容可读\n";
  out += "6. 输入字幕原文可能没有标点，你需要基于语义补全标点后再总结\n";
  out += "7. 不要输出 markdown，不要输出解释，不要遗漏 JSON 外层对象\n";
  out += "8. 章节按时间顺序输出，避免重复和重叠\n";
  return out;
}

std::vector<ChapterItem> normalize_chapters(std::vector<ChapterItem> chapters, double lower, double upper) {
  // A chunk whose last line ends before its first begins has no range but its start.
  const double bound = upper >= lower ? upper : lower;
  std::vector<ChapterItem> out;
  for (auto& c : chapters) {
    if (!std::isfinite(c.start)) c.start = lower;
    // fmax/fmin pass over a NaN bound, as the range then gives no limit.
    c.start = std::fmin(std::fmax(c.start, lower), bound);
    c.title = trimmed(c.title);
    c.content = trimmed(c.content);
    if (c.title.empty() || c.content.empty()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ChapterItem> dedup_adjacent_chapters(const std::vector<ChapterItem>& chapters) {
  std::vector<ChapterItem> out;
  for (const auto& c : chapters) {
    if (!out.empty()) {
      const auto& kept = out.back();
      if (std::fabs(c.start - kept.start) < 0.01 && c.title == kept.title && c.content == kept.content) continue;
    }
    out.push_back(c);
  }
  return out;
}

std::vector<json::Json> chapters_to_json(const std::vector<ChapterItem>& chapters) {
  std::vector<json::Json> out;
  out.reserve(chapters.size());
  for (const auto& c : chapters)
    out.push_back(json::Json{{"start", c.start}, {"title", c.title}, {"content", c.content}});
  return out;
}

Result<ChapterChunkResult> request_chapters(const ChapterChunk& chunk, const std::string& endpoint,
                                            const std::string& key, const std::string& model,
                                            const std::string& system_prompt,
                                            const std::optional<std::string>& service_token) {
  auto reply = llm::call_llm_api(endpoint, key, model, system_prompt, format_chapter_input(chunk), "json",
                                 service_token, std::nullopt);
  if (!reply) return fail(reply.error());
  auto parsed = records::from_text<ChapterResponse>(reply->content);
  if (!parsed) return fail("解析章节 JSON 失败: " + parsed.error());
  ChapterChunkResult out;
  if (!chunk.empty())
    out.chapters = normalize_chapters(std::move(parsed->chapters), chunk.front().start, chunk.back().end);
  out.tokens = reply->tokens;
  out.prompt_tokens = reply->prompt_tokens;
  out.completion_tokens = reply->completion_tokens;
  return out;
}

Result<ChapterGenerationResult> generate_chapters(GenerateChaptersInput in) {
  auto settings = llm_settings_from_args(in.llm, "chapter", "qwen3.5-flash", 10);
  if (!settings) return fail(settings.error());
  // A cancel asked for before this run began is not meant for it.
  if (in.cancel_flag) in.cancel_flag->store(false);
  const auto started = std::chrono::steady_clock::now();

  auto segments = records::from_text<std::vector<ChapterSegment>>(in.segments_json);
  if (!segments) return fail("Failed to parse segments: " + segments.error());
  if (segments->empty()) return fail("Segments is empty");

  const std::string& token = in.llm.api_token;
  auto task = llm::start_ai_task(token, "chapter", settings->model);
  if (!task) return fail(" " + task.error());
  const std::string task_id = *task;
  auto failed = [&](const std::string& error) -> Result<ChapterGenerationResult> {
    (void)llm::end_ai_task_failed(token, task_id, error);
    return fail(error);
  };

  const std::vector<ChapterChunk> chunks = chunk_chapter_segments(*segments, kChapterChunkLimit);
  const std::size_t group =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(settings->concurrency, 1, kMaxChapterRequests));
  const std::string system_prompt = build_chapter_system_prompt(in.prompt);
  // The login token rides along only to the maker's proxy; the user's own
  // endpoint never sees it.
  std::optional<std::string> service_token;
  if (settings->endpoint == service_proxy_endpoint()) service_token = token;

  const std::uint64_t total = chunks.size();
  auto progress = [&](std::uint64_t current, float percentage) {
    if (in.progress) in.progress(current, total, percentage);
  };
  progress(0, 0.0f);

  std::vector<ChapterItem> chapters;
  std::uint32_t tokens = 0, prompt_tokens = 0, completion_tokens = 0;  // wrap, as the service counts them
  std::uint64_t finished = 0;
  for (std::size_t first = 0; first < chunks.size(); first += group) {
    if (in.cancel_flag && in.cancel_flag->load()) return failed(std::string(kChapterCancelled));
    const std::size_t last = std::min(chunks.size(), first + group);
    auto results = platform::run_together(first, last, [&](std::size_t i) {
      return request_chapters(chunks[i], settings->endpoint, settings->api_key, settings->model, system_prompt,
                              service_token);
    });
    // In chunk order, so the first failure reported never depends on timing.
    for (auto& r : results) {
      if (!r) return failed(r.error());
      tokens += r->tokens;
      prompt_tokens += r->prompt_tokens;
      completion_tokens += r->completion_tokens;
      chapters.insert(chapters.end(), std::make_move_iterator(r->chapters.begin()),
                      std::make_move_iterator(r->chapters.end()));
      ++finished;
      progress(finished, static_cast<float>(finished) / static_cast<float>(total) * 100.0f);
    }
  }

  std::stable_sort(chapters.begin(), chapters.end(), start_before);
  chapters = dedup_adjacent_chapters(chapters);
  const auto duration = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  (void)llm::end_ai_task(token, task_id, "chapter", chapters_to_json(chapters), 1, prompt_tokens, completion_tokens, 0,
                         settings->model);
  progress(total, 100.0f);
  return ChapterGenerationResult{std::move(chapters), tokens, duration};
}

}  // namespace quorle::ai
