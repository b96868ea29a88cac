#pragma once
// SRT text as the translation flows see it: a list of blocks that keep their
// times as written, read from the user's subtitles and from every model reply,
// chunked for requests and written back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/command_result.h"
#include "records/json.h"

namespace quorle::translation {

struct SrtBlock {
  std::uint64_t index = 0;  // 0 when the first line is not a number
  std::string start;        // as written before " --> "
  std::string end;          // as written after it
  std::string text;         // subtitle lines joined by LF
  bool operator==(const SrtBlock&) const = default;
};

using Blocks = std::vector<SrtBlock>;
using Chunks = std::vector<Blocks>;

// Everything a chunk's model call needs; the text lives only in the prompts.
struct ChunkRequest {
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::string service_token;  // empty: no x-api-token
  std::string system_prompt;
  std::string user_message;
};

struct RunSettings {
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::string service_token;
};

Blocks parse_translation_blocks(std::string_view srt);
// The blocks numbered 1..n in order.
void renumber_blocks(Blocks& blocks);
double srt_time_to_seconds(std::string_view time);
std::string format_srt_block(const SrtBlock& block);
std::string blocks_to_srt_text(const Blocks& blocks);
// Greedy by text bytes; a block is never split, one larger than the limit
// stands alone.
Chunks group_blocks_into_chunks(const Blocks& blocks, std::size_t limit);
std::vector<ChunkRequest> build_chunk_requests(const std::vector<std::size_t>& indices, const Chunks& chunks,
                                               std::string_view target_language,
                                               const std::optional<std::string>& custom_prompt,
                                               const RunSettings& settings);
// One block per block sent: the reply's text where the reply has its index.
Blocks merge_translations_by_index(const Blocks& sent, const Blocks& reply);
std::vector<json::Json> translated_segments_json(const Blocks& blocks,
                                                 const std::optional<std::vector<json::Json>>& source_segments);
std::vector<TranslationBlock> blocks_to_segments(const Blocks& blocks);
// One side ("top", "bottom", else all lines) of each block of an LF-only SRT
// text, as the ASS conversion wants them; blocks without text are left out.
std::vector<std::string> collect_ass_dialogue_lines(std::string_view srt, std::string_view position);

}  // namespace quorle::translation
