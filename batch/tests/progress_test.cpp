/*
 * Calls the progress senders with a sink that stores the event name, a space and the JSON payload
 * as one string. Comparing whole strings pins the key order, the number form (0.0, not 0) and the
 * null error together.
 */
#include "batch/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorle::batch {
namespace {

TEST(BatchProgress, SendersFillTheFileAndTheMessage) {
  std::vector<std::string> sent;
  EventSink sink = [&](const std::string& event, const std::string& payload) { sent.push_back(event + " " + payload); };
  const BatchTranscriptionFileInput file{"f1", "/m/a.mp4", "a.mp4"};
  emit_batch_transcription_progress(sink, "batch_1", 0, 2, file, 12.5f, "转录中");
  emit_batch_transcription_step_result(sink, "batch_1", 1, 2, file, 50.0f, "AI拆行", "AI调用次数不足,将为你跳过AI拆行");
  emit_batch_translation_progress(sink, "batch_translation_1", 0, 1, BatchTranslationFileInput{file}, 0.0f, "翻译中");
  ASSERT_EQ(sent.size(), 3u);
  // Keys in the order the page's records list them, not sorted.
  EXPECT_EQ(
      sent[0],
      R"(batch_transcription_progress {"task_id":"batch_1","current_file_index":0,"total_files":2,)"
      R"("current_file_id":"f1","current_file_name":"a.mp4","file_progress":12.5,"stage":"转录中","error":null})");
  // A step's message travels in the "error" field, next to the stage it belongs to.
  EXPECT_TRUE(sent[1].ends_with(R"("stage":"AI拆行","error":"AI调用次数不足,将为你跳过AI拆行"})")) << sent[1];
  // This sender is given no token counts, so both go out as 0, after the keys shared with
  // transcription.
  EXPECT_EQ(sent[2],
            R"(batch_translation_progress {"task_id":"batch_translation_1","current_file_index":0,"total_files":1,)"
            R"("current_file_id":"f1","current_file_name":"a.mp4","file_progress":0.0,"stage":"翻译中","error":null,)"
            R"("input_tokens":0,"output_tokens":0})");
}

}  // namespace
}  // namespace quorle::batch
