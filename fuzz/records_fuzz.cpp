// The JSON reader and the strict record reader on any text: a value or an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "records/batch.h"
#include "records/chapter.h"
#include "records/command_result.h"
#include "records/json.h"
#include "records/record.h"
#include "records/segment.h"
#include "records/subtitle_style.h"

using namespace quorle;

namespace {

template <class T>
void read_and_write_back(std::string_view text) {
  if (auto r = records::from_text<T>(text)) {
    auto again = records::from_text<T>(records::to_text(*r));
    if (!again) __builtin_trap();  // what the writer wrote the reader must take back
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::parse(text)) (void)json::dump(*v);
  read_and_write_back<Segment>(text);
  read_and_write_back<std::vector<Segment>>(text);
  read_and_write_back<TranscriptionResultFile>(text);
  read_and_write_back<BatchTranscriptionTask>(text);
  read_and_write_back<ChapterResponse>(text);
  read_and_write_back<SubtitleStyle>(text);
  return 0;
}
