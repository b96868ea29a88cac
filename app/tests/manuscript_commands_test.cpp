/*
 * Runs manuscript text against word-timed transcripts through three commands. Two of them align
 * the text locally: one answers the manuscript's lines with times taken from the words, the other
 * keeps the transcript's segments and replaces their words. The third sends the segments to a
 * service, played here by a scripted server that API_URL points to. Transcripts for the local
 * commands come from one helper with evenly timed characters, so expected times can be worked out
 * from character positions.
 */
#include "app/manuscript_commands.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/tests/command_call.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"

namespace quorle::app {
namespace {

// One segment of one-character words, each 0.2 s long.
Json char_segment(const std::vector<std::string>& chars) {
  // The characters are strings because a Chinese character takes three bytes in UTF-8 and does not
  // fit a char.
  Json words = Json::array();
  std::string text;
  // Times are multiplied from the index, not summed, so a word's end and the next word's start are
  // the same double and no gap opens between them.
  for (std::size_t i = 0; i < chars.size(); ++i) {
    words.push_back({{"word", chars[i]}, {"start", 0.2 * static_cast<double>(i)},
                     {"end", 0.2 * static_cast<double>(i + 1)}});
    text += chars[i];
  }
  return Json::array({{{"start", 0}, {"end", 0.2 * static_cast<double>(chars.size())}, {"text", text}, {"words", words}}});
}

// The three commands as the page calls them.
class ManuscriptCommands : public ::testing::Test {
 protected:
  void SetUp() override { manage_command_state(app_.state); }
  std::string call(const std::string& name, Json payload) { return call_command(app_, name, std::move(payload)); }

  testing::ScriptServer server_;
  // Its initialiser reads server_.url(), so it must stay declared after server_.
  testing::ScopedEnv base_{"API_URL", server_.url()};
  AppContext app_;
};

TEST_F(ManuscriptCommands, MatchGivesManuscriptLines) {
  // The manuscript's full stops cut these eleven characters into lines of six and five. The first
  // line runs from 0 to 6 * 0.2 = 1.2 and the second from there to 11 * 0.2 = 2.2. The punctuation
  // does not appear in the line texts.
  const Json segments = char_segment({"今", "天", "天", "气", "很", "好", "我", "们", "去", "公", "园"});
  const std::string reply = call("match_manuscript_with_transcription",
                                 {{"manuscript", "今天天气很好。我们去公园。"}, {"transcriptionSegments", segments}});
  ASSERT_TRUE(reply.starts_with("OK ")) << reply;
  auto v = json::parse(reply.substr(3));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["confidence"], 1.0);
  ASSERT_EQ((*v)["segments"].size(), 2u);
  EXPECT_EQ((*v)["segments"][0]["text"], "今天天气很好");
  EXPECT_EQ((*v)["segments"][0]["start"], 0.0);
  // In doubles 0.2 * 6 gives 1.2000000000000002, so matching a plain 1.2 depends on the reply's
  // times being rounded.
  EXPECT_EQ((*v)["segments"][0]["end"], 1.2);
  EXPECT_EQ((*v)["segments"][1]["text"], "我们去公园");
  EXPECT_EQ((*v)["segments"][1]["start"], 1.2);
  EXPECT_EQ((*v)["segments"][1]["end"], 2.2);
  EXPECT_EQ((*v)["segments"][1]["words"].size(), 5u);

  const Json wordless = Json::array({{{"start", 0}, {"end", 1}, {"text", "今天"}}});
  // Three separate refusals: a manuscript of punctuation only, a transcript without words, and a
  // manuscript that shares no character with the transcript.
  const struct {
    Json manuscript, segments;
    const char* reply;
  } errors[] = {
      {"。，！", segments, "ERR 文稿为空或无有效内容"},
      {"今天", wordless, "ERR 转录结果不包含词级时间戳"},
      {"子丑寅卯辰巳", segments, "ERR 无法对齐文稿和转录结果"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(call("match_manuscript_with_transcription",
                   {{"manuscript", e.manuscript}, {"transcriptionSegments", e.segments}}),
              e.reply);
  EXPECT_TRUE(call("match_manuscript_with_transcription", {{"manuscript", 5}, {"transcriptionSegments", segments}})
                  .starts_with("ERR "));
}

TEST_F(ManuscriptCommands, CorrectionRewritesTheTranscriptWords) {
  // The fourth character, 汽, is a mishearing of the manuscript's 气. The corrected word takes the
  // manuscript's character and keeps the slot from 0.6 to 0.8.
  Json segments = char_segment({"今", "天", "天", "汽", "很", "好"});
  segments[0]["speaker_id"] = "S1";
  const std::string reply = call("correct_transcription_with_manuscript",
                                 {{"manuscript", "今天天气很好。"}, {"transcriptionSegments", segments}});
  // The speaker carries over from the input segment, and a word that came without a confidence
  // gets null. The overall confidence is still 1.0 with one character of six replaced.
  EXPECT_EQ(reply,
            R"(OK {"segments":[{"speaker_id":"S1","start":0.0,"end":1.2,"text":"今天天气很好","words":[)"
            R"({"word":"今","start":0.0,"end":0.2,"confidence":null},{"word":"天","start":0.2,"end":0.4,"confidence":null},)"
            R"({"word":"天","start":0.4,"end":0.6,"confidence":null},{"word":"气","start":0.6,"end":0.8,"confidence":null},)"
            R"({"word":"很","start":0.8,"end":1.0,"confidence":null},{"word":"好","start":1.0,"end":1.2,"confidence":null}]}],)"
            R"("confidence":1.0})");
  EXPECT_EQ(call("correct_transcription_with_manuscript",
                 {{"manuscript", "今天"}, {"transcriptionSegments", Json::array()}}),
            "ERR 转录结果不包含词级时间戳");
}

TEST_F(ManuscriptCommands, RemoteMatchingAgainstTheService) {
  const Json segments = Json::array({{{"id", "1"}, {"start", 0}, {"end", 1.5}, {"text", "ab"}}});
  // The replies are used up in this order, one for each call below: a full result, a refusal whose
  // message becomes the error text, and a success that lacks its result.
  server_.script("POST", "/api/draft/v1",
                 {{200, R"({"success":true,"result":{"segments":[{"id":"1","start":0,"end":1.5,"text":"AB"}]}})"},
                  {401, R"({"message":"bad token"})"},
                  {200, R"({"success":true})"}});
  const Json args{{"segments", segments}, {"apiToken", "tok"}, {"manuscript", "AB"}};
  EXPECT_EQ(call("manuscript_matching_result_api", args), R"(OK [{"id":"1","start":0.0,"end":1.5,"text":"AB"}])");
  EXPECT_EQ(call("manuscript_matching_result_api", args), "ERR bad token");
  EXPECT_EQ(call("manuscript_matching_result_api", args), "ERR 文稿匹配结果不完整");
  ASSERT_EQ(server_.count(), 3u);
  // The whole-number start of 0 is sent as 0.0.
  EXPECT_EQ(server_.log()[0].body, R"({"segments":[{"id":"1","start":0.0,"end":1.5,"text":"ab"}],"manuscript":"AB"})");
  EXPECT_EQ(server_.log()[0].header("Authorization"), "Bearer tok");

  std::string long_text;
  // The limit counts characters: this text is 6001 of them but 18003 bytes. It is refused before
  // sending, so the server's count stays at 3.
  for (int i = 0; i < 6001; ++i) long_text += "字";
  EXPECT_EQ(call("manuscript_matching_result_api", {{"segments", segments}, {"apiToken", "tok"}, {"manuscript", long_text}}),
            "ERR 文稿内容过长（当前 6001 字），最多支持 6000 字");
  EXPECT_EQ(server_.count(), 3u);
}

}  // namespace
}  // namespace quorle::app
