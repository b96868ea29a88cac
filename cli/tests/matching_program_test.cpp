// Manuscript matching started as editor plug-ins and users start it: quorle's
// subcommand and quorle-cli's command as real processes, the project folder
// made here, the maker's service a local server that logs the run logs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "cli/tests/timed_transcript.h"
#include "records/json.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"
#include "testing/script_server.h"
#include "testing/small_disk.h"

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;

const fs::path kGolden = fs::path(QUORLE_SOURCE_DIR) / "cli" / "tests" / "golden";
constexpr const char* kRunLog = "/api/run_log/v1";

// The name and the timeline name are set apart so that a test can show which of them a match went
// by. Segments start empty, which makes any update visible.
Json media_entry(const std::string& name, const std::string& timeline_name) {
  return {{"name", name},
          {"path", "/media/" + name + ".wav"},
          {"segments", Json::array()},
          {"timeline_name", timeline_name}};
}

// Each test gets its own data, home, temporary and project folders, a signed-in user and a service
// that accepts run logs. A test changes the files or the scripted reply first and then starts a
// program, which sees this world only through its environment and working folder.
class Matching : public ::testing::Test {
 protected:
  Matching() {
    for (const char* d : {"data/com.quorle", "home", "tmp", "P/transcriptions"}) fs::create_directories(tmp_ / d);
    // Present from the start, so neither program announces creating it.
    testing::write_file(tmp_ / "data/com.quorle/hot_words.json", "[]");
    testing::write_file(tmp_ / "m.txt", "今天天气很好。\n我们去公园散步。\n");
    // Each line differs from the manuscript in one character (器 for 气, 部 for 步), so corrected text
    // can be told from the original.
    testing::write_file(transcript_, json::dump({{"segments", timed_segments({"今天天器很好", "我们去公园散部"})}}));
    server_.script("POST", kRunLog, {{200, R"({"success":true})"}});
    write_app_json(true);
  }

  // Replaces the whole of app.json, so settings from an earlier call are gone unless passed again.
  // Without a login the user_session key is left out altogether.
  void write_app_json(bool logged_in, const Json& config = Json::object()) {
    Json app{{"app_config", config}};
    if (logged_in) app["user_session"] = {{"user", {{"key", "user-key"}}}};
    testing::write_file(tmp_ / "data/com.quorle/app.json", json::dump(app));
  }

  testing::ChildResult run(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(QUORLE_BINARY_DIR) + program};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ChildOptions o;
    o.set_env = {"XDG_DATA_HOME=" + (tmp_ / "data").string(), "HOME=" + (tmp_ / "home").string(),
                 "TMPDIR=" + (tmp_ / "tmp").string(), "API_URL=" + server_.url()};
    // The child starts without a display, whatever the machine running the tests offers.
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QORLE_MODEL_DIR"};
    // Relative arguments such as "m.txt" resolve against this folder.
    o.working_dir = tmp_.path().string();
    return testing::run_child(argv, o);
  }
  testing::ChildResult quorle(const std::vector<std::string>& args) { return run("/app/quorle", args); }
  testing::ChildResult client(const std::vector<std::string>& args) { return run("/cli/quorle-cli", args); }

  std::string golden(const std::string& name) {
    std::string text = testing::read_file(kGolden / name);
    // The server's address is known only at run time, so the golden files carry a placeholder for
    // it.
    for (auto at = text.find("<url>"); at != std::string::npos; at = text.find("<url>"))
      text.replace(at, 5, server_.url());
    return text;
  }

  // The one run log that arrived, checked for what every run log carries.
  Json only_run_log(const std::string& status) {
    const auto log = server_.log(kRunLog);
    EXPECT_EQ(log.size(), 1u);
    // Only EXPECT checks fit in a function that returns a value, and they do not stop it. This
    // return keeps log[0] from being read on an empty log.
    if (log.empty()) return nullptr;
    EXPECT_EQ(log[0].header("Authorization"), "Bearer user-key");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    // Compact, keys in byte order, remark present even when null.
    const std::regex form(
        R"(\{"duration_ms":\d+,"end_time":"[^"]+","remark":(null|"[^"]*"),"start_time":"[^"]+","status":"\w+","task_type":"cli_manuscript_matching"\})");
    EXPECT_TRUE(std::regex_match(log[0].body, form)) << log[0].body;
    Json body = *json::parse(log[0].body);
    EXPECT_EQ(body["status"], status);
    // The duration is counted in whole seconds and sent in milliseconds: 2 s would be sent as
    // 2000.
    EXPECT_EQ(body["duration_ms"].get<std::uint64_t>() % 1000, 0u);
    return body;
  }

  testing::TempDir tmp_;
  fs::path transcript_ = tmp_ / "P/transcriptions/T1.json";
  testing::ScriptServer server_;
};

TEST_F(Matching, LinesFollowTheManuscriptIntoCliResult) {
  // The second entry is named "a", and only its timeline name equals the transcript's stem T1. The
  // first entry must come through unchanged.
  Json cli_result{{"mediaFiles", {media_entry("other", "other"), media_entry("a", "T1")}}, {"updatedAt", "old"}};
  testing::write_file(tmp_ / "P/cli_result.json", json::dump(cli_result, json::Style::Indented));
  // project.json holds a matching entry as well. Once cli_result.json has taken the result, this
  // file must stay byte for byte the same.
  const std::string project = json::dump({{"mediaFiles", {media_entry("T1", "T1")}}}, json::Style::Indented);
  testing::write_file(tmp_ / "P/project.json", project);

  auto r = quorle({"manuscript-matching", "-p", "m.txt", "-t", "P/transcriptions/T1.json", "-f", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, golden("matching_run.txt"));
  EXPECT_EQ(r.err, "====开始文稿匹配，进度5%====\n====文稿匹配进度100%====\n");
  EXPECT_EQ(testing::read_file(tmp_ / "P/transcriptions/T1.srt"), golden("matching_run.srt"));
  // The result document replaces the transcript it was made from, so the same path now holds the
  // corrected segments.
  const std::string result = testing::read_file(transcript_);
  // The time of generation changes from run to run and is masked before the comparison.
  EXPECT_EQ(std::regex_replace(result, std::regex(R"("generated_at": "[^"]+")"), R"("generated_at": "<time>")"),
            golden("matching_run.json"));

  const Json doc = *json::parse(testing::read_file(tmp_ / "P/cli_result.json"));
  const Json& entry = doc["mediaFiles"][1];
  Json exported = (*json::parse(result))["segments"];
  // The project's record holds the same segments as the exported document, without their ids.
  for (Json& s : exported) s.erase("id");
  EXPECT_EQ(entry["segments"], exported);
  EXPECT_TRUE(entry.contains("last_updated"));
  EXPECT_NE(doc["updatedAt"], "old");
  EXPECT_EQ(doc["mediaFiles"][0]["segments"], Json::array());
  EXPECT_EQ(testing::read_file(tmp_ / "P/project.json"), project);

  EXPECT_EQ(only_run_log("completed")["remark"], nullptr);
}

// A cli_result.json that does not parse is passed over; a project.json
// without the entry lists what it has; the export still runs.
TEST_F(Matching, NoProjectFileUpdated) {
  testing::write_file(tmp_ / "P/cli_result.json", "{");
  // The second entry's name is a number, not a string, and has to be listed as nameless instead of
  // ending the run.
  Json project{{"mediaFiles", {media_entry("x", "Timeline 2"), {{"name", 7}}}}};
  testing::write_file(tmp_ / "P/project.json", json::dump(project));

  auto r = quorle({"manuscript-matching", "-p", "m.txt", "-t", "P/transcriptions/T1.json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  模式: 文稿纠错（本地校正）\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("====文稿匹配纠错完成====\n  ⚠️ 未更新项目文件，但已生成纠错结果文件\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("  ⚠️ 解析 cli_result.json 失败: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  ⚠️ 在 project.json 中未找到匹配的媒体文件\n  查找目标: 'T1'\n"
                       "  转录结果路径: 'P/transcriptions/T1.json'\n  可用的媒体文件:\n"
                       "    1. name='x', timeline_name='Timeline 2', path='/media/x.wav'\n"
                       "    2. name='<无名称>', timeline_name='<无时间线名称>', path='<无路径>'\n"),
            std::string::npos)
      << r.err;
  // The file that could not be parsed is left as it was, not overwritten with a fresh one.
  EXPECT_EQ(testing::read_file(tmp_ / "P/cli_result.json"), "{");
  EXPECT_TRUE(fs::exists(tmp_ / "P/transcriptions/T1.srt"));
}

TEST_F(Matching, FailuresAreReportedAndLogged) {
  testing::write_file(tmp_ / "P/project.json", "{\"mediaFiles\": [");
  auto r = quorle({"manuscript-matching", "-p", "m.txt", "-t", "P/transcriptions/T1.json", "-f", "true"});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_TRUE(r.err.ends_with("\n"));
  // Takes the last line with its line feed. The search starts before the final "\n", at size - 2.
  // If no earlier one exists, rfind gives npos, and npos + 1 wraps to 0, which selects the whole
  // text.
  const std::string line = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  // One prefix comes from the frame that prints the failure, the other belongs to the failure text
  // itself.
  EXPECT_TRUE(line.starts_with("quorle_error=quorle_error=解析项目文件失败: ")) << r.err;
  EXPECT_EQ(r.out.find("RUN_SUCCESS"), std::string::npos);
  // The broken project file stops the run before anything is exported.
  EXPECT_FALSE(fs::exists(tmp_ / "P/transcriptions/T1.srt"));
  // "quorle_error=" is 13 characters long, and the line feed makes 14. The remark still starts
  // with the second prefix.
  EXPECT_EQ(only_run_log("failed")["remark"],
            line.substr(13, line.size() - 14));  // without the frame's prefix and "\n"

  // A bare file name has no project folder above it.
  server_.clear_log();
  // The copy lies in the working folder, so the argument has no folder part to derive a project
  // from.
  fs::copy_file(transcript_, tmp_ / "T1.json");
  auto bare = quorle({"manuscript-matching", "-p", "m.txt", "-t", "T1.json"});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_TRUE(bare.err.ends_with("quorle_error=无法确定项目目录，转录结果文件应该在 project/transcriptions/ 目录下\n"))
      << bare.err;
  // Called for its checks alone: this failure must send exactly one log too. The log was cleared
  // above because the first run's entry would make it two.
  only_run_log("failed");
}

TEST_F(Matching, RunLogNeedsASignedInUser) {
  write_app_json(false);
  auto r = quorle({"manuscript-matching", "-p", "m.txt", "-t", "P/transcriptions/T1.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("RUN_SUCCESS=true\n"), std::string::npos);
  // Counts requests to any path, so the run made no contact with the service at all.
  EXPECT_EQ(server_.count(), 0u);
}

// The service answers only after 30 s: the run log's limit ends the wait and
// the run ends as it would have.
TEST_F(Matching, ServiceThatDoesNotAnswer) {
  // Replaces the quick reply set by the fixture.
  server_.script("POST", kRunLog, {{.status = 200, .body = "{}", .delay = std::chrono::seconds(30)}});
  const auto start = std::chrono::steady_clock::now();
  auto r = quorle({"manuscript-matching", "-p", "m.txt", "-t", "P/transcriptions/T1.json"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The upload's only line comes from the service address taken from API_URL.
  EXPECT_TRUE(r.out.ends_with(
      "RUN_SUCCESS=true\n=====================================\n\n[API] Using runtime API_URL: " + server_.url() +
      "\n✅ 文稿匹配纠错成功\n  字幕文件: P/transcriptions/T1.srt\n"))
      << r.out;
  // The request did arrive, so the run waited for an answer and did not skip the upload.
  EXPECT_EQ(server_.count(), 1u);
  EXPECT_LT(waited, std::chrono::seconds(25));  // the reply would have come at 30 s
}

// A project document given as the transcript is read, and kept.
TEST_F(Matching, ProjectDocumentAsTranscriptIsKept) {
  // The segments sit inside a mediaFiles entry here, not at the top level as in a plain
  // transcript.
  const std::string project =
      json::dump({{"mediaFiles", {{{"name", "T1"}, {"segments", timed_segments({"今天天器很好", "我们去公园散部"})}}}}},
                 json::Style::Indented);
  testing::write_file(tmp_ / "P/project.json", project);
  auto r = quorle({"manuscript-matching", "-p", "m.txt", "-t", "P/project.json", "-f", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(testing::read_file(tmp_ / "P/project.json"), project);
  // The result goes to a new name made from the input's stem, because writing it to the input path
  // would destroy the project document.
  const Json result = *json::parse(testing::read_file(tmp_ / "P/project_matched.json"));
  EXPECT_EQ(result["segments"][0]["text"], "今天天气很好");
  EXPECT_NE(r.out.find("  生成 SRT 文件: P/project.srt\n  生成 JSON 文件: P/project_matched.json\nRUN_SUCCESS=true\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Matching, ClientFindsTheTranscriptOfItsProject) {
  const fs::path root = tmp_ / "projects";
  fs::create_directories(root / "demo/transcriptions");
  write_app_json(true, {{"projectDirectory", root.string()}});
  const fs::path transcript = root / "demo/transcriptions/interview.json";
  fs::copy_file(transcript_, transcript);
  // A media name, a bare stem and the transcript's own file name must all lead to interview.json.
  // Later rounds read the result that the round before wrote there.
  for (const char* name : {"interview.mp4", "interview", "interview.json"}) {
    // In the client -p names the project and the manuscript has only its long option here, whereas
    // quorle takes the manuscript with -p.
    auto r = client({"manuscript-matching", "--manuscript-path", "m.txt", "-n", name, "-p", "demo"});
    EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("开始文稿匹配\n\n  项目名称: demo\n  文稿路径: m.txt\n  转录结果路径: " +
                                  transcript.string() + "\n  拆行遵循文稿: false\n\n"))
        << name << "\n"
        << r.out;
    EXPECT_TRUE(r.out.ends_with(
        "✅ 文稿匹配纠错成功\n  字幕文件: " + (root / "demo/transcriptions/interview.srt").string() + "\n"))
        << name << "\n"
        << r.out;
  }
  // One log for each of the three runs above.
  EXPECT_EQ(server_.log(kRunLog).size(), 3u);

  write_app_json(true);  // no current project
  // A project name of blanks counts as not given, so the client turns to the current project and
  // finds none. It stops before printing its heading.
  auto none = client({"manuscript-matching", "--manuscript-path", "m.txt", "-n", "interview", "-p", "  "});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "quorle_error=请通过 `--project` 指定项目，或先在 GUI/CLI 中打开一个当前项目\n");
  EXPECT_EQ(none.out, "");

  // The run's own failure text keeps its prefix after the client's.
  fs::remove(transcript);
  auto gone = client({"manuscript-matching", "--manuscript-path", "m.txt", "-n", "interview", "-p", "demo"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_TRUE(gone.err.ends_with("quorle_error=读取转录结果文件失败: No such file or directory (os error 2)\n"))
      << gone.err;
}

// Inputs far past any script: a manuscript that is an SRT of a million cues
// (three million lines) and one of a single line of two million characters,
// against a transcript of 20,000 words, under a 4 GB address-space limit.
// Each run ends with its result or its reason, never killed by a refused
// allocation.
TEST_F(Matching, HugeManuscriptsEndWithAResultOrAReason) {
  const fs::path root = tmp_ / "projects";
  fs::create_directories(root / "big/transcriptions");
  write_app_json(false, {{"projectDirectory", root.string()}});  // no run log to send
  const std::string chars = "今天天气很好我们去公园散步明天下雨后天晴朗大家一起吃饭工作学习生活快乐";
  std::vector<std::string> glyphs;
  // Every character in chars takes three bytes in UTF-8, so steps of three cut it into whole
  // characters. Adding one of another width would split the glyphs.
  for (std::size_t i = 0; i < chars.size(); i += 3) glyphs.push_back(chars.substr(i, 3));
  // The fixed seed gives the same text on every run, so a failure can be repeated.
  std::uint64_t seed = 1;
  auto glyph = [&] {
    // Unsigned arithmetic wraps modulo 2^64, which this generator relies on. The low bits of such
    // a sequence repeat after short periods, so the glyph is picked from the bits above the 33rd.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return glyphs[(seed >> 33) % glyphs.size()];
  };
  std::vector<std::string> lines;
  // 2,000 lines of 10 characters give the 20,000 words.
  for (int s = 0; s < 2000; ++s) {
    std::string line;
    for (int c = 0; c < 10; ++c) line += glyph();
    lines.push_back(line);
  }
  testing::write_file(root / "big/transcriptions/talk.json", json::dump({{"segments", timed_segments(lines)}}));
  {
    // Both texts are built in their own block, so this process frees them before the children
    // start.
    std::string srt;
    for (int i = 1; i <= 1'000'000; ++i) {
      srt += std::to_string(i) + "\n00:00:01,000 --> 00:00:02,000\n";
      for (int c = 0; c < 8; ++c) srt += glyph();
      srt += "\n\n";
    }
    testing::write_file(tmp_ / "cues.srt", srt);
    std::string line;
    // Two million characters of three bytes make a line of 6,000,000 bytes.
    for (int c = 0; c < 2'000'000; ++c) line += glyph();
    testing::write_file(tmp_ / "line.txt", line);
  }
  for (const char* manuscript : {"cues.srt", "line.txt"}) {
    for (const char* follow : {"false", "true"}) {
      SCOPED_TRACE(std::string(manuscript) + " " + follow);
      // prlimit sets the address-space limit and then runs the client under it, so this process
      // stays unlimited. 4ULL << 30 is 4,294,967,296 bytes; the ULL keeps the shift from
      // overflowing an int.
      std::vector<std::string> argv{"/usr/bin/prlimit",
                                    "--as=" + std::to_string(4ULL << 30),
                                    "--",
                                    std::string(QUORLE_BINARY_DIR) + "/cli/quorle-cli",
                                    "manuscript-matching",
                                    "--manuscript-path",
                                    manuscript,
                                    "-p",
                                    "big",
                                    "-n",
                                    "talk",
                                    "-f",
                                    follow};
      testing::ChildOptions o;
      o.set_env = {"XDG_DATA_HOME=" + (tmp_ / "data").string(), "HOME=" + (tmp_ / "home").string(),
                   "TMPDIR=" + (tmp_ / "tmp").string(), "API_URL=" + server_.url()};
      o.working_dir = tmp_.path().string();
      o.timeout = std::chrono::minutes(4);
      auto r = testing::run_child(argv, o);
      EXPECT_FALSE(r.timed_out);
      // A nonzero signal means the run was killed. Only the last 2,000 bytes of its error output
      // are shown, and the size test keeps the subtraction from wrapping on shorter output.
      EXPECT_EQ(r.signal, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
      // Either ending is accepted, since whether the memory suffices may depend on the machine. A
      // failure must exit with 1 and name memory as its cause.
      if (r.exit_code == 0) {
        EXPECT_TRUE(r.out.find("✅ 文稿匹配纠错成功") != std::string::npos) << r.out.substr(0, 2000);
      } else {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.ends_with("内存不足: 文稿或转录结果过大\n")) << r.err.substr(0, 2000);
      }
    }
  }
}

// The client's format-draft and installed-models print what quorle's do.
TEST_F(Matching, ClientDraftAndModelsMatchQuorle) {
  const fs::path models = tmp_ / "models";
  fs::create_directories(models);
  testing::write_file(models / "ggml-base.bin", std::string(2097152, 'm'));
  testing::write_file(models / "notes.bin", "x");
  // Written directly, which leaves out the login: neither command needs a signed-in user.
  testing::write_file(tmp_ / "data/com.quorle/app.json", json::dump(Json{{"models_dir_path", models.string()}}));
  testing::write_file(tmp_ / "draft.txt", "<p>你好，世界！</p>\n【音效：雷声】\n今天天气不错。");
  testing::write_file(tmp_ / "empty.txt", "");
  // An empty draft is valid input and ends with 0.
  const std::vector<std::vector<std::string>> cases = {
      {"installed-models"}, {"format-draft", "-p", "draft.txt"}, {"format-draft", "-p", "empty.txt"}};
  for (const auto& args : cases) {
    auto q = quorle(args);
    auto c = client(args);
    EXPECT_EQ(q.exit_code, 0) << args.back() << q.err;
    EXPECT_EQ(c.exit_code, 0) << args.back() << c.err;
    // Without this check, two programs that both printed nothing would pass as equal.
    EXPECT_NE(c.out, "") << args.back();
    EXPECT_EQ(c.out, q.out) << args.back();
  }
  fs::remove_all(models);
  fs::create_directories(models);
  auto none = client({"installed-models"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_TRUE(
      none.out.ends_with("❌ 未找到已安装的模型\n\n提示：模型文件应该位于当前模型目录：\n  - " + models.string() + "\n"))
      << none.out;

  // The byte 0xff cannot occur in UTF-8, so reading fails before anything is printed.
  testing::write_file(tmp_ / "bad.txt", "\xff\xfe abc");
  auto bad = client({"format-draft", "-p", "bad.txt"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "quorle_error=读取文稿文件失败: stream did not contain valid UTF-8\n");
  EXPECT_EQ(bad.out, "");
}

// On a disk with no room left, or mounted read-only, a run keeps the earlier
// result it would replace (the SRT, the result document, the project's
// record) and leaves nothing beside them.
TEST_F(Matching, AFullOrReadOnlyDiskKeepsTheEarlierResult) {
  testing::SmallDisk disk(256 * 1024);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  // Only the project lies on the small disk. The manuscript, the settings and the temporary folder
  // stay on the ordinary one, so a refused write can only concern the project's files.
  const fs::path project = disk / "P", transcript = project / "transcriptions" / "T1.json";
  fs::create_directories(transcript.parent_path());
  struct Record {
    const char* name;
    // The record without cli_result.json has to come first, because the file written for the
    // second one is never removed.
    bool cli_result;
  } records[] = {{"no project record", false}, {"cli_result.json names it", true}};
  const std::vector<std::string> args = {
      "manuscript-matching", "-p", (tmp_ / "m.txt").string(), "-t", transcript.string(), "-f", "true"};
  for (const auto& rec : records) {
    // Each run replaces the transcript with its result, so the original is put back for the next
    // record.
    testing::write_file(transcript, testing::read_file(transcript_));
    if (rec.cli_result)
      testing::write_file(project / "cli_result.json",
                          json::dump({{"mediaFiles", {media_entry("T1", "T1")}}}, json::Style::Indented));
    // The earlier result, from a run with room to write it.
    auto earlier = quorle(args);
    // ASSERT, because without an earlier result there would be nothing for the refused runs to
    // preserve.
    ASSERT_EQ(earlier.exit_code, 0) << rec.name << "\n" << earlier.out << earlier.err;
    ASSERT_EQ(testing::read_file(project / "transcriptions" / "T1.srt"), golden("matching_run.srt"));
    for (const auto& d : disk.refusals()) {
      SCOPED_TRACE(std::string(rec.name) + ", " + d.name);
      d.begin();
      // Taken after begin(), so whatever that puts on the disk is in both snapshots and only the
      // run's own changes can show as a difference.
      const auto before = testing::folder_contents(disk.path());
      auto r = quorle(args);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(d.reason), std::string::npos) << r.err;
      // Covers names and contents at once: a truncated SRT, a half-written record or a leftover
      // temporary file would each break the equality.
      EXPECT_EQ(testing::folder_contents(disk.path()), before);
      // The checks since begin() are all EXPECT, which do not leave the test, so a failed one
      // still lets the disk be restored for the next condition.
      d.end();
    }
  }
}

}  // namespace
}  // namespace quorle::cli
