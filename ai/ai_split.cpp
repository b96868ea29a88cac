#include "ai/ai_split.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "ai/llm_settings.h"
#include "ai/split_prompt.h"
#include "ai/word_mapping.h"
#include "llm/ai_task.h"
#include "platform/run_together.h"
#include "text/utf8.h"

namespace quorle::ai {

using json::Json;

std::vector<AiSplitItem> build_split_items(const std::map<std::uint64_t, std::vector<Segment>>& cut,
                                           std::uint32_t max_line_length) {
  std::vector<AiSplitItem> items;
  for (const auto& [id, pieces] : cut) {
    AiSplitItem item;
    item.words = collect_piece_words(pieces);
    Json request = Json::object();
    request["max_length"] = max_line_length;
    request["text"] = words_text(item.words);
    item.request_json = json::dump(request);
    item.pieces = pieces;
    item.segment_id = id;
    items.push_back(std::move(item));
  }
  return items;
}

SplitCallResult request_split_lines(const AiSplitItem& item, const std::string& system_prompt,
                                    const std::string& api_token, const llm::LlmCallOptions& options) {
  auto reply = llm::call_llm_api(service_proxy_endpoint(), api_token, default_split_model(), system_prompt,
                                 item.request_json, std::string("json"), std::nullopt, std::nullopt, options);
  return {std::move(reply), item.pieces, item.segment_id, item.words};
}

std::vector<Json> segments_to_json_values(const std::vector<Segment>& segments) {
  std::vector<Json> out;
  out.reserve(segments.size());
  for (const auto& s : segments) {
    Json v = Json::object();
    v["id"] = s.id;
    v["text"] = s.text;
    v["start"] = s.start;
    v["end"] = s.end;
    v["words"] = records::to_value(s.words);
    out.push_back(std::move(v));
  }
  return out;
}

std::string format_split_time(double t) {
  if (!(t >= 0)) t = 0;
  auto clamp = [](double v) -> std::uint64_t {
    v = std::trunc(v);
    return v <= 0 ? 0 : v >= 4294967295.0 ? 4294967295ull : static_cast<std::uint64_t>(v);
  };
  auto pad = [](std::uint64_t v, std::size_t width) {
    auto s = std::to_string(v);
    return s.size() < width ? std::string(width - s.size(), '0') + s : s;
  };
  double whole;
  double frac = std::modf(t, &whole);
  return pad(clamp(t / 3600), 2) + ":" + pad(clamp(std::fmod(t, 3600) / 60), 2) + ":" +
         pad(clamp(std::fmod(t, 60)), 2) + "," + pad(clamp(1000 * frac), 3);
}

namespace {

struct Usage {
  std::uint32_t calls = 0, prompt_tokens = 0, completion_tokens = 0;
};

// The model's lines for one segment; none when they cannot be used.
std::optional<std::vector<Segment>> lines_for(const SplitCallResult& r, std::uint32_t max,
                                              const std::string& language) {
  auto lines = parse_ai_split_lines(std::string(text::trim(r.reply->content)));
  auto groups = split_words_by_ai_lines(r.words, lines, max, language);
  std::vector<Segment> out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].empty()) continue;
    out.push_back(trim_trailing_enumeration_comma(sentence_from_words(groups[i], i, std::nullopt)));
  }
  if (out.empty() || groups.size() < 2) return std::nullopt;
  return out;
}

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<AiSplitOutput> ai_split_segments(const std::string& segments_json, const std::string& api_token,
                                        const std::string& language, std::uint32_t max_line_length,
                                        const AiSplitOptions& options) {
  auto segments = read_split_segments(segments_json);
  if (!segments) return fail(segments.error());
  const std::string model = default_split_model();
  auto task = llm::start_ai_task(api_token, "ai_split", model);
  if (!task) return fail(" " + task.error());

  // Lines are grouped by source id; repeated ids would merge two segments and
  // drop one of them, so the run numbers its input itself. Output ids are
  // renumbered anyway.
  for (std::size_t i = 0; i < segments->size(); ++i) (*segments)[i].id = i;
  auto rules = split_segments_by_rules(std::move(*segments), max_line_length);
  const std::uint64_t n = rules.pieces_by_source.size();
  auto progress = [&](std::uint64_t current, float pct) {
    if (options.on_progress) options.on_progress(current, n, pct);
  };
  Usage usage;
  std::map<std::uint64_t, std::vector<Segment>> ai_results;
  std::uint64_t kept_rule_lines = 0;
  if (n > 0) {
    auto items = build_split_items(rules.pieces_by_source, max_line_length);
    const std::string prompt = build_split_prompt(max_line_length, language);
    progress(0, 0.0f);
    std::uint64_t handled = 0;
    for (std::size_t first = 0; first < items.size(); first += kSplitChunk) {
      if (options.cancel && options.cancel->load()) return fail(std::string(kCancelled));
      const std::size_t last = std::min(items.size(), first + kSplitChunk);
      auto results = platform::run_together(first, last, [&](std::size_t i) {
        return request_split_lines(items[i], prompt, api_token, options.call_options);
      });
      for (auto& r : results) {
        std::optional<std::vector<Segment>> lines;
        if (r.reply) {
          ++usage.calls;
          usage.prompt_tokens += r.reply->prompt_tokens;
          usage.completion_tokens += r.reply->completion_tokens;
          lines = lines_for(r, max_line_length, language);
          ai_results[r.segment_id] = lines ? std::move(*lines) : r.pieces;
        }
        // A failed call and an unusable reply alike leave the rule lines.
        if (!lines) ++kept_rule_lines;
        ++handled;
        progress(handled, static_cast<float>(handled) / static_cast<float>(n) * 100.0f);
      }
    }
  }

  // A split segment's lines stand where its first rule line stood; ids run on without gaps.
  AiSplitOutput out;
  out.split_count = n;
  out.fallback_count = kept_rule_lines;
  std::set<std::uint64_t> replaced;
  for (auto& line : rules.segments) {
    const std::uint64_t source = rules.source_by_id.at(line.id);
    if (replaced.count(source)) continue;
    if (auto it = ai_results.find(source); it != ai_results.end()) {
      for (auto& l : it->second) {
        l.id = out.segments.size();
        out.segments.push_back(std::move(l));
      }
      replaced.insert(source);
      continue;
    }
    line.id = out.segments.size();
    out.segments.push_back(std::move(line));
  }

  // The task end's outcome changes nothing for the user.
  (void)llm::end_ai_task(api_token, *task, "ai_split", segments_to_json_values(out.segments), usage.calls,
                         usage.prompt_tokens, usage.completion_tokens, 0, model);
  if (options.on_progress) {
    options.on_progress(n, n, 100.0f);
    print("[AI拆行] 完成，拆分 " + std::to_string(n) + " 个句子，共 " + std::to_string(out.segments.size()) + " 个片段");
  } else {
    std::string log = "[AI拆行] 完成，拆分 " + std::to_string(n) + " 个句子，共 " + std::to_string(out.segments.size()) +
                      " 个片段\n";
    for (std::size_t i = 0; i < out.segments.size(); ++i) {
      const auto& s = out.segments[i];
      log += "[AI拆行] " + std::to_string(i + 1) + " " + format_split_time(s.start) + " --> " +
             format_split_time(s.end) + " " + s.text + "\n";
    }
    std::fputs(log.c_str(), stdout);
    std::fflush(stdout);
  }
  if (kept_rule_lines > 0)
    print("[AI拆行] " + std::to_string(kept_rule_lines) + " 个句子未能使用 AI 拆行，保留规则拆行");
  return out;
}

Result<std::string> run_ai_split_subtitle(const std::string& segments_json, std::uint32_t max_line_length,
                                          const std::string& api_token, const std::string& language,
                                          std::function<void(std::uint64_t, std::uint64_t, float)> on_progress) {
  AiSplitOptions options;
  // Always set, so the run reports progress and logs the summary line only.
  options.on_progress = on_progress ? std::move(on_progress) : [](std::uint64_t, std::uint64_t, float) {};
  auto out = ai_split_segments(segments_json, api_token, language, max_line_length, options);
  if (!out) return fail(out.error());
  return records::to_text(*out);
}

}  // namespace quorle::ai
