/*
 * Covers the batch records for transcription, translation and synthesis: their configs, file
 * inputs, file statuses, tasks and progress messages. JSON goes in through via_value or via_text
 * and is compared with the rewritten text or the error, while other tests build records in C++ and
 * look at what is written. Two output forms matter throughout: records::to_text keeps declaration
 * order, and the stored form sorts its keys and widens floats to double. Task tests mostly start
 * from one valid JSON task and change a single detail, so the expected result can be traced to
 * that change.
 */
#include "records/batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records/tests/read_back.h"

namespace {

using namespace quorle;
using json::Json;
using quorle::testing::stored;
using quorle::testing::via_text;
using quorle::testing::via_value;

using Read = std::string (*)(const std::string&);

// One row carries its own reader, so a single table can mix record types. The strings are
// std::string because many rows are put together from shared fragments.
struct ReadCase {
  Read read;
  std::string in;
  std::string out;
};

// Uses EXPECT and not ASSERT, so one failing row does not hide the rows after it.
void check(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

// The result of reading a minimal transcription config. It is shared by the rows that leave out
// the optional keys, give the project name as null or add an unknown key, which all have to read
// the same.
const std::string kTranscriptionConfigOut =
    R"({"model":"m","language":"zh","project_name":null,"max_subtitle_length":20,"enable_ai_correction":false,)"
    R"("enable_ai_proper_noun_correction":false,"enable_ai_hot_words_replace":true,"enable_ai_split":false,)"
    R"("export_directory":"/o"})";

// Besides defaults, the rows fix which error wins. A bad value is reported before missing keys:
// {"model":5} complains about the integer although the language is absent too. The length limit is
// an unsigned 32-bit integer, so 4294967295 is read, 4294967296 and -1 are invalid values, and
// 20.0 is an invalid type even though it is whole. A switch may be left out but not set to null.
// Key names must match exactly, so exportDirectory counts as unknown and export_directory is then
// missing.
TEST(BatchConfig, ReadFromValue) {
  // Naming the instantiation without calling it gives a plain function pointer, which is what lets
  // readers for different types share the Read type.
  auto tc = via_value<BatchTranscriptionConfig>;
  auto tl = via_value<BatchTranslationConfig>;
  auto sy = via_value<BatchSynthesisConfig>;
  // Members without the braces and without export_directory, so that each row can close the object
  // in its own way.
  const std::string min = R"("model":"m","language":"zh","max_subtitle_length":20)";
  check({
      // Only the hot-word switch is on when absent.
      {tc, "{" + min + R"(,"export_directory":"/o"})", kTranscriptionConfigOut},
      {tc, "{" + min + R"(,"export_directory":"/o","project_name":null,"extra":{"a":[1]}})", kTranscriptionConfigOut},
      {tc, "{" + min + R"(,"export_directory":"/o","enable_ai_split":null})",
       "error: invalid type: null, expected a boolean"},
      {tc, "{" + min + R"(,"exportDirectory":"/o"})", "error: missing field `export_directory`"},
      {tc, R"({"model":5})", "error: invalid type: integer `5`, expected a string"},
      {tc, R"({"model":"m","language":"zh","max_subtitle_length":4294967295,"export_directory":"/o"})",
       R"({"model":"m","language":"zh","project_name":null,"max_subtitle_length":4294967295,"enable_ai_correction":false,)"
       R"("enable_ai_proper_noun_correction":false,"enable_ai_hot_words_replace":true,"enable_ai_split":false,)"
       R"("export_directory":"/o"})"},
      {tc, R"({"max_subtitle_length":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {tc, R"({"max_subtitle_length":-1})", "error: invalid value: integer `-1`, expected u32"},
      {tc, R"({"max_subtitle_length":20.0})", "error: invalid type: floating point `20.0`, expected u32"},
      {tc, R"(["m","zh",null,20,true,true,false,true,"/o"])",
       R"({"model":"m","language":"zh","project_name":null,"max_subtitle_length":20,"enable_ai_correction":true,)"
       R"("enable_ai_proper_noun_correction":true,"enable_ai_hot_words_replace":false,"enable_ai_split":true,)"
       R"("export_directory":"/o"})"},
      // The four switches take their defaults, so the missing folder is the 8th value.
      {tc, R"(["m","zh",null,20,true])",
       "error: invalid length 8, expected struct BatchTranscriptionConfig with 9 elements"},
      {tc, R"(["m","zh",null,20,true,true,false,true])",
       "error: invalid length 8, expected struct BatchTranscriptionConfig with 9 elements"},
      {tc, R"(["m","zh"])", "error: invalid length 2, expected struct BatchTranscriptionConfig with 9 elements"},
      {tc, R"(["m","zh",null,20,true,true,false,true,"/o",1])",
       "error: invalid length 10, expected fewer elements in array"},
      {tc, R"("x")", "error: invalid type: string \"x\", expected struct BatchTranscriptionConfig"},

      {tl, R"({"translation_mode":"bilingual","export_directory":"/o"})",
       R"({"translation_mode":"bilingual","enable_ai_hot_words_replace":false,"project_name":null,"top_language":null,)"
       R"("bottom_language":null,"target_language":null,"export_directory":"/o"})"},
      // Any mode reads; the start command judges it.
      {tl, R"({"translation_mode":"Bilingual","export_directory":"/o","target_language":"en"})",
       R"({"translation_mode":"Bilingual","enable_ai_hot_words_replace":false,"project_name":null,"top_language":null,)"
       R"("bottom_language":null,"target_language":"en","export_directory":"/o"})"},
      {tl, R"(["translate",true,"p","zh","en",null,"/o"])",
       R"({"translation_mode":"translate","enable_ai_hot_words_replace":true,"project_name":"p","top_language":"zh",)"
       R"("bottom_language":"en","target_language":null,"export_directory":"/o"})"},
      {tl, R"(["translate"])", "error: invalid length 2, expected struct BatchTranslationConfig with 7 elements"},
      {tl, R"(["translate",true,"p"])",
       "error: invalid length 3, expected struct BatchTranslationConfig with 7 elements"},
      {tl, R"({"translation_mode":"translate","export_directory":"/o","enable_ai_hot_words_replace":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},

      {sy, R"(["/o"])", R"({"export_directory":"/o"})"},
      {sy, R"([])", "error: invalid length 0, expected struct BatchSynthesisConfig with 1 element"},
      {sy, R"(["/o","x"])", "error: invalid length 2, expected fewer elements in array"},
      {sy, "null", "error: invalid type: null, expected struct BatchSynthesisConfig"},
      {sy, "true", "error: invalid type: boolean `true`, expected struct BatchSynthesisConfig"},
  });
}

// File inputs need their id, path and name, and a numeric id is not turned into a string as it is
// in SegmentOutput. The synthesis input also requires is_bilingual, which has no default. Its six
// subtitle fields may be absent from an object, yet the array form must hold all twelve values:
// eleven fail even though the last would be null. A style can itself be an array, and an
// incomplete style fails the whole input. In a list, one bad element fails the list.
TEST(BatchFiles, InputsReadFromValue) {
  auto ti = via_value<BatchTranscriptionFileInput>;
  auto li = via_value<BatchTranslationFileInput>;
  auto si = via_value<BatchSynthesisFileInput>;
  auto list = via_value<std::vector<BatchTranscriptionFileInput>>;
  // The five required strings of a synthesis input, again without braces. They come first in the
  // written form as well, so the same fragment builds both inputs and expected outputs.
  const std::string s = R"("id":"1","path":"p","name":"n","video_path":"v","output_path":"o")";
  // Optional fields are written as null, not dropped, so an absent style and a null style give
  // this same text.
  const std::string s_out = "{" + s +
                            R"(,"is_bilingual":false,"srt_content":null,"main_srt_content":null,)"
                            R"("vice_srt_content":null,"style":null,"main_style":null,"vice_style":null})";
  check({
      {ti, R"({"id":7,"path":"p","name":"n"})", "error: invalid type: integer `7`, expected a string"},
      {ti, "{}", "error: missing field `id`"},
      {ti, R"({"id":"1","path":"p"})", "error: missing field `name`"},
      {ti, R"(["1","p","n"])", R"({"id":"1","path":"p","name":"n"})"},
      {li, R"("s")", "error: invalid type: string \"s\", expected struct BatchTranslationFileInput"},
      {li, R"(["1","p"])", "error: invalid length 2, expected struct BatchTranslationFileInput with 3 elements"},
      {list, "[]", "[]"},
      {list, R"([{"id":"1","path":"p","name":"n"},"s"])",
       "error: invalid type: string \"s\", expected struct BatchTranscriptionFileInput"},
      {list, R"({"id":"1"})", "error: invalid type: map, expected a sequence"},

      {si, "{" + s + R"(,"is_bilingual":false})", s_out},
      {si, "{" + s + R"(,"is_bilingual":false,"style":null})", s_out},
      {si, "{" + s + "}", "error: missing field `is_bilingual`"},
      {si, "{" + s + R"(,"is_bilingual":"true"})", "error: invalid type: string \"true\", expected a boolean"},
      {si, "{" + s + R"(,"is_bilingual":false,"style":"x"})",
       "error: invalid type: string \"x\", expected struct BatchSynthesisSubtitleStyle"},
      {si, "{" + s + R"(,"is_bilingual":true,"main_style":{"font":"A"}})", "error: missing field `font_size`"},
      {si, "{" + s + R"(,"is_bilingual":false,"style":["A",24,"white",2,"black",2,"black","top",10,50,null,720]})",
       "{" + s +
           R"(,"is_bilingual":false,"srt_content":null,"main_srt_content":null,"vice_srt_content":null,)"
           R"("style":{"font":"A","font_size":24,"font_color":"white","border_width":2,"border_color":"black",)"
           R"("shadow_offset":2,"shadow_color":"black","position":"top","margin_bottom":10,"margin_top":50,)"
           R"("play_res_x":null,"play_res_y":720},"main_style":null,"vice_style":null})"},
      {si, R"(["1","p","n","v","o",false,null,null,null,null,null,null])", s_out},
      {si, R"(["1","p","n","v","o",false,null,null,null,null,null])",
       "error: invalid length 11, expected struct BatchSynthesisFileInput with 12 elements"},
  });
}

// The status is a required string, so null is refused, while the error and the result paths may be
// absent and are written as null. Array length follows each type: a transcription status needs
// eight values and fails with seven, whereas a translation status has no output_path and takes
// seven, so an eighth is one too many.
TEST(BatchFiles, StatusesReadFromValue) {
  auto ts = via_value<BatchTranscriptionFileStatus>;
  auto ls = via_value<BatchTranslationFileStatus>;
  auto ss = via_value<BatchSynthesisFileStatus>;
  check({
      // An undeclared key is skipped and not written back.
      {ts, R"({"id":"1","path":"p","name":"n","status":"pending","error":null,"progress":5})",
       R"({"id":"1","path":"p","name":"n","status":"pending","error":null,"output_path":null,"srt_path":null,"json_path":null})"},
      {ts, R"({"id":"1","path":"p","name":"n","status":null})", "error: invalid type: null, expected a string"},
      {ts, R"(["1","p","n","failed","boom",null,"a.srt","a.json"])",
       R"({"id":"1","path":"p","name":"n","status":"failed","error":"boom","output_path":null,"srt_path":"a.srt","json_path":"a.json"})"},
      {ts, R"(["1","p","n","failed","boom",null,"a.srt"])",
       "error: invalid length 7, expected struct BatchTranscriptionFileStatus with 8 elements"},
      {ls, R"(["1","p","n","skipped",null,"a.srt",null])",
       R"({"id":"1","path":"p","name":"n","status":"skipped","error":null,"srt_path":"a.srt","json_path":null})"},
      {ls, R"(["1","p","n","skipped",null,"a.srt",null,null])",
       "error: invalid length 8, expected fewer elements in array"},
      // The burn-in status keeps its own order: video and output path before status.
      {ss, R"({"status":"pending","video_path":"v","name":"n","path":"p","id":"1"})",
       R"({"id":"1","path":"p","name":"n","video_path":"v","output_path":null,"status":"pending","error":null})"},
      {ss, R"({"id":"1","path":"p","name":"n","status":"pending"})", "error: missing field `video_path`"},
  });
}

// A new status copies the identity of its input and starts as "pending" with no error. For
// synthesis the output path also depends on the flag: true turns forward slashes into backslashes,
// false leaves the path alone. Passing the flag explicitly lets both results be checked on any
// platform.
TEST(BatchFiles, PendingStatusFromInput) {
  BatchSynthesisFileInput in{"1", "p", "n", "v", "D:/videos/out.mp4", false, {}, {}, {}, {}, {}, {}};
  // Local to the test, since a row needs the platform flag as well. The written part holds JSON
  // text, where a backslash is escaped: the path D:\videos\out.mp4 appears with doubled
  // backslashes.
  struct Case {
    const char* output_path;
    bool windows;
    const char* written;
  };
  const Case cases[] = {
      {"D:/videos/out.mp4", true, R"("output_path":"D:\\videos\\out.mp4")"},
      // Elsewhere the path stays a path, not a file name in the working folder.
      {"/home/u/out.mp4", false, R"("output_path":"/home/u/out.mp4")"},
      {"/home/u/out.mp4", true, R"("output_path":"\\home\\u\\out.mp4")"},
  };
  for (const auto& c : cases) {
    // The same input is reused and only its output path changes, so a difference between rows
    // comes from the path or the flag.
    in.output_path = c.output_path;
    auto st = pending_status(in, c.windows);
    EXPECT_EQ(st.status, "pending");
    EXPECT_EQ(st.video_path, "v");
    EXPECT_EQ(st.error, std::nullopt);
    // A fragment is searched for because the rest of the text is the same in all rows. The full
    // text is printed on failure.
    EXPECT_NE(records::to_text(st).find(c.written), std::string::npos) << records::to_text(st);
  }
  // The transcription input carries no output path, so the status starts with all three result
  // paths null.
  auto t = pending_status(BatchTranscriptionFileInput{"1", "p", "n"});
  EXPECT_EQ(
      records::to_text(t),
      R"({"id":"1","path":"p","name":"n","status":"pending","error":null,"output_path":null,"srt_path":null,"json_path":null})");
  // Only the id is set. An otherwise empty input still gives a pending status, so no check on the
  // name or path takes place here.
  BatchTranslationFileInput li;
  li.id = "2";
  EXPECT_EQ(pending_status(li).status, "pending");
}

// A stored transcription task with one file, as a parsed value to edit.
Json transcription_task() {
  // The literal is valid JSON, so the parse result is dereferenced without a check; a typo in it
  // would break that assumption. A fresh value is returned on each call, which keeps the edits of
  // one case out of the next. Both times and the file's error are left out on purpose, so that
  // their defaults are exercised as well.
  return *json::parse(R"({"id":"batch_1","status":"running","total_files":1,"completed_files":0,"failed_files":0,)"
                      R"("files":[{"id":"a","path":"p","name":"n","status":"pending"}],)"
                      R"("config":{"model":"m","language":"zh","max_subtitle_length":20,"export_directory":"/o"},)"
                      R"("current_file_index":0,"current_file_progress":0,"current_stage":"准备中"})");
}

// Builds the task, applies the edit, reads it as T and returns the written text or the prefixed
// error. The edit is a plain function pointer, so the lambdas passed in cannot capture.
template <class T>
std::string read_edited(void (*edit)(Json&)) {
  Json v = transcription_task();
  // A translation config requires translation_mode, so the transcription config would not read. It
  // is replaced before the edit runs, which leaves the edit free to change the new one.
  if constexpr (std::is_same_v<T, BatchTranslationTask>)
    v["config"] = {{"translation_mode", "translate"}, {"export_directory", "/o"}};
  edit(v);
  auto r = records::from_value<T>(v);
  return r ? records::to_text(*r) : "error: " + r.error();
}

// Every row breaks the valid task in one place or, for the erased id and status, in two; then the
// id is named, being the first field declared. Errors inside a file or the config come out with
// the same wording as at the top level, with no path to the place: erasing the status of files[0]
// says just that `status` is missing.
TEST(BatchTask, ReadFromValueErrors) {
  // Holds the message without its "error: " prefix, which the loop below adds.
  struct Case {
    void (*edit)(Json&);
    const char* error;
  };
  // The unary plus turns each lambda into a function pointer, the type that the edit field and
  // read_edited take.
  const Case cases[] = {
      {+[](Json& t) { t.erase("current_stage"); }, "missing field `current_stage`"},
      {+[](Json& t) { t.erase("id"), t.erase("status"); }, "missing field `id`"},
      {+[](Json& t) { t["started_at"] = 5; }, "invalid type: integer `5`, expected a string"},
      {+[](Json& t) { t["total_files"] = -1; }, "invalid value: integer `-1`, expected u32"},
      {+[](Json& t) { t["total_files"] = 4294967296; }, "invalid value: integer `4294967296`, expected u32"},
      {+[](Json& t) { t["completed_files"] = 3.0; }, "invalid type: floating point `3.0`, expected u32"},
      {+[](Json& t) { t["current_file_progress"] = "50"; }, "invalid type: string \"50\", expected f32"},
      {+[](Json& t) { t["current_file_progress"] = nullptr; }, "invalid type: null, expected f32"},
      {+[](Json& t) { t["files"] = Json::object(); }, "invalid type: map, expected a sequence"},
      {+[](Json& t) { t["files"][0].erase("status"); }, "missing field `status`"},
      {+[](Json& t) { t["config"] = "c"; }, "invalid type: string \"c\", expected struct BatchTranscriptionConfig"},
      {+[](Json& t) { t["config"]["enable_ai_correction"] = nullptr; }, "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_edited<BatchTranscriptionTask>(c.edit), std::string("error: ") + c.error);

  // A bare string has no fields to edit, so this case goes through via_value directly.
  EXPECT_EQ(via_value<BatchSynthesisTask>(R"("t")"),
            "error: invalid type: string \"t\", expected struct BatchSynthesisTask");
  // Read straight from text a repeated key is refused; a parsed value kept the last one.
  const std::string twice = R"({"status":"running","status":"paused"})";
  // The duplicate is noticed at the end of the second key, column 28, before its value is read and
  // before the missing id can be reported.
  EXPECT_EQ(via_text<BatchTranscriptionTask>(twice), "error: duplicate field `status` at line 1 column 28");
  EXPECT_EQ(via_value<BatchTranscriptionTask>(twice), "error: missing field `id`");
}

// Checks accepted variations of a task: absent or null times, limits of the counters, default
// token counts and the array form.
TEST(BatchTask, ReadFromValueShapes) {
  auto unchanged = +[](Json&) {};
  auto no_times = read_edited<BatchTranscriptionTask>(unchanged);
  EXPECT_NE(no_times.find(R"("started_at":null,"completed_at":null)"), std::string::npos) << no_times;
  // An explicit null for started_at must read exactly like leaving it out, so the two complete
  // texts are compared.
  EXPECT_EQ(read_edited<BatchTranscriptionTask>(+[](Json& t) { t["started_at"] = nullptr; }), no_times);

  // 4294967295 is the largest value an unsigned 32-bit counter holds. The error test above covers
  // the next one up.
  auto big = read_edited<BatchTranscriptionTask>(+[](Json& t) { t["total_files"] = 4294967295; });
  EXPECT_NE(big.find(R"("total_files":4294967295,)"), std::string::npos) << big;
  // Progress is a float but accepts a JSON integer, so 50 is read and comes back as 50.0.
  auto fifty = read_edited<BatchTranscriptionTask>(+[](Json& t) { t["current_file_progress"] = 50; });
  EXPECT_NE(fifty.find(R"("current_file_progress":50.0,)"), std::string::npos) << fifty;

  // Token counts default to 0 and are written back; they come last.
  auto tokens = read_edited<BatchTranslationTask>(unchanged);
  EXPECT_TRUE(tokens.ends_with(R"("current_stage":"准备中","input_tokens":0,"output_tokens":0})")) << tokens;
  // The written text is parsed and read once more, then put in stored form. Keys are sorted there,
  // so the counts no longer stand at the end and are searched for instead, each followed by a
  // comma.
  auto stored_tokens = stored(*records::from_value<BatchTranslationTask>(*json::parse(tokens)));
  EXPECT_NE(stored_tokens.find(R"("input_tokens":0,)"), std::string::npos);
  EXPECT_NE(stored_tokens.find(R"("output_tokens":0,)"), std::string::npos);

  // Array form: twelve shared values, then the translation task's optional counts.
  const std::string cfg_tc = R"({"model":"m","language":"zh","max_subtitle_length":20,"export_directory":"/o"})";
  const std::string cfg_tl = R"({"translation_mode":"translate","export_directory":"/o"})";
  // Builds the twelve shared values in declaration order, from the id to the stage "s". The tail
  // goes before the closing bracket and has to bring its own comma: ",7" makes thirteen values,
  // the last one being input_tokens.
  auto arr = [](const std::string& cfg, const std::string& tail) {
    return R"(["b","running",0,0,0,[],)" + cfg + R"(,null,null,0,0,"s")" + tail + "]";
  };
  // Successful reads are checked by the tail of their written text.
  for (const auto& c : std::vector<ReadCase>{
           {via_value<BatchTranslationTask>, arr(cfg_tl, ""), R"("input_tokens":0,"output_tokens":0})"},
           {via_value<BatchTranslationTask>, arr(cfg_tl, ",7"), R"("input_tokens":7,"output_tokens":0})"},
           {via_value<BatchTranslationTask>, arr(cfg_tl, ",7,8"), R"("input_tokens":7,"output_tokens":8})"},
           {via_value<BatchSynthesisTask>, arr(R"(["/o"])", ""), R"("current_stage":"s"})"},
       }) {
    // Comparing the end is enough to show where the trailing values landed: with ",7" the input
    // count is 7 and the output count falls back to 0.
    auto out = c.read(c.in);
    EXPECT_TRUE(out.ends_with(c.out)) << c.in << " -> " << out;
  }
  // Surplus values are counted in full, so twelve plus three gives length 15 for a translation
  // task. The other two tasks have no optional tail, and a single extra value already fails at 13.
  // The short arrays stop before the stage, which has no default, so both report length 11, though
  // the translation message names 14 elements because it counts the two token fields.
  check({
      {via_value<BatchTranslationTask>, arr(cfg_tl, ",7,8,9"),
       "error: invalid length 15, expected fewer elements in array"},
      {via_value<BatchTranscriptionTask>, arr(cfg_tc, ",7"),
       "error: invalid length 13, expected fewer elements in array"},
      {via_value<BatchSynthesisTask>, arr(R"(["/o"])", ",7"),
       "error: invalid length 13, expected fewer elements in array"},
      {via_value<BatchTranscriptionTask>, R"(["b","running",0,0,0,[],)" + cfg_tc + R"(,null,null,0,0])",
       "error: invalid length 11, expected struct BatchTranscriptionTask with 12 elements"},
      {via_value<BatchTranslationTask>, R"(["b","running",0,0,0,[],)" + cfg_tl + R"(,null,null,0,0])",
       "error: invalid length 11, expected struct BatchTranslationTask with 14 elements"},
  });
}

// Fixes the complete text form of a task. Keys follow the declaration, nested records included,
// and unset members still appear: counters as 0, progress as 0.0 and the completion time as null.
TEST(BatchTask, TextFormInDeclarationOrder) {
  BatchSynthesisTask t;
  t.id = "batch_synthesis_1";
  t.status = "running";
  t.total_files = 1;
  // The false flag keeps the slash in o/x.mp4, so the expected text does not depend on the
  // platform running the test.
  t.files = {
      pending_status(BatchSynthesisFileInput{"a", "p", "n", "v", "o/x.mp4", false, {}, {}, {}, {}, {}, {}}, false)};
  t.config.export_directory = "/o";
  t.started_at = "2025-03-01T08:15:30.123+00:00";
  t.current_stage = "preparing";
  EXPECT_EQ(
      records::to_text(t),
      R"({"id":"batch_synthesis_1","status":"running","total_files":1,"completed_files":0,"failed_files":0,)"
      R"("files":[{"id":"a","path":"p","name":"n","video_path":"v","output_path":"o/x.mp4","status":"pending","error":null}],)"
      R"("config":{"export_directory":"/o"},"started_at":"2025-03-01T08:15:30.123+00:00","completed_at":null,)"
      R"("current_file_index":0,"current_file_progress":0.0,"current_stage":"preparing"})");
}

// The two forms print the same float differently. Text form uses the shortest digits that identify
// the float, so 100/3 gives 33.333332. Stored form widens it to double first, which exposes the
// float's real value, 33.33333206176758. A value such as 50.5, exact in binary, looks the same in
// both. NaN and infinity have no JSON number and are written as null.
TEST(BatchTask, ProgressInTextAndStoredForms) {
  struct Case {
    float progress;
    const char* text;
    const char* stored;
  };
  const Case cases[] = {
      {100.0f / 3.0f, "33.333332", "33.33333206176758"},
      {50.5f, "50.5", "50.5"},
      {0.1f, "0.1", "0.10000000149011612"},
      {100.0f, "100.0", "100.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
      {std::numeric_limits<float>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    BatchTranscriptionTask t;
    t.current_file_progress = c.progress;
    const std::string key = R"("current_file_progress":)";
    // The comma closes the number, so a longer one cannot match by its beginning: without it, 0.1
    // would also be found in 0.10000000149011612. It is there in both forms because current_stage
    // follows the progress in declaration order as well as in sorted order.
    EXPECT_NE(records::to_text(t).find(key + c.text + ","), std::string::npos) << c.text;
    EXPECT_NE(stored(t).find(key + c.stored + ","), std::string::npos) << stored(t);
  }
}

// A task must survive being written and read again without losing anything. The values are chosen
// to strain that: a float that is not exact in decimal, the largest 32-bit token count, non-ASCII
// text, quotes and a newline in an error, and optional fields both set and empty.
TEST(BatchTask, StoredFormReadsBackEqualWithSortedKeys) {
  BatchTranslationTask t;
  t.id = "batch_translation_1740816930123";
  t.status = "paused";
  t.total_files = 2;
  t.completed_files = 1;
  // Files are listed positionally as id, path, name, status, error, srt_path, json_path. One has
  // both paths and no error, the other an error and no paths, so each optional field is tried set
  // and empty.
  t.files = {{"a", "/m/a.mp4", "a.mp4", "completed", std::nullopt, "/o/a.srt", "/o/a.json"},
             {"b", "/m/b.mp4", "b.mp4", "failed", "翻译失败: \"x\"\n", std::nullopt, std::nullopt}};
  t.failed_files = 1;
  t.config = {"bilingual", true, "proj", "zh", "en", std::nullopt, "/o"};
  t.started_at = "2025-03-01T08:15:30+00:00";
  t.current_file_index = 1;
  t.current_file_progress = 100.0f / 3.0f;
  t.current_stage = "准备中";
  t.input_tokens = 4294967295u;
  t.output_tokens = 12;

  // Indented output is used for the round trip, which also shows that the added whitespace does
  // not disturb reading.
  const std::string text = json::dump(records::to_value(t), json::Style::Indented);
  auto back = records::from_value<BatchTranslationTask>(*json::parse(text));
  // ASSERT stops the test here on failure, because the next check dereferences the result.
  ASSERT_TRUE(back.ok()) << back.error();
  // Compares the whole record, progress included: the float was widened to double for writing, and
  // narrowing it again gives back the same float.
  EXPECT_EQ(*back, t);

  // Sorting applies inside the config and the files too, so a file starts with its error and not
  // its id. Chinese text is written as it is, while the quotes and the newline are escaped.
  EXPECT_EQ(
      stored(t),
      R"({"completed_at":null,"completed_files":1,)"
      R"("config":{"bottom_language":"en","enable_ai_hot_words_replace":true,"export_directory":"/o",)"
      R"("project_name":"proj","target_language":null,"top_language":"zh","translation_mode":"bilingual"},)"
      R"("current_file_index":1,"current_file_progress":33.33333206176758,"current_stage":"准备中","failed_files":1,)"
      R"("files":[{"error":null,"id":"a","json_path":"/o/a.json","name":"a.mp4","path":"/m/a.mp4","srt_path":"/o/a.srt","status":"completed"},)"
      R"({"error":"翻译失败: \"x\"\n","id":"b","json_path":null,"name":"b.mp4","path":"/m/b.mp4","srt_path":null,"status":"failed"}],)"
      R"("id":"batch_translation_1740816930123","input_tokens":4294967295,"output_tokens":12,)"
      R"("started_at":"2025-03-01T08:15:30+00:00","status":"paused","total_files":2})");
}

// Progress messages keep declaration order and write empty optionals as null, so a reader finds
// the same keys in every message of a type. The number 100 is held as a float and written as
// 100.0.
TEST(BatchProgress, WrittenCompact) {
  BatchFileProgress done{"batch_1", 2, 2, std::nullopt, "b.mp4", 100, "全部完成", std::nullopt};
  EXPECT_EQ(records::to_text(done),
            R"({"task_id":"batch_1","current_file_index":2,"total_files":2,"current_file_id":null,)"
            R"("current_file_name":"b.mp4","file_progress":100.0,"stage":"全部完成","error":null})");

  // Only four fields are set; the rest show the defaults, 0 for the counters and an empty string
  // for the name and stage. The token counts come after the shared fields, as they do in the
  // translation task.
  BatchTranslationFileProgress tl;
  tl.task_id = "batch_translation_1";
  tl.current_file_id = "a";
  tl.file_progress = 100.0f / 3.0f;
  tl.error = "skipped";
  EXPECT_EQ(
      records::to_text(tl),
      R"({"task_id":"batch_translation_1","current_file_index":0,"total_files":0,"current_file_id":"a",)"
      R"("current_file_name":"","file_progress":33.333332,"stage":"","error":"skipped","input_tokens":0,"output_tokens":0})");
}

}  // namespace
