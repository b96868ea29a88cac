// The SRT readers on any text: the manuscript reader, the bilingual splitter, the
// ASS conversion and the translation flows' block reader (which also reads model replies).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/ass_writer.h"
#include "text/srt.h"
#include "translation/srt_blocks.h"

using namespace quorle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view srt(reinterpret_cast<const char*>(data), size);
  (void)text::parse_srt(srt, std::string("zh"));
  (void)text::parse_srt(srt, std::string("en"));
  (void)text::parse_srt_blocks(srt);
  (void)text::srt_to_ass(srt, SubtitleStyle{}, "top");
  auto blocks = translation::parse_translation_blocks(srt);
  translation::renumber_blocks(blocks);
  (void)translation::group_blocks_into_chunks(blocks, 500);
  (void)translation::blocks_to_srt_text(blocks);
  return 0;
}
