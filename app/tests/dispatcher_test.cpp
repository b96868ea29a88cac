/*
 * Compares the command table with a text contract, then sends commands through dispatch_command
 * with good, bad and odd payloads. The argument test runs almost every command for real, so the
 * fixture first moves the data folder, HOME, the working folder, PATH and the service addresses to
 * harmless places. type_case gives one accepted value and the refused ones for an argument type,
 * and call_in turns the reply callback into an Outcome that can be compared as text. The last
 * tests cover the settings file, the two cancel flags and calls made at the same time.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "testing/fixtures.h"

namespace quorle::app {
namespace {

namespace fs = std::filesystem;

// One row of the command contract as the page and the core agreed it.
struct Row {
  std::string name, kind, reply;
  std::vector<std::string> args;  // "key: type" with "?" on optional types
  std::set<std::string> shell;
};

// Splits on the whole separator and keeps empty parts. Text without the separator comes back as a
// single part, so the result is never empty.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    auto next = s.find(sep, at);
    // On the last part next is npos, and substr cuts the oversized count down to the end of the
    // string, so no special case is needed.
    out.push_back(s.substr(at, next - at));
    if (next == std::string::npos) return out;
    at = next + sep.size();
  }
}

// Each line holds name, kind, arguments, shell needs and reply, separated by " | ". A file that
// can't be opened gives no rows, which the row count in the test then catches.
std::vector<Row> contract() {
  std::ifstream in(std::string(QUORLE_SOURCE_DIR) + "/app/tests/command_table.txt");
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto c = split(line, " | ");
    // at(4) throws on a line with too few columns, so the plain c[2] and c[3] that follow are in
    // range.
    Row r{c.at(0), c.at(1), c.at(4), {}, {}};
    if (c[2] != "none") r.args = split(c[2], "; ");
    if (c[3] != "-")
      for (auto s : split(c[3], ", ")) r.shell.insert(s);
    rows.push_back(r);
  }
  return rows;
}

// The names must be spelled exactly as in the contract file, backticks included. A new bit needs a
// line here, or the comparison would not notice it.
std::set<std::string> shell_names(unsigned bits) {
  std::set<std::string> out;
  if (bits & Application) out.insert("application");
  if (bits & CallingWindow) out.insert("calling window");
  if (bits & TranscriptionCancel) out.insert("`TranscriptionCancelFlag`");
  if (bits & AiCancel) out.insert("`AiOperationCancelFlag`");
  return out;
}

TEST(CommandTable, MatchesTheContract) {
  auto rows = contract();
  auto table = command_table();
  ASSERT_EQ(rows.size(), 127u);
  ASSERT_EQ(table.size(), rows.size());
  std::map<std::string, Row> by_name;
  for (const auto& r : rows) by_name[r.name] = r;
  // Two rows with one name would share a map entry and make the map smaller than the list. With
  // equal sizes, unique rows and each command found by name, table and contract match one to one.
  ASSERT_EQ(by_name.size(), rows.size());
  int sync = 0;
  for (const Command& c : table) {
    SCOPED_TRACE(std::string(c.name));
    auto it = by_name.find(std::string(c.name));
    ASSERT_NE(it, by_name.end());
    const Row& r = it->second;
    EXPECT_EQ(c.kind == Kind::Sync ? "sync" : "async", r.kind);
    sync += c.kind == Kind::Sync;
    // Rebuilds the "key: type?" form of the contract. Arguments are compared as a list, so their
    // order counts, while shell needs are sets and may be listed in any order.
    std::vector<std::string> args;
    for (const auto& a : c.args)
      args.push_back(std::string(a.key) + ": " + std::string(a.type->name) + (a.optional ? "?" : ""));
    EXPECT_EQ(args, r.args);
    EXPECT_EQ(shell_names(c.shell), r.shell);
    EXPECT_EQ(c.reply, r.reply);
    // Compares addresses, not contents: command_table has to hand out the shared entries
    // themselves, and a second entry with the same name could not pass.
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(sync, 21);
}

// An app data folder of its own, and a way to call commands and wait.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorle-dispatch-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    // Bodies that touch the user's folders (the model folder below HOME,
    // relative paths) or start the opener do it in here, and a model download
    // fails at once instead of reaching the network.
    home_.emplace("HOME", root_.string());
    models_.emplace("DOLVIN_MODEL_BASE_URL", "http://models.invalid/models");
    // Bodies that call the service meet a closed local port.
    service_.emplace("API_URL", "http://127.0.0.1:1");
    file_host_.emplace("QUORLE_TEST_FILE_HOST", "http://127.0.0.1:1");
    fs::create_directories(root_ / "bin");
    testing::write_script(root_ / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    // The folder with the fake opener goes in front, so it is found before a real xdg-open while
    // sh and other programs stay reachable.
    path_.emplace("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
    // Remembered before the change, because TearDown has to leave root_ before deleting it.
    cwd_ = fs::current_path();
    fs::current_path(root_);
    manage_command_state(app_.state);
  }
  void TearDown() override {
    fs::current_path(cwd_);
    // Reset here instead of waiting for the members' destructors, so the variables no longer point
    // into root_ when it is removed.
    path_.reset();
    service_.reset();
    file_host_.reset();
    models_.reset();
    home_.reset();
    fs::remove_all(root_);
  }

  struct Outcome {
    bool found = false;
    bool answered_inline = false;  // before dispatch_command returned, on the calling thread
    // Starts as an error, so an unknown name or a reply that never came can't pass for a success.
    Result<std::string> answer = fail("no answer");
  };

  Outcome call(const std::string& name, Json payload, bool bytes = false) {
    return call_in(app_, name, std::move(payload), bytes);
  }
  // Sends one command and waits for its reply. The reply callback shares ownership of the promise
  // because it can outlive this function: after the 60-second guard gives up, a late answer still
  // finds a promise to set. A promise takes one value only, so a command that replied twice would
  // throw.
  static Outcome call_in(AppContext& app, const std::string& name, Json payload, bool bytes = false) {
    auto promise = std::make_shared<std::promise<std::pair<Result<std::string>, std::thread::id>>>();
    auto future = promise->get_future();
    Invoke req{name, std::move(payload), bytes, "main", nullptr};
    req.reply = [promise](Result<std::string> r) { promise->set_value({std::move(r), std::this_thread::get_id()}); };
    Outcome out;
    out.found = dispatch_command(app, std::move(req));
    if (!out.found) return out;
    // Ready at this point means the reply came before dispatch_command returned, or from a quick
    // worker just after it. The thread comparison further down rules out the worker, so both
    // checks are needed.
    out.answered_inline = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // A guard against a lost answer, not a time limit on the command.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return out;
    auto [answer, thread] = future.get();
    out.answered_inline = out.answered_inline && thread == std::this_thread::get_id();
    out.answer = std::move(answer);
    return out;
  }
  static std::string text(const Result<std::string>& r) { return r.ok() ? "OK " + *r : "ERR " + r.error(); }

  fs::path root_;
  fs::path cwd_;
  std::optional<testing::ScopedEnv> home_, path_, models_, service_, file_host_;
  AppContext app_;
};

// Per argument type: a value its reader accepts, and values it refuses with the reason.
struct TypeCase {
  Json valid;
  std::vector<std::pair<Json, std::string>> wrong;
  std::string null_reason;  // empty: null is a value of the type
};

// Plain types are matched by their full contract name. Whatever is left is taken as a record name
// in backticks, alone or as "array of `Name`", and looked up among the samples.
TypeCase type_case(std::string_view type) {
  auto p = [](const char* s) { return *json::parse(s); };
  if (type == "string")
    return {"x", {{5, "invalid type: integer `5`, expected a string"}}, "invalid type: null, expected a string"};
  if (type == "boolean")
    return {
        true, {{"yes", "invalid type: string \"yes\", expected a boolean"}}, "invalid type: null, expected a boolean"};
  if (type == "number")
    return {
        1,
        {{"1", "invalid type: string \"1\", expected f64"}, {Json::array(), "invalid type: sequence, expected f64"}},
        "invalid type: null, expected f64"};
  // The valid value is 2^64 - 1, the top of the range, which would not survive a trip through a
  // double. 1.0 is refused although it is a whole number.
  if (type == "unsigned integer")
    return {p("18446744073709551615"),
            {{-1, "invalid value: integer `-1`, expected usize"},
             {p("1.0"), "invalid type: floating point `1.0`, expected usize"}},
            "invalid type: null, expected usize"};
  // Tests both sides of the limit: 4294967295 is 2^32 - 1 and passes, one more is refused for its
  // value, not its type.
  if (type == "unsigned 32-bit integer")
    return {p("4294967295"),
            {{p("4294967296"), "invalid value: integer `4294967296`, expected u32"},
             {p("1.0"), "invalid type: floating point `1.0`, expected u32"}},
            "invalid type: null, expected u32"};
  if (type == "any JSON value") return {p(R"({"k":[1]})"), {}, ""};
  if (type == "array of strings")
    return {p(R"(["a"])"),
            {{p(R"(["a",1])"), "invalid type: integer `1`, expected a string"}},
            "invalid type: null, expected a sequence"};
  if (type == "array of any JSON values")
    return {p(R"([1,"a",null])"),
            {{Json::object(), "invalid type: map, expected a sequence"}},
            "invalid type: null, expected a sequence"};
  // 0 and 255 are the two ends of a byte, and 256 is the first number past it.
  if (type == "array of byte values")
    return {p("[0,255]"),
            {{p("[256]"), "invalid value: integer `256`, expected u8"}},
            "invalid type: null, expected a sequence"};
  if (type == "array of [start, end] number pairs")
    return {p("[[0,1.5]]"),
            {{p("[[1,2,3]]"), "invalid length 3, expected a tuple of size 2"}},
            "invalid type: null, expected a sequence"};
  // An array that starts with an array must hold only arrays: [["a"],"b"] is refused as a whole.
  // With [["a"],[1]] the outer shape is right, so the error comes from reading the inner strings.
  if (type == "array of strings, or array of arrays of strings")
    return {p(R"([["a"],["b","c"]])"),
            {{p("[1]"), "aliases must be string[] or string[][] for add_not_cn_hot_words_command"},
             {p(R"([["a"],"b"])"), "aliases must be string[] or string[][] for add_not_cn_hot_words_command"},
             {p(R"([["a"],[1]])"), "invalid type: integer `1`, expected a string"},
             {p(R"("a")"), "aliases must be an array for add_not_cn_hot_words_command"}},
            "aliases must be an array for add_not_cn_hot_words_command"};
  // Has to come before the record handling, whose samples have no entry for Segment. Its wrong
  // value is a record that lacks a field, not one of another type.
  if (type == "array of `Segment`")
    return {p(R"([{"start":0,"end":1.5,"text":"a"}])"),
            {{p(R"([{"start":0,"text":"a"}])"), "missing field `end`"}},
            "invalid type: null, expected a sequence"};
  // A smallest valid value of each record argument.
  static const std::map<std::string, const char*, std::less<>> samples = {
      {"BatchHotWordInput", R"({"word":"w"})"},
      {"BatchSynthesisConfig", R"({"export_directory":"/tmp"})"},
      {"BatchSynthesisFileInput", R"({"id":"1","path":"/a.srt","name":"a","video_path":"/a.mp4","output_path":"/b.mp4","is_bilingual":false})"},
      {"BatchTranscriptionConfig",
       R"({"model":"m","language":"zh","project_name":null,"max_subtitle_length":20,"enable_ai_correction":false,)"
       R"("enable_ai_proper_noun_correction":false,"enable_ai_hot_words_replace":false,"enable_ai_split":false,)"
       R"("export_directory":"/tmp"})"},
      {"BatchTranscriptionFileInput", R"({"id":"1","path":"/a.wav","name":"a"})"},
      {"BatchTranslationConfig", R"({"translation_mode":"single","export_directory":"/tmp"})"},
      {"BatchTranslationFileInput", R"({"id":"1","path":"/a.srt","name":"a"})"},
      {"CutPointData", R"({"id":"1","startTime":0,"endTime":1,"type":"cut","enabled":true})"},
      {"FrontendSegment", R"({"id":"1","text":"a","start":0,"end":1,"words":[]})"},
      {"HotWordEntry", R"({"lang":"zh","hot_words":[]})"},
      {"HotWordItem", R"({"word":"a","pinyin":"","first_letters":"","aliases":[]})"},
      {"MediaFileData", R"({"id":"1","path":"/a.mp4","name":"a","type":"video","duration":1})"},
      {"SegmentInput", R"({"id":"1","text":"a","start":0,"end":1,"words":[]})"},
      {"SubtitleStyle", R"({"font":"f","font_size":20,"font_color":"#fff","border_width":1,"border_color":"#000",)"
                        R"("shadow_offset":0,"shadow_color":"#000","position":"bottom","margin_bottom":10,)"
                        R"("margin_top":10,"play_res_x":1920,"play_res_y":1080})"},
      {"TranscriptOptions", R"({"audio_file_path":"/a.wav","main_language":"zh","api_token":"t",)"
                            R"("max_line_length":20,"audio_duration":1,"enable_ai_correction":false})"},
      {"VideoExportSettings", R"({"title":"t","export_path":"/tmp","resolution":"1080p","codec":"h264",)"
                              R"("format":"mp4","frame_rate":"25","quality":"high","include_audio":true})"},
  };
  std::string_view name = type;
  const bool list = name.starts_with("array of `");
  // The list prefix is 10 characters long and a backtick closes the name, hence size - 11. "array
  // of `CutPointData`" has 23 characters, so 12 are taken from position 10. A plain record only
  // loses its two backticks.
  std::string rec(list ? name.substr(10, name.size() - 11) : name.substr(1, name.size() - 2));
  auto sample = samples.find(rec);
  // ADD_FAILURE records the failure and goes on, so an empty object is used to finish the call. A
  // new record type needs a sample in the map above.
  if (sample == samples.end()) ADD_FAILURE() << "no sample value of " << rec;
  Json one = sample == samples.end() ? Json::object() : p(sample->second);
  if (list) {
    // A bad element is reported with the element's own error, not as a fault of the list.
    return {Json::array({one}),
            {{p("[1]"), "invalid type: integer `1`, expected struct " + rec}},
            "invalid type: null, expected a sequence"};
  }
  return {one,
          {{"s", "invalid type: string \"s\", expected struct " + rec}},
          "invalid type: null, expected struct " + rec};
}

// Every argument of every command is read by its type, in order, before any body runs.
TEST_F(Dispatcher, EveryArgumentIsReadBeforeTheBody) {
  for (const Command& c : command_table()) {
    const std::string name(c.name);
    // They end the process and read no arguments; their own tests run them in a child.
    if (name == "exit_app" || name == "restart_app") continue;
    SCOPED_TRACE(name);
    Json valid = Json::object();
    // Optional arguments are filled too, so the first call reads a value for each argument the
    // command has.
    for (const auto& a : c.args) valid[std::string(a.key)] = type_case(a.type->name).valid;
    auto invalid = [&](std::string_view key, const std::string& reason) {
      return "ERR invalid args `" + std::string(key) + "` for command `" + name + "`: " + reason;
    };

    auto base = call(name, valid);
    ASSERT_TRUE(base.found);
    // A sync command must reply on the calling thread before dispatch_command returns, and an
    // async one must not.
    EXPECT_EQ(base.answered_inline, c.kind == Kind::Sync);
    // A command without a body still reads its arguments first and only then gives this fixed
    // answer, which makes it comparable between calls.
    if (!c.body) {
      EXPECT_EQ(text(base.answer), "ERR Command " + name + " is not built yet");
    }
    const std::string accepted = text(base.answer);
    // A body may well fail here, for instance at the closed port. Only an argument error would
    // mean that a valid value was refused.
    EXPECT_EQ(accepted.find("invalid args"), std::string::npos) << accepted;

    const ArgSpec* first_required = nullptr;
    for (const auto& a : c.args)
      if (!a.optional && !first_required) first_required = &a;
    // An empty payload fails at the first required argument; a raw byte body
    // at the first argument of all, optional or not.
    auto empty = call(name, Json::object());
    if (first_required) {
      EXPECT_EQ(text(empty.answer), invalid(first_required->key, "command " + name + " missing required key " +
                                                                     std::string(first_required->key)));
    }
    auto bytes = call(name, Json(), true);
    if (!c.args.empty()) {
      const std::string key(c.args[0].key);
      EXPECT_EQ(text(bytes.answer), invalid(key, "command " + name + " expected a value for key " + key +
                                                     " but the IPC call used a bytes payload"));
    } else if (!c.body) {
      EXPECT_EQ(text(bytes.answer), accepted);
    }

    for (const auto& a : c.args) {
      const std::string key(a.key);
      SCOPED_TRACE(key);
      TypeCase t = type_case(a.type->name);
      for (const auto& [value, reason] : t.wrong) {
        // All other arguments stay valid, so the error can only come from this key.
        Json payload = valid;
        payload[key] = value;
        EXPECT_EQ(text(call(name, payload).answer), invalid(key, reason));
      }
      Json without = valid;
      without.erase(key);
      Json with_null = valid;
      with_null[key] = nullptr;
      if (a.optional) {
        // Leaving out an optional argument can change what a body does, so equal answers are
        // expected only where there is no body.
        if (!c.body) {
          EXPECT_EQ(text(call(name, without).answer), accepted);
          EXPECT_EQ(text(call(name, with_null).answer), accepted);
        }
      } else {
        EXPECT_EQ(text(call(name, without).answer), invalid(key, "command " + name + " missing required key " + key));
        // An empty null_reason means the type accepts null, so there is no refusal to check.
        // Leaving the key out is still an error for such a type.
        if (!t.null_reason.empty()) {
          EXPECT_EQ(text(call(name, with_null).answer), invalid(key, t.null_reason));
        }
      }
    }
  }
}

TEST_F(Dispatcher, NamesMatchWholeAndExactly) {
  // Near misses in case, separator, surrounding space and length. The exact name afterwards shows
  // that the lookup itself works.
  for (const char* name : {"Get_platform", "get-platform", "get_platform ", " get_platform", "get_platfor",
                           "get_platformx", "", "GET_PLATFORM"})
    EXPECT_FALSE(call(name, Json::object()).found) << name;
  EXPECT_TRUE(call("get_platform", Json::object()).found);

  // The host seam answers an unknown name itself.
  std::promise<Result<Json>> p;
  handle_command(app_, "get_platform ", Json::object(), [&](Result<Json> r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  ASSERT_FALSE(r.ok());
  // The two spaces are right: one belongs to the name as it was sent, the other to the message.
  EXPECT_EQ(r.error(), "Command get_platform  not found");
}

TEST_F(Dispatcher, SettingsCommandsRoundTripThroughAppJson) {
  // No file exists yet, and that reads as an empty object.
  EXPECT_EQ(text(call("get_app_json_data", Json::object()).answer), "OK {}");
  auto doc = json::parse(R"({"data": {"b": 1, "a": {"d": 2.5, "c": "x"}}, "ignored": true})");
  EXPECT_EQ(text(call("set_app_json_data", *doc).answer), "OK null");
  std::ifstream in(root_ / "com.quorle" / "app.json");
  std::stringstream file;
  file << in.rdbuf();
  // Only the value under "data" is stored. The file has sorted keys, two-space indents and no
  // newline at the end.
  EXPECT_EQ(file.str(), "{\n  \"a\": {\n    \"c\": \"x\",\n    \"d\": 2.5\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(text(call("get_app_json_data", Json::object()).answer), R"(OK {"a":{"c":"x","d":2.5},"b":1})");

  // A document that is no object would break every reader of the file: refused, file kept.
  EXPECT_EQ(text(call("set_app_json_data", Json{{"data", nullptr}}).answer), "ERR app.json 数据必须是 JSON 对象");
  EXPECT_EQ(text(call("set_app_json_data", Json{{"data", Json::array()}}).answer), "ERR app.json 数据必须是 JSON 对象");
  EXPECT_EQ(text(call("get_app_json_data", Json::object()).answer), R"(OK {"a":{"c":"x","d":2.5},"b":1})");

  // An empty file is not treated like a missing one: it is a parse error. The temporary stream
  // closes at the end of this statement, so the file is already cut to nothing when the command
  // reads it.
  std::ofstream(root_ / "com.quorle" / "app.json", std::ios::trunc) << "";
  EXPECT_EQ(text(call("get_app_json_data", Json::object()).answer),
            "ERR 解析 app.json 文件失败: EOF while parsing a value at line 1 column 0。请确保文件是有效的 JSON 格式");
}

TEST_F(Dispatcher, CancelSetsOnlyItsOwnFlagAndWritesItsLine) {
  // These are shared pointers to the flags the commands set, so the tests see a change without
  // looking the state up again.
  auto transcription = app_.state.get<TranscriptionCancelFlag>()->flag;
  auto ai = app_.state.get<AiOperationCancelFlag>()->flag;

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(text(call("cancel_transcription", Json::object()).answer), "OK null");
  EXPECT_EQ(text(call("cancel_transcription", "raw", true).answer), "OK null");  // reads no payload
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The two commands write to different streams: this one to stderr, cancel_ai_operation to
  // stdout.
  EXPECT_EQ(err, "[cancel_transcription] 已设置取消标志\n[cancel_transcription] 已设置取消标志\n");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(*transcription);
  EXPECT_FALSE(*ai);

  // Cleared by hand, so that the last check can tell whether the other command set it.
  transcription->store(false);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(text(call("cancel_ai_operation", Json::object()).answer), "OK null");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[cancel_ai_operation] 已设置取消标志\n");
  EXPECT_TRUE(*ai);
  EXPECT_FALSE(*transcription);

  // Without the managed flags the call is refused and nothing is written.
  AppContext bare;
  ::testing::internal::CaptureStderr();
  auto r = call_in(bare, "cancel_transcription", Json::object());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text(r.answer),
            "ERR state not managed for field `TranscriptionCancelFlag` on command `cancel_transcription`. You must "
            "call `.manage()` before using this command");
}

// The shape every long operation keeps: clear the flag when starting, look at it between steps.
bool run_steps(const std::shared_ptr<std::atomic<bool>>& flag, std::latch* started, long steps) {
  // The flag is cleared before the latch counts down. The other way round, a cancel sent right
  // after the wait could be wiped out by this store and the loop would run on.
  flag->store(false);
  if (started) started->count_down();
  for (long i = 0; i < steps; ++i) {
    if (flag->load()) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(Dispatcher, CancelStopsRunningOperationsAndIsClearedByTheNextOne) {
  auto flag = app_.state.get<TranscriptionCancelFlag>()->flag;
  // Counts both operations, so the cancel is sent only after each has cleared the shared flag;
  // otherwise the slower one would erase the request.
  std::latch started(2);
  // 2^40 steps are far more than can finish during the test, so false can only come from the flag.
  // launch::async is needed because a deferred task would not start before get(), and the wait on
  // the latch would never end.
  std::future<bool> a = std::async(std::launch::async, [&] { return run_steps(flag, &started, 1L << 40); });
  std::future<bool> b = std::async(std::launch::async, [&] { return run_steps(flag, &started, 1L << 40); });
  started.wait();
  ::testing::internal::CaptureStderr();
  call("cancel_transcription", Json::object());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(a.get());  // one request stops both
  EXPECT_FALSE(b.get());

  // A request made while nothing runs is forgotten by the next operation.
  ::testing::internal::CaptureStderr();
  call("cancel_transcription", Json::object());
  ::testing::internal::GetCapturedStderr();
  // The request is still standing here, and the 100 steps finish only because run_steps clears it
  // first.
  EXPECT_TRUE(*flag);
  EXPECT_TRUE(run_steps(flag, nullptr, 100));
}

TEST_F(Dispatcher, AsyncCallsRunSideBySide) {
  // Two calls in flight at once each get their own answer.
  std::vector<std::future<Outcome>> calls;
  // The calls share app_, while promise, future and Outcome belong to each call. The empty payload
  // stops each one at its first required argument, so no translation starts.
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return call("translate_subtitle", Json::object()); }));
  for (auto& c : calls)
    EXPECT_EQ(text(c.get().answer),
              "ERR invalid args `srtContent` for command `translate_subtitle`: command translate_subtitle missing "
              "required key srtContent");
}

}  // namespace
}  // namespace quorle::app
