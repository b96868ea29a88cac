#include "batch/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorle::batch {
namespace {

TEST(BatchProgress, SendersFillTheFileAndTheMessage) {
  std::vector<std::string> sent;
  EventSink sink = [&](const std::string& event, const json::Json& payload) {
    sent.push_back(event + " " + json::dump(payload));
  };
  const BatchTranscriptionFileInput file{"f1", "/m/a.mp4", "a.mp4"};
  emit_batch_transcription_progress(sink, "batch_1", 0, 2, file, 12.5f, "转录中");
  emit_batch_transcription_step_result(sink, "batch_1", 1, 2, file, 50.0f, "AI拆行", "AI调用次数不足,将为你跳过AI拆行");
  emit_batch_translation_progress(sink, "batch_translation_1", 0, 1, BatchTranslationFileInput{file}, 0.0f, "翻译中");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0],
            R"(batch_transcription_progress {"current_file_id":"f1","current_file_index":0,"current_file_name":"a.mp4",)"
            R"("error":null,"file_progress":12.5,"stage":"转录中","task_id":"batch_1","total_files":2})");
  EXPECT_NE(sent[1].find(R"("error":"AI调用次数不足,将为你跳过AI拆行")"), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find(R"("input_tokens":0)"), std::string::npos) << sent[2];
  EXPECT_NE(sent[2].find(R"("output_tokens":0)"), std::string::npos) << sent[2];
  EXPECT_TRUE(sent[2].starts_with("batch_translation_progress ")) << sent[2];
}

}  // namespace
}  // namespace quorle::batch
