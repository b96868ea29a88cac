/*
 * Runs translate_bilingual_srt end to end against the local chat server of the ChatService fixture
 * and checks the merged SRT, token sums, progress events and the body posted at the task end.
 * SetUp installs a reply that translates by adding a prefix, input() builds a request whose emit
 * callback fills events_, and a test that needs other replies replaces the handler before its run.
 * Runs within one test share the server log, so it is cleared before assertions that count
 * requests or read end_body(), which expects exactly one end request. The last test calls
 * pair_translated_blocks directly, without a server.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "chat_fixture.h"
#include "translation/ai_bilingual.h"

namespace quorle::translation {
namespace {

using test::kToken;

// Cue i runs from second i to i + 0.8, so with first = 7 the second text is numbered 8 and timed
// 00:00:01,000 --> 00:00:01,800. The seconds are a literal 0 plus i, which stays well formed for
// up to ten texts.
std::string srt_from(int first, const std::vector<std::string>& texts) {
  std::string s;
  for (std::size_t i = 0; i < texts.size(); ++i)
    s += std::to_string(first + static_cast<int>(i)) + "\n00:00:0" + std::to_string(i) + ",000 --> 00:00:0" +
         std::to_string(i) + ",800\n" + texts[i] + "\n\n";
  return s;
}

class BilingualTranslation : public test::ChatService {
 protected:
  void SetUp() override {
    // The base must run first: it points API_URL at the server, scripts the task start and end,
    // and installs its own chat rule, which the handler below then replaces.
    ChatService::SetUp();
    // Each side's language is read from its prompt: Chinese lines get 译, English ones EN:.
    server_.respond("POST", test::kChatPath, [](const testing::LoggedRequest& r) {
      auto body = *json::parse(r.body);
      std::string system = body["messages"][0]["content"][0]["text"].get<std::string>();
      std::string prefix = system.find("翻译成中文") != std::string::npos ? "译" : "EN:";
      Blocks b = parse_translation_blocks(test::request_srt(r));
      for (auto& x : b) x.text = prefix + x.text;
      // chat_reply fills in 10 prompt and 5 completion tokens per call, so the token totals in the
      // tests also tell how many calls were made.
      return testing::ScriptedReply{200, test::chat_reply(blocks_to_srt_text(b))};
    });
  }
  TranslateBilingualInput input(std::string srt, std::string source, std::string top, std::string bottom) {
    TranslateBilingualInput in;
    in.srt_content = std::move(srt);
    in.source_language = std::move(source);
    in.top_language = std::move(top);
    in.bottom_language = std::move(bottom);
    in.endpoint = endpoint();
    in.api_key = kToken;
    in.model = "qwen3.5-plus";
    in.api_token = kToken;
    in.task_type = "bilingualism";
    // Shared, so a test can keep a copy of the pointer, move the input into the run and still set
    // the flag from a server handler.
    in.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // Name and payload are flattened into one string, so comparing events also pins key order and
    // number format. The lock lets events arrive from several threads.
    in.emit = [this](const std::string& name, const json::Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(name + " " + json::dump(payload));
    };
    in.log = [](const std::string&) {};
    return in;
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(BilingualTranslation, EveryBlockGetsItsOwnTranslationsWhateverTheNumbering) {
  for (int first : {0, 1, 101}) {
    SCOPED_TRACE(first);
    auto r = translate_bilingual_srt(input(srt_from(first, {"Hi there", "Good night", "See you"}), "ja", "zh", "en"));
    ASSERT_TRUE(r.ok()) << r.error();
    Blocks out = parse_translation_blocks(r->srt);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].text, "译Hi there\nEN:Hi there");
    EXPECT_EQ(out[2].text, "译See you\nEN:See you");
    // Output blocks are renumbered from 1: with first = 101 the third block is 3, not 103.
    EXPECT_EQ(out[2].index, 3u);
    // Two sides with one chat call each, at 10 + 5 tokens, make 30.
    EXPECT_EQ(r->tokens, 30u);
  }
}

TEST_F(BilingualTranslation, SideInTheSourceLanguageIsFilledWithoutAModelCall) {
  // With "auto" the source is detected from the kana, so the "ja" side needs no translation and
  // only the Chinese side reaches the model.
  auto r = translate_bilingual_srt(input(srt_from(7, {"こんにちは、世界", "さようなら"}), "auto", "ja", "zh"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto chats = requests(test::kChatPath);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_NE(chats[0].body.find("翻译成中文"), std::string::npos);
  // The side taken from the source keeps its "、", while the translated side is cleaned and has a
  // space there.
  EXPECT_EQ(parse_translation_blocks(r->srt)[0].text, "こんにちは、世界\n译こんにちは 世界");
  // Compares the whole serialized answer, key order included. The duration differs from run to
  // run, so it is spliced in from the result itself.
  EXPECT_EQ(
      records::to_text(*r),
      R"({"srt":"1\n00:00:00,000 --> 00:00:00,800\nこんにちは、世界\n译こんにちは 世界\n\n2\n00:00:01,000 --> 00:00:01,800\nさようなら\n译さようなら",)"
      R"("tokens":15,"input_tokens":10,"output_tokens":5,"duration":)" +
          std::to_string(r->duration) +
          R"(,"top_language_segments":[{"end":0.8,"index":1,"start":0.0,"text":"こんにちは、世界"},)"
          R"({"end":1.8,"index":2,"start":1.0,"text":"さようなら"}],)"
          R"("bottom_language_segments":[{"end":0.8,"index":1,"start":0.0,"text":"译こんにちは 世界"},)"
          R"({"end":1.8,"index":2,"start":1.0,"text":"译さようなら"}],)"
          R"("segments":[{"end":0.8,"index":1,"start":0.0,"text":"こんにちは、世界\n译こんにちは 世界"},)"
          R"({"end":1.8,"index":2,"start":1.0,"text":"さようなら\n译さようなら"}],"fallback_count":0})");
  // Total moves between 2 and 1 within this single run, so whoever reads these events must take it
  // from each event and not remember the first one.
  std::vector<std::string> expected{
      R"(bilingual_translate_progress {"current":0,"percentage":0.0,"stage":"准备中","total":2})",
      R"(bilingual_translate_progress {"current":0,"percentage":0.0,"stage":"准备中","total":1})",
      R"(bilingual_translate_progress {"current":0,"percentage":0.0,"stage":"翻译为中文","total":1})",
      R"(bilingual_translate_progress {"current":0,"percentage":5.0,"stage":"翻译为中文","total":1})",
      R"(bilingual_translate_progress {"current":2,"percentage":100.0,"stage":"翻译为中文...","total":2})",
      R"(bilingual_translate_progress {"current":1,"percentage":100.0,"stage":"翻译为中文","total":1})",
      R"(bilingual_translate_progress {"current":1,"percentage":100.0,"stage":"完成","total":1})",
  };
  EXPECT_EQ(events_, expected);
  auto end = end_body();
  EXPECT_EQ(end["type"], "bilingualism");
  EXPECT_EQ(end["segments"][1]["text"], "さようなら\n译さようなら");
  EXPECT_EQ(end["input_tokens"], 10);
}

TEST_F(BilingualTranslation, AllOneLanguageCallsNoModel) {
  // "en", "english" and "EN" resolve to the same language, so both sides are filled from the
  // source.
  auto r = translate_bilingual_srt(input(srt_from(3, {" Hello, world. "}), "en", "english", "EN"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(requests(test::kChatPath).empty());
  // Two equal sides collapse into one line. The text is trimmed but keeps its comma and full stop,
  // since the punctuation clean-up belongs to translated text.
  EXPECT_EQ(r->srt, "1\n00:00:00,000 --> 00:00:00,800\nHello, world.");
  EXPECT_EQ(events_.back(), R"(bilingual_translate_progress {"current":0,"percentage":100.0,"stage":"完成","total":0})");
  // The service task is still ended when no model was called, with zero tokens.
  EXPECT_EQ(end_body()["output_tokens"], 0);
}

TEST_F(BilingualTranslation, Failures) {
  // A side that comes back as the source.
  server_.respond("POST", test::kChatPath, [](const testing::LoggedRequest& r) {
    return testing::ScriptedReply{200, test::chat_reply(test::request_srt(r))};
  });
  // The bottom side is the source language, so the echoed reply concerns the English side alone,
  // and one such side fails the whole run.
  auto r = translate_bilingual_srt(input(srt_from(1, {"123"}), "zh", "en", "zh"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "翻译为英文失败，返回内容与原文一致，请重试或更换模型");
  EXPECT_EQ(end_body()["error"], r.error());

  server_.clear_log();
  r = translate_bilingual_srt(input("", "auto", "en", "zh"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SRT 内容为空或格式错误");

  // Own endpoint: no task calls, also on failure.
  server_.clear_log();
  auto in = input("", "auto", "en", "zh");
  in.use_custom_llm_endpoint = true;
  EXPECT_FALSE(translate_bilingual_srt(std::move(in)).ok());
  // count() takes in all paths, so zero rules out the task start and end as well as the chat call.
  EXPECT_EQ(server_.count(), 0u);
}

// Replies that do not hold one block per block sent still give one block per
// source block, each on its own line.
TEST_F(BilingualTranslation, ShortAndLineModeReplies) {
  // first, second and third are the full expected block texts, top side first. A block whose two
  // sides are equal shows a single line.
  struct Case {
    const char* name;
    std::string reply;
    std::string first, second, third;
    std::uint64_t kept;  // lines whose translated side kept the source
  };
  // In the first case the reply holds just block 2, so "Hello" and "Bye" keep their source and
  // kept is 2. In the second the code fence and the blank line are dropped and two lines remain
  // for three blocks, so only "Bye" is left over and kept is 1.
  std::vector<Case> cases{
      {"only the second block", "2\n00:00:01,000 --> 00:00:01,800\n译World。", "Hello", "World\n译World", "Bye", 2},
      {"no SRT block: lines in order", "```srt\n译Hello\n\n译World\n```", "Hello\n译Hello", "World\n译World", "Bye", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps the handler after this iteration ends, so the lambda owns a copy of the
    // reply and holds no reference into cases.
    std::string reply = c.reply;
    server_.respond("POST", test::kChatPath, [reply](const testing::LoggedRequest&) {
      return testing::ScriptedReply{200, test::chat_reply(reply)};
    });
    // The source is numbered 40 to 42 while the first reply uses 2 and still lands on "World":
    // replies are matched against the run's own numbering from 1.
    auto r = translate_bilingual_srt(input(srt_from(40, {"Hello", "World", "Bye"}), "en", "en", "zh"));
    ASSERT_TRUE(r.ok()) << r.error();
    Blocks out = parse_translation_blocks(r->srt);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].text, c.first);
    EXPECT_EQ(out[1].text, c.second);
    EXPECT_EQ(out[2].text, c.third);
    EXPECT_EQ(r->fallback_count, c.kept);
  }
}

TEST_F(BilingualTranslation, FailedGroupAndCancelEndTheTask) {
  // Groups of one chunk: the failing first group still reports its progress.
  server_.script("POST", test::kChatPath, {{500, "down"}});
  // Each 600-byte text fills a chunk, and the English bottom equals the source, so there are two
  // chunks to translate, all for the top side.
  auto in = input(srt_from(1, {std::string(600, 'a'), std::string(600, 'b')}), "en", "zh", "en");
  in.concurrency_limit = 1;
  auto r = translate_bilingual_srt(std::move(in));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("LLM API failed with status 500"), std::string::npos) << r.error();
  // The 50.0 fits one of two chunks being done. It is not current over total, which would be 1 of
  // 4.
  EXPECT_EQ(events_.back(), R"(bilingual_translate_progress {"current":1,"percentage":50.0,"stage":"翻译为中文...","total":4})");
  EXPECT_EQ(requests(test::kChatPath).size(), 2u);  // two attempts, one chunk
  EXPECT_EQ(end_body()["error"], r.error());

  // A cancel during the top side stops the run before the bottom side.
  server_.clear_log();
  auto in2 = input(srt_from(1, {"Hello"}), "ja", "zh", "en");
  // Copied before in2 is moved from, so the handler and the run look at the same flag.
  auto flag = in2.cancel_flag;
  server_.respond("POST", test::kChatPath, [flag](const testing::LoggedRequest& req) {
    flag->store(true);
    Blocks b = parse_translation_blocks(test::request_srt(req));
    for (auto& x : b) x.text = "译" + x.text;
    return testing::ScriptedReply{200, test::chat_reply(blocks_to_srt_text(b))};
  });
  r = translate_bilingual_srt(std::move(in2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "用户取消执行");
  EXPECT_EQ(requests(test::kChatPath).size(), 1u);
  EXPECT_EQ(end_body()["error"], "用户取消执行");
}

TEST(BilingualReplies, ReplyFittedOntoTheChunk) {
  Blocks chunk{{1, "00:00:01,000", "00:00:02,000", "one"}, {2, "00:00:03,000", "00:00:04,000", "two"}};
  // Same count: reply times, cleaned text, the chunk's index.
  Blocks paired = pair_translated_blocks({{9, "a", "b", "un,"}, {8, "c", "d", "deux!"}}, chunk);
  // Pairing goes by position: the reply's numbers 9 and 8 are ignored, and "un," lands on block 1
  // as "un".
  EXPECT_EQ(paired[0], (SrtBlock{1, "a", "b", "un"}));
  EXPECT_EQ(paired[1].text, "deux");
}

}  // namespace
}  // namespace quorle::translation
