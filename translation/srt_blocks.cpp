/*
 * Turns SRT text into blocks, groups them into chunks, builds the request for each chunk and
 * brings the replies back into blocks, SRT text or timed segments. Source and replies go through
 * the same parser, and merge_translations_by_index joins them by block index, so indices must be
 * unique among the blocks sent. Times stay strings until seconds are needed for segments.
 * Malformed input raises no error here: a bad block is skipped and an unreadable number becomes 0.
 */
#include "translation/srt_blocks.h"

#include <charconv>
#include <cmath>
#include <map>

#include "text/ass_writer.h"
#include "text/text_split.h"
#include "text/utf8.h"
#include "translation/prompts.h"

namespace quorle::translation {

namespace {

// Accepts digits with an optional leading plus: "+12" gives 12, while "-1", "12a" and a number too
// large for 64 bits give 0.
std::uint64_t read_index(std::string_view line) {
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return 0;
  for (char c : line)
    if (c < '0' || c > '9') return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || p != line.data() + line.size()) return 0;
  return v;
}

// The whole string must be a finite number; the check also turns "inf" and "nan", which from_chars
// accepts, into 0.
double read_number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

double member_seconds(const json::Json& seg, const char* key) {
  if (!seg.is_object()) return 0;
  auto it = seg.find(key);
  if (it == seg.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

Blocks parse_translation_blocks(std::string_view srt) {
  Blocks out;
  const std::string unix_text = text::unix_line_ends(srt);
  for (std::string_view piece : text::split_on(text::trim(unix_text), "\n\n")) {
    // A run of three line breaks leaves one at the start of the next piece; without this trim the
    // number would no longer be on the first line.
    piece = text::trim(piece);
    if (piece.empty()) continue;
    auto lines = text::text_lines(piece);
    // Number, times and at least one line of text are required, so a block without text is
    // dropped, and so is the tail of a subtitle that contains a blank line, unless it looks like a
    // block itself.
    if (lines.size() < 3) continue;
    auto times = text::split_on(text::trim(lines[1]), " --> ");
    if (times.size() != 2) continue;
    SrtBlock b;
    b.index = read_index(text::trim(lines[0]));
    b.start = std::string(times[0]);
    b.end = std::string(times[1]);
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (i > 2) b.text += '\n';
      b.text += lines[i];
    }
    out.push_back(std::move(b));
  }
  return out;
}

void renumber_blocks(Blocks& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i].index = i + 1;
}

// "00:01:02,500" gives 62.5. The part after the comma is read as a count of milliseconds, so ",5"
// adds 0.005. A wrong shape, including a dot in place of the comma, gives 0.0 for the whole time,
// while an unreadable part counts as 0 by itself.
double srt_time_to_seconds(std::string_view time) {
  auto parts = text::split_on(time, ",");
  if (parts.size() != 2) return 0.0;
  auto hms = text::split_on(parts[0], ":");
  if (hms.size() != 3) return 0.0;
  return (read_number(hms[0]) * 3600 + read_number(hms[1]) * 60) + read_number(hms[2]) + read_number(parts[1]) / 1000;
}

std::string format_srt_block(const SrtBlock& b) {
  return std::to_string(b.index) + "\n" + b.start + " --> " + b.end + "\n" + b.text;
}

std::string blocks_to_srt_text(const Blocks& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += format_srt_block(blocks[i]);
  }
  return out;
}

Chunks group_blocks_into_chunks(const Blocks& blocks, std::size_t limit) {
  Chunks out;
  Blocks current;
  std::size_t sum = 0;
  for (const auto& b : blocks) {
    // With limit 10 and texts of 4, 5 and 6 bytes, the first two share a chunk (9) and the third
    // opens another (15 would exceed it). The check for an empty chunk keeps an oversized first
    // block from pushing out an empty one. Number and time lines are not counted.
    if (sum + b.text.size() > limit && !current.empty()) {
      out.push_back(std::move(current));
      current.clear();
      sum = 0;
    }
    current.push_back(b);
    sum += b.text.size();
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::vector<ChunkRequest> build_chunk_requests(const std::vector<std::size_t>& indices, const Chunks& chunks,
                                               std::string_view target_language,
                                               const std::optional<std::string>& custom_prompt,
                                               const RunSettings& settings) {
  std::vector<ChunkRequest> out;
  for (std::size_t i : indices) {
    std::string text = blocks_to_srt_text(chunks[i]);
    // Filled by position, so this list must follow the field order of ChunkRequest; the two
    // prompts are set below.
    ChunkRequest r{settings.endpoint, settings.api_key, settings.model, settings.service_token, {}, {}};
    r.system_prompt = build_translation_prompt(target_language, text, custom_prompt);
    // Must come after the system prompt is built, because text is moved away here.
    r.user_message = build_translation_user_message(std::move(text), custom_prompt);
    out.push_back(std::move(r));
  }
  return out;
}

// Times and order come from the blocks sent. If 1, 2, 3 were sent and the reply holds 1, 3, 3,
// then 2 keeps its source text and 3 takes the later duplicate; reply indices that were not sent
// are ignored.
Blocks merge_translations_by_index(const Blocks& sent, const Blocks& reply) {
  std::map<std::uint64_t, const SrtBlock*> by_index;
  for (const auto& b : reply) by_index[b.index] = &b;
  Blocks out;
  for (const auto& b : sent) {
    auto it = by_index.find(b.index);
    SrtBlock m = b;
    if (it != by_index.end()) m.text = it->second->text;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<json::Json> translated_segments_json(const Blocks& blocks,
                                                 const std::optional<std::vector<json::Json>>& source_segments) {
  std::vector<json::Json> out;
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    const auto& b = blocks[j];
    double start = srt_time_to_seconds(b.start), end = srt_time_to_seconds(b.end);
    const json::Json* match = nullptr;
    if (source_segments && !source_segments->empty()) {
      const auto& src = *source_segments;
      auto near = [&](const json::Json& s, double tol) {
        return std::abs(member_seconds(s, "start") - start) < tol && std::abs(member_seconds(s, "end") - end) < tol;
      };
      // The segment at the same position may differ by almost a second at both ends. Only if it
      // fails are all segments searched, with the tighter 0.1, and the first hit is taken. A block
      // at 5.0 to 7.0 thus accepts 5.4 to 7.3 at its own position but not elsewhere.
      if (j < src.size() && near(src[j], 1.0)) {
        match = &src[j];
      } else {
        for (const auto& s : src)
          if (near(s, 0.1)) {
            match = &s;
            break;
          }
      }
    }
    if (match) {
      // Working on a copy carries over the other members of the segment and leaves the source list
      // as it was.
      json::Json copy = *match;
      if (copy.is_object()) {
        copy["text"] = b.text;
        copy["start"] = start;
        copy["end"] = end;
      }
      out.push_back(std::move(copy));
    } else {
      // Without a match the id is the position counted from 0, not the block's index.
      out.push_back(json::Json{{"id", j}, {"start", start}, {"end", end}, {"text", b.text}, {"words", json::Json::array()}});
    }
  }
  return out;
}

std::vector<TranslationBlock> blocks_to_segments(const Blocks& blocks) {
  std::vector<TranslationBlock> out;
  for (const auto& b : blocks)
    out.push_back({static_cast<std::int64_t>(b.index), srt_time_to_seconds(b.start), srt_time_to_seconds(b.end), b.text});
  return out;
}

// Pieces are passed on without the trimming and checks of parse_translation_blocks; srt_block_side
// alone decides. The result can be shorter than the number of blocks, so its positions do not
// identify them.
std::vector<std::string> collect_ass_dialogue_lines(std::string_view srt, std::string_view position) {
  std::vector<std::string> out;
  const std::string unix_text = text::unix_line_ends(srt);
  for (std::string_view piece : text::split_on(unix_text, "\n\n"))
    if (auto side = text::srt_block_side(position, piece)) out.push_back(std::move(*side));
  return out;
}

}  // namespace quorle::translation
