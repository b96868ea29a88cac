/*
 * Runs the desktop and command-line transcription flows from start to finish against a fake
 * service, with real audio compression of a generated clip. A test scripts the service's replies
 * first, then runs a flow and checks its result, its progress reports, the requests the service
 * logged and that no compressed audio stays behind. The desktop flow reports through a hook that
 * gathers events, some of them sent from a ticker's thread, so the event list is guarded by a
 * mutex. The command-line flow reports on stdout, which is captured and split into lines.
 */
#include "online/online_transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "online/service_exchange.h"
#include "records/record.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"
#include "testing/online_service.h"

namespace quorle::online {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::FakeOnlineService;
using testing::OnlineReply;
using namespace std::chrono_literals;

// Both flows against the fake service and storage, with a scratch temp folder
// and app data folder, on an MP4 made with ffmpeg.
class OnlineFlow : public ::testing::Test {
 public:
  // Runs once before the first test of the suite, so all tests share one encoded clip and must
  // only read it. Its 1.5 seconds match the audio length that options() and the command-line calls
  // pass on.
  static void SetUpTestSuite() {
    media_ = new testing::TempDir();
    testing::VideoSpec video;
    video.seconds = 1.5;
    video.width = 64;
    video.height = 48;
    testing::make_test_video(media_->path() / "clip.mp4", video);
  }
  // media_ is a raw owning pointer because it lives as long as the suite, not one test, so it has
  // to be freed by hand here.
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // The environment is redirected before any flow runs, so temp files and app data land in this
  // test's own folder. The two subfolders are then created, since write_data and the compression
  // step expect somewhere to write.
  OnlineFlow()
      : api_("API_URL", service_.url()),
        proxy_("QUORLE_TEST_LLM_PROXY", service_.url()),
        tmp_env_("TMPDIR", (tmp_ / "tmp").string()),
        data_env_("XDG_DATA_HOME", (tmp_ / "data").string()) {
    fs::create_directories(tmp_ / "tmp");
    fs::create_directories(tmp_ / "data" / "com.quorle");
  }

  static std::string clip() { return (media_->path() / "clip.mp4").string(); }

  // The baseline has both AI steps off, so a test that wants one must switch it on. audio_duration
  // matters beyond reporting: it becomes the end of a last segment that came without one.
  TranscriptOptions options() {
    TranscriptOptions o;
    o.audio_file_path = clip();
    o.main_language = "zh";
    o.api_token = "maker-token";
    o.max_line_length = 20;
    o.audio_duration = 1.5;
    o.enable_ai_split = false;
    o.enable_ai_hot_words_replace = false;
    return o;
  }

  // Events pile up over several runs in one test unless the test clears them. An empty step leaves
  // the hook unset, and the flow then uses its own hot-word replacement.
  Result<Json> run(const TranscriptOptions& o, HotWordReplaceStep step = {}) {
    AppFlowHooks hooks;
    // Called both by the flow itself and by the ticker's thread while a transcription is pending,
    // hence the lock.
    hooks.emit = [this](const Json& p) {
      std::lock_guard lock(mu_);
      events_.push_back(p);
    };
    hooks.replace_hot_words = std::move(step);
    return online_transcribe_app_flow(o, hooks);
  }

  // The body's own events as "step/progress message"; the ticker's (no
  // duration) and failures ("error") told apart.
  std::vector<std::string> body_events() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // The error check comes first, so a failure is listed as its step with a fixed 0, whatever
      // other fields it carries, for example "4/0 error". An estimate has neither key and is left
      // out.
      if (e.contains("error")) {
        out.push_back(std::to_string(e["step"].get<int>()) + "/0 error");
      } else if (e.contains("duration")) {
        out.push_back(std::to_string(e["step"].get<int>()) + "/" + std::to_string(e["progress"].get<int>()) + " " +
                      e["message"].get<std::string>());
      }
    }
    return out;
  }
  // The counterpart of body_events: keeps just the estimates, in the order they arrived.
  std::vector<int> ticker_progress() {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& e : events_)
      if (!e.contains("duration") && !e.contains("error")) out.push_back(e["progress"].get<int>());
    return out;
  }

  void write_data(const std::string& name, const std::string& text) {
    testing::write_file(tmp_ / "data" / "com.quorle" / name, text);
  }

  // Compressed files left anywhere under the test's temp folder.
  std::size_t leftovers() const {
    // Searches the whole scratch folder, not just its tmp part, so a file written to the wrong
    // subfolder is counted too. rfind with position 0 is a starts-with test, and its true or false
    // adds 1 or 0.
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
      n += e.path().filename().string().rfind(kCompressPrefix, 0) == 0;
    return n;
  }

  static inline testing::TempDir* media_ = nullptr;
  // Must stay declared before the environment members, as must tmp_: members are built in
  // declaration order, and the initializers of those variables read service_.url() and paths under
  // tmp_.
  FakeOnlineService service_;
  testing::TempDir tmp_;
  testing::ScopedEnv api_, proxy_, tmp_env_, data_env_;
  // Guards events_, which the ticker's thread may append to during a run.
  std::mutex mu_;
  std::vector<Json> events_;
};

TEST_F(OnlineFlow, DesktopRunWithoutAiSteps) {
  service_.script("/api/transcribe/v11",
                  {FakeOnlineService::transcription(
                      R"([{"text":"你好世界。","start":0.12345,"end":0.6,"words":[{"word":"你好","start":0.12345,"end":0.3,"probability":0.5}]},)"
                      R"({"text":"第二句","start":0.6}])",
                      "1\n00:00:00,000 --> 00:00:01,000\nsrt as sent\n")});
  auto reply = run(options());
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The exact list matters, as neither number rises throughout: progress falls from 15 back to 5
  // when the task is created, and step 6 is reported before the closing step 5. The 6/95 event is
  // sent even with both AI steps off.
  EXPECT_EQ(body_events(), (std::vector<std::string>{"0/10 压缩音频中", "0/15 音频压缩完成，开始上传文件",
                                                     "1/5 创建任务成功", "3/20 获取上传链接成功", "4/30 转录中...",
                                                     "4/90 转录完成", "6/95 智能拆分完成", "5/100 转录完成"}));
  const Json& r = *reply;
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["task_id"], "701");
  EXPECT_EQ(r["text"], "全文");
  EXPECT_EQ(r["srt"], "1\n00:00:00,000 --> 00:00:01,000\nsrt as sent\n");
  EXPECT_EQ(r["duration"], 12.5);
  EXPECT_EQ(r["api_execution_time"], 3.25);
  EXPECT_EQ(r["call_nums"], 1);
  EXPECT_EQ(r["remain_call_nums"], 41);
  // The running time differs from run to run, so the formatted text is checked against the number
  // in the same reply.
  EXPECT_EQ(r["execution_time_formatted"], seconds_text(r["execution_time"].get<double>()));
  // Sentence marks trimmed, ends filled from the audio length, times rounded.
  EXPECT_EQ(json::dump(r["segments"]),
            R"([{"end":0.6,"speaker_id":null,"start":0.123,"text":"你好世界","words":[{"confidence":0.5,"end":0.6,"start":0.123,"word":"你好"}]},)"
            R"({"end":1.5,"speaker_id":null,"start":0.6,"text":"第二句","words":null}])");

  EXPECT_EQ(service_.storage_complaint(), "");
  auto start = service_.requests_to("/api/task/start_v2");
  ASSERT_EQ(start.size(), 1u);
  // Compared as raw text, so the order of the keys is pinned along with their values.
  EXPECT_EQ(start[0].body, R"({"model_name":"qwen3-asr-flash","new_task":true,"type":"new_transcribe"})");
  auto call = service_.requests_to("/api/transcribe/v11").at(0);
  EXPECT_EQ(call.field("audio_file_format"), ".mp3");
  EXPECT_EQ(call.field("upload_key").rfind("audio/quorle_audio_compress_", 0), 0u);
  // The 1.5 seconds of audio lie within the first three minutes, which count as one call.
  EXPECT_EQ(call.field("call_nums"), "1");
  EXPECT_EQ(service_.requests_to("/api/task/end").size(), 0u);  // the transcription task is never ended
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(OnlineFlow, EstimateAdvancesWhileTheServiceIsSlow) {
  // The reply is held back for 1.8 seconds so that the ticker gets to report. Audio this short has
  // an expected time of 5 seconds, so the estimates start near 35 and have reached only about 50
  // when the answer arrives, well below the cap of 85.
  service_.script("/api/transcribe/v11",
                  {FakeOnlineService::transcription(R"([{"text":"a","start":0,"end":1}])", "", 1800ms)});
  ASSERT_TRUE(run(options()).ok());
  auto ticks = ticker_progress();
  ASSERT_GE(ticks.size(), 2u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i], 30);
    EXPECT_LE(ticks[i], 85);
    // The first estimate has no predecessor; each later one must be strictly higher.
    if (i) {
      EXPECT_GT(ticks[i], ticks[i - 1]);
    }
  }
  // Every estimate came between the body's 30 and its 90.
  std::lock_guard lock(mu_);
  // Takes all events, estimates included, in arrival order. The first 30 found is the body's own,
  // since it is sent before the ticker starts.
  std::vector<int> order;
  for (const auto& e : events_) order.push_back(e["progress"].get<int>());
  auto at30 = std::find(order.begin(), order.end(), 30);
  auto at90 = std::find(order.begin(), order.end(), 90);
  // The events strictly between 30 and 90 must be as many as all estimates together, so an
  // estimate that came after the 90 would break the equality.
  EXPECT_EQ(static_cast<std::size_t>(at90 - at30 - 1), ticks.size());
}

TEST_F(OnlineFlow, DesktopFailuresReportTheirStepAndLeaveNoAudio) {
  struct Case {
    const char* name;
    // Gets the fixture as an OnlineFlow reference and reaches tmp_ and service_ through it. This
    // needs them public: the test body belongs to a derived class, and protected access through a
    // base reference would not compile.
    std::function<void(OnlineFlow&, TranscriptOptions&)> setup;
    std::string error;  // the whole text, or its start when it ends with "…"
    const char* event;  // the failure event, or "" for none
  };
  // Rows follow the order of the flow, and the step in the event shows how far it got: 0 token and
  // compression, 1 task, 3 upload address, 4 upload, 5 transcription. A missing audio file and an
  // empty transcription return an error without sending a failure event.
  const std::vector<Case> cases = {
      {"no token anywhere", [](OnlineFlow&, TranscriptOptions& o) { o.api_token = "  "; },
       "无法解析 API 令牌: No API token provided and user session not found", "0/0 error"},
      {"missing audio", [](OnlineFlow&, TranscriptOptions& o) { o.audio_file_path = "/nonexistent/a.mp4"; },
       "Audio file not found: /nonexistent/a.mp4", ""},
      {"not media",
       [](OnlineFlow& t, TranscriptOptions& o) {
         testing::write_file(t.tmp_ / "notes.txt", "text");
         o.audio_file_path = (t.tmp_ / "notes.txt").string();
       },
       "音频压缩失败: FFmpeg audio compression failed: …", "0/0 error"},
      {"task refused", [](OnlineFlow& t, TranscriptOptions&) { t.service_.script("/api/task/start_v2", {{500, R"({"message":"x"})"}}); },
       " x", "1/0 error"},
      {"no upload target", [](OnlineFlow& t, TranscriptOptions&) { t.service_.script("/api/upload_url/v1", {{404, "nf"}}); },
       "获取上传链接失败: API returned error: 404 Not Found - nf", "3/0 error"},
      {"upload address not a web address", [](OnlineFlow& t, TranscriptOptions&) { t.service_.set_upload_url("ftp://127.0.0.1/x"); },
       "文件上传失败: Upload URL is not http or https: ftp://127.0.0.1/x", "4/0 error"},
      {"storage refuses",
       [](OnlineFlow& t, TranscriptOptions&) { t.service_.script(FakeOnlineService::kStoragePath, {{403, "denied"}}); },
       "文件上传失败: Qiniu upload failed with status 403 Forbidden: denied", "4/0 error"},
      {"transcription refused",
       [](OnlineFlow& t, TranscriptOptions&) { t.service_.script("/api/transcribe/v11", {{200, R"({"success":false,"message":"m","error":"e"})"}}); },
       "转录失败: m", "5/0 error"},
      {"nothing transcribed",
       [](OnlineFlow& t, TranscriptOptions&) { t.service_.script("/api/transcribe/v11", {FakeOnlineService::transcription("[]", "")}); },
       "转录结果为空", ""},
  };
  // All cases share one fixture and one fake service, so whatever a case changes has to be undone
  // before the next one.
  for (const auto& c : cases) {
    TranscriptOptions o = options();
    c.setup(*this, o);
    {
      // Without this the last event checked below could belong to an earlier case.
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto r = run(o);
    ASSERT_FALSE(r.ok()) << c.name;
    // The ellipsis character takes three bytes in UTF-8, hence the 3. Where it ends the expected
    // text only the part before it is compared, because the rest is ffmpeg's own wording.
    if (c.error.size() >= 3 && c.error.substr(c.error.size() - 3) == "…") {
      const std::string head = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(r.error().substr(0, head.size()), head) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    auto events = body_events();
    if (*c.event) {
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(events.back(), c.event) << c.name;
      std::lock_guard lock(mu_);
      // The event must carry the same text the caller receives. Since it has to be the very last
      // event, this also fails if the ticker reports anything after the failure.
      EXPECT_EQ(events_.back()["error"], r.error()) << c.name;
    } else {
      // Ordinary progress events may have been sent before such a failure; only an error entry is
      // ruled out.
      for (const auto& e : events) EXPECT_EQ(e.find("error"), std::string::npos) << c.name;
    }
    EXPECT_EQ(leftovers(), 0u) << c.name;
    // Later cases start from the service's own answers again.
    service_.script("/api/task/start_v2", {});
    service_.script("/api/upload_url/v1", {});
    service_.script(FakeOnlineService::kStoragePath, {});
    service_.script("/api/transcribe/v11", {});
    service_.set_upload_url(service_.storage_url());
  }
  // Three cases got as far as the storage; the ftp address was never tried.
  EXPECT_EQ(service_.requests_to(FakeOnlineService::kStoragePath).size(), 3u);
}

// Each SRT cue becomes a segment with its own times, and words stays null because SRT has no word
// timing. Only when the segment list and the SRT text are both empty does the run fail with
// 转录结果为空.
TEST_F(OnlineFlow, SrtTextStandsInForAnEmptySegmentList) {
  service_.script("/api/transcribe/v11",
                  {FakeOnlineService::transcription("[]", "1\n00:00:00,000 --> 00:00:00,500\n甲\n\n2\n00:00:00,500 --> 00:00:01,000\n乙\n")});
  auto r = run(options());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::dump((*r)["segments"]),
            R"([{"end":0.5,"speaker_id":null,"start":0.0,"text":"甲","words":null},)"
            R"({"end":1.0,"speaker_id":null,"start":0.5,"text":"乙","words":null}])");
}

TEST_F(OnlineFlow, AiStepsGetTheMakersTokenNeverTheUsersKey) {
  // The user's own endpoint is switched on; its key must not reach the maker.
  write_data("app.json", R"({"app_config":{"apiConfig":{"enabled":true,"apiKey":"user-own-key"}},)"
                         R"("hotWords":{"entriesByLanguage":{"zh":[{"word":"世界","aliases":["视界"]}]}}})");
  service_.script("/api/transcribe/v11",
                  {FakeOnlineService::transcription(
                      R"([{"text":"你好视界","start":0,"end":1,"words":[{"word":"你好","start":0,"end":0.5},{"word":"视界","start":0.5,"end":1}]}])",
                      "")});
  TranscriptOptions o = options();
  o.enable_ai_correction = true;  // switches both AI steps on

  // Filled by the step below through reference captures and read after run() returns.
  std::string seen_json, seen_token;
  std::vector<HotWordEntry> seen_entries;
  // Plays the language model: reads the segments it is handed, corrects their text and reports one
  // correction. Parsing with the record type also checks that the flow sends JSON which that type
  // can read.
  HotWordReplaceStep step = [&](const std::string& segments_json, const std::string& token,
                                const std::vector<HotWordEntry>& entries) -> Result<HotWordReplaceOutcome> {
    seen_json = segments_json;
    seen_token = token;
    seen_entries = entries;
    auto segs = records::from_text<std::vector<SubtitleSegment6>>(segments_json);
    if (!segs) return fail(segs.error());
    for (auto& s : *segs) s.text = "你好世界";
    return HotWordReplaceOutcome{std::move(*segs), 1};
  };
  ::testing::internal::CaptureStdout();
  auto r = run(o, step);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  // dump gives the JSON form of the string, so the expected value includes the quotes.
  EXPECT_EQ(json::dump((*r)["segments"][0]["text"]), R"("你好世界")");
  EXPECT_EQ(seen_token, "maker-token");
  ASSERT_EQ(seen_entries.size(), 1u);
  EXPECT_EQ(seen_entries[0].lang, "zh");
  // The step must see the uncorrected text and ids counted from 0. Only the head of the JSON is
  // pinned; the whole is printed if it differs.
  EXPECT_EQ(seen_json.rfind(R"([{"id":0,"text":"你好视界","start":0.0,)", 0), 0u) << seen_json;
  EXPECT_NE(out.find("[OnlineTranscript] AI 热词替换: 1 个热词\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[OnlineTranscript] AI 热词替换完成: 1 segments, 1 corrected\n"), std::string::npos) << out;
  auto events = body_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "6/95 AI 智能拆行中"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "6/97 AI 热词替换中"), events.end());
  // The line split opened its own task with the maker's token.
  bool split_task = false;
  // Looks at the authorization of each logged request, the AI ones included, since a single one
  // with the user's key would be a leak.
  for (const auto& q : service_.log()) {
    EXPECT_EQ(q.authorization.find("user-own-key"), std::string::npos) << q.path;
    // The transcription opens its task on this same path with type new_transcribe, so the body has
    // to be searched for ai_split to find the line split's own task.
    split_task = split_task || (q.path == "/api/task/start_v2" && q.body.find("\"ai_split\"") != std::string::npos &&
                                q.authorization == "Bearer maker-token");
  }
  EXPECT_TRUE(split_task);
}

// Three runs with different outcomes: no words found skips the step and still succeeds; a language
// model that answers only with errors leaves the text uncorrected and still succeeds; an installed
// step that returns an error fails the whole run.
TEST_F(OnlineFlow, HotWordStepSkippedWithoutWordsElseTheModelRuns) {
  TranscriptOptions o = options();
  o.enable_ai_hot_words_replace = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(o).ok());  // no app.json hot words
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[OnlineTranscript] 跳过 AI 热词替换: 未找到热词配置\n"), std::string::npos) << out;

  auto events = body_events();
  // A skipped step must not announce itself with its 97 percent event either.
  EXPECT_EQ(std::find(events.begin(), events.end(), "6/97 AI 热词替换中"), events.end());

  // Words given and no step installed: the language-model replacement itself
  // runs, through the maker's proxy with the maker's token.
  o.hot_words = {HotWordEntry{"zh", {HotWordItem{"世界", "", "", {"视界"}}}}};
  service_.script("/api/transcribe/v11",
                  {FakeOnlineService::transcription(R"([{"text":"你好视界","start":0,"end":1}])", "")});
  // Makes the model answer with server errors. The run still ends well, with 0 corrected, and the
  // request log then proves that the model was really called.
  service_.script("/api/quorle-llm/v1/chat/completions", {{500, "down"}, {500, "down"}, {500, "down"}});
  ::testing::internal::CaptureStdout();
  auto real = run(o);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(real.ok()) << real.error();
  EXPECT_NE(out.find("[OnlineTranscript] AI 热词替换完成: 1 segments, 0 corrected\n"), std::string::npos) << out;
  auto chats = service_.requests_to("/api/quorle-llm/v1/chat/completions");
  ASSERT_FALSE(chats.empty());
  EXPECT_EQ(chats[0].authorization, "Bearer maker-token");

  // An installed step takes the place of the model call, and its error comes back with the label
  // of the step in front.
  auto r = run(o, [](const std::string&, const std::string&, const std::vector<HotWordEntry>&)
                      -> Result<HotWordReplaceOutcome> { return fail("model down"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "AI 热词替换失败: model down");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(OnlineFlow, StoredSessionTokenStandsInForABlankOne) {
  write_data("store.json", R"({"USER_SESSION":{"user":{"key":"stored-token"}}})");
  TranscriptOptions o = options();
  // Blank text counts as no token, and the flow then looks up USER_SESSION.user.key in store.json.
  // With no stored session, the desktop failure table shows the run ending at step 0.
  o.api_token = "";
  ASSERT_TRUE(run(o).ok());
  // Storage requests are left out because the upload is handed only the target and the file, not
  // the API token.
  for (const auto& q : service_.log())
    if (q.path != FakeOnlineService::kStoragePath) {
      EXPECT_EQ(q.authorization, "Bearer stored-token") << q.path;
    }
}

// ---- command-line flow ----

std::vector<std::string> lines_of(const std::string& out) {
  // Only text closed by a newline counts as a line: "a\nb" gives just "a", and an empty output
  // gives no lines.
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', from)) {
    lines.push_back(out.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

TEST_F(OnlineFlow, CommandLineRunPrintsItsProgressLines) {
  // The 1.2 second delay leaves time for at least one estimate line, which the check on ticks
  // needs. The second segment has no end, so it must be filled in.
  service_.script("/api/transcribe/v11",
                  {FakeOnlineService::transcription(R"([{"text":"第一句","start":0,"end":0.7},{"text":"第二句","start":0.7}])",
                                                    "", 1200ms)});
  ::testing::internal::CaptureStdout();
  auto r = online_transcribe_flow(clip(), "zh", "maker-token", 1.5, 20);
  auto lines = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(r.ok()) << r.error();

  std::vector<std::string> own, ticks;
  for (const auto& l : lines) {
    // Keeps progress lines and the split summary.
    if (l.rfind("====", 0) != 0 && l.rfind("  拆分完成", 0) != 0) continue;  // the text passes' own notes
    // Estimates look just like the flow's own progress lines, so position tells them apart: those
    // printed after the 30 line and before the 90 line are estimates. The 30 line itself is sorted
    // while own does not hold it yet, so it goes to own.
    const bool after_30 = std::find(own.begin(), own.end(), "====转录进度 30%====") != own.end();
    const bool before_90 = std::find(own.begin(), own.end(), "====使用 split_by_len 智能拆分字幕 90%====") == own.end();
    (after_30 && before_90 && l.rfind("====转录进度 ", 0) == 0 ? ticks : own).push_back(l);
  }
  EXPECT_EQ(own, (std::vector<std::string>{"====转录进度 5%====", "====转录进度 10%====", "====转录进度 15%====",
                                           "====转录进度 20%====", "====转录进度 25%====", "====转录进度 30%====",
                                           "====使用 split_by_len 智能拆分字幕 90%====", "  拆分完成，片段数: 2 -> 2",
                                           "====转录完成 100%===="}));
  ASSERT_GE(ticks.size(), 1u);
  // Command-line estimates start from 40 where the desktop ones start from 30, so the first one
  // printed here is in the forties.
  EXPECT_EQ(ticks[0].rfind("====转录进度 4", 0), 0u) << ticks[0];

  auto call = service_.requests_to("/api/transcribe/v11").at(0);
  EXPECT_EQ(call.field("model"), "qwen3-asr-flash");
  // The desktop flow sends .mp3 in this field, so the two flows must not be given one shared
  // value.
  EXPECT_EQ(call.field("audio_file_format"), ".wav");
  EXPECT_EQ(service_.requests_to("/api/task/start_v2").at(0).body,
            R"({"model_name":"qwen3-asr-flash","new_task":true,"type":"new_transcribe"})");
  EXPECT_EQ(service_.storage_complaint(), "");
  // Text and times pass through the split unchanged, as both lines are far shorter than 20
  // characters. The missing end becomes 1.5, the duration passed in.
  EXPECT_EQ(records::to_text(r->segments),
            R"([{"speaker_id":null,"start":0.0,"end":0.7,"text":"第一句","words":null},)"
            R"({"speaker_id":null,"start":0.7,"end":1.5,"text":"第二句","words":null}])");
  EXPECT_TRUE(r->vad_segments.empty());
  EXPECT_EQ(r->srt, "");
  EXPECT_EQ(r->processing_time_sec, 0u);
  // The time itself changes with each run, so only its closing six characters, the UTC offset, are
  // compared.
  EXPECT_EQ(r->last_updated.substr(r->last_updated.size() - 6), "+00:00");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(OnlineFlow, CommandLineFailures) {
  struct Case {
    const char* name;
    std::function<void(OnlineFlow&, std::string& audio)> setup;
    std::string error;  // whole, or its start when it ends with "…"
    // The last progress line printed tells where the flow stopped: 5 for the file check, 10 for
    // compression, 20 for the task start, 30 for the transcription.
    const char* last_line;
  };
  // In the transcription rows the service's message wins over its error, and Unknown error stands
  // in when both are absent.
  const std::vector<Case> cases = {
      {"missing audio", [](OnlineFlow&, std::string& a) { a = "/nonexistent/a.wav"; },
       "Audio file not found: /nonexistent/a.wav", "====转录进度 5%===="},
      {"not media",
       [](OnlineFlow& t, std::string& a) {
         testing::write_file(t.tmp_ / "notes.txt", "text");
         a = (t.tmp_ / "notes.txt").string();
       },
       "音频压缩失败: FFmpeg audio compression failed: …", "====转录进度 10%===="},
      {"service unreachable", [](OnlineFlow& t, std::string&) { ::setenv("API_URL", "http://127.0.0.1:1", 1); (void)t; },
       " Failed to send request to start task: …", "====转录进度 20%===="},
      {"refused with message",
       [](OnlineFlow& t, std::string&) { t.service_.script("/api/transcribe/v11", {{200, R"({"success":false,"message":"m","error":"e"})"}}); },
       "转录失败: Transcription API failed: m", "====转录进度 30%===="},
      {"refused with error", [](OnlineFlow& t, std::string&) { t.service_.script("/api/transcribe/v11", {{200, R"({"success":false,"error":"e"})"}}); },
       "转录失败: Transcription API failed: e", "====转录进度 30%===="},
      {"refused without words", [](OnlineFlow& t, std::string&) { t.service_.script("/api/transcribe/v11", {{200, R"({"success":false})"}}); },
       "转录失败: Transcription API failed: Unknown error", "====转录进度 30%===="},
      {"no result", [](OnlineFlow& t, std::string&) { t.service_.script("/api/transcribe/v11", {{200, R"({"success":true})"}}); },
       "转录失败: Missing transcription result", "====转录进度 30%===="},
  };
  for (const auto& c : cases) {
    std::string audio = clip();
    c.setup(*this, audio);
    // The log keeps growing over the cases, so the check below compares against its size before
    // this run.
    const std::size_t sent_before = service_.log().size();
    ::testing::internal::CaptureStdout();
    auto r = online_transcribe_flow(audio, "zh", "maker-token", 1.5, 20);
    std::vector<std::string> lines;
    for (auto& l : lines_of(::testing::internal::GetCapturedStdout()))
      if (l.rfind("====", 0) == 0) lines.push_back(l);
    ::setenv("API_URL", service_.url().c_str(), 1);
    // This reset and the one before it come ahead of the assertions, because a failed ASSERT
    // leaves the test body at once. The unreachable case would otherwise leave its address in
    // place for the next case too.
    service_.script("/api/transcribe/v11", {});
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.error.size() >= 3 && c.error.substr(c.error.size() - 3) == "…") {
      const std::string head = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(r.error().substr(0, head.size()), head) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    ASSERT_FALSE(lines.empty()) << c.name;
    // For the refused transcriptions this also needs the reply to arrive before the ticker's first
    // line, which would otherwise be the last one.
    EXPECT_EQ(lines.back(), c.last_line) << c.name;
    // Wrapped in std::string so that the characters are compared and not two pointers.
    if (std::string(c.last_line) != "====转录进度 30%====") {
      EXPECT_EQ(service_.log().size(), sent_before) << c.name;  // nothing reached the service
    }
    EXPECT_EQ(leftovers(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace quorle::online
