/*
 * Checks the replies read from a service and the bodies written for it. Each table row names a
 * reader, an input and the expected text, and one shared loop runs the rows, so replies of
 * different types can sit in the same table. Inputs go straight from text, which means the
 * expected errors include exact columns and change when an input is edited. The last test builds
 * records in code and checks only the writing side.
 */
#include "records/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/tests/read_back.h"

namespace {

using namespace quorle;
using quorle::testing::via_text;

using Read = std::string (*)(const std::string&);
// A row carries its reader as a plain function pointer. That works because via_text has the same
// signature for every record type; the type shows only in the text it returns.
struct Case {
  Read read;
  std::string in;
  std::string out;
};

// Uses EXPECT, so one failing row does not hide the others, and prints the input to tell the rows
// apart.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

TEST(ServiceReply, TaskRecords) {
  auto start = via_text<TaskStartResponse>;
  // Differs from the plain start reply by its trace field, yet errors name both TaskStartResponse;
  // only the element count, 3 against 2, tells them apart there.
  auto online = via_text<OnlineTaskStartResponse>;
  auto end = via_text<TaskEndResponse>;
  auto log = via_text<RunLogResponse>;
  // A missing field is reported at the closing brace of the object that lacks it: an empty result
  // ends at column 27, while a missing success is found at the end of the outer object. A missing
  // result reads as null in an object, but the array form [true] is too short. Ids are i32, so -5
  // is accepted, 2147483648 is one too large and 12.0 is refused as a floating point number. After
  // the record only white space may follow.
  check({
      {start, R"({"success":true})", R"({"success":true,"result":null})"},
      {online, R"({"success":true})", R"({"success":true,"result":null,"trace":null})"},
      {online, R"({"success":true,"result":null,"trace":null})", R"({"success":true,"result":null,"trace":null})"},
      {start, R"({"success":true,"result":{}})", "error: missing field `id` at line 1 column 27"},
      {start, R"({"result":{"id":7}})", "error: missing field `success` at line 1 column 19"},
      {start, R"({"success":"true"})", "error: invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {start, R"({"success":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {start, R"({"success":null})", "error: invalid type: null, expected a boolean at line 1 column 15"},
      {start, R"({"success":true,"result":{"id":2147483648}})",
       "error: invalid value: integer `2147483648`, expected i32 at line 1 column 41"},
      {start, R"({"success":true,"result":{"id":12.0}})",
       "error: invalid type: floating point `12.0`, expected i32 at line 1 column 35"},
      {start, R"({"success":true,"result":{"id":-5}})", R"({"success":true,"result":{"id":-5}})"},
      {start, R"({"x":{"y":[1,{"z":[]}]},"success":false,"data":[null]})", R"({"success":false,"result":null})"},
      {start, R"({"success":true,"success":false})", "error: duplicate field `success` at line 1 column 25"},
      // The accounting form does not declare the trace, so a broken one is skipped.
      {online, R"({"success":true,"trace":{"traceId":"t"}})", "error: missing field `spanId` at line 1 column 39"},
      {start, R"({"success":true,"trace":{"traceId":"t"}})", R"({"success":true,"result":null})"},
      {online, R"({"success":true,"trace":{"traceId":"t","spanId":"s"}})",
       R"({"success":true,"result":null,"trace":{"traceId":"t","spanId":"s"}})"},
      {start, R"([true,{"id":3}])", R"({"success":true,"result":{"id":3}})"},
      {start, R"([true])",
       "error: invalid length 1, expected struct TaskStartResponse with 2 elements at line 1 column 6"},
      {online, R"([true,null])",
       "error: invalid length 2, expected struct TaskStartResponse with 3 elements at line 1 column 11"},
      {start, R"([true,null,null])", "error: trailing characters at line 1 column 12"},
      {start, R"([true,[]])",
       "error: invalid length 0, expected struct TaskStartResult with 1 element at line 1 column 8"},
      {end, R"({"success":true,"message":"ok","result":{"a":1}})", R"({"success":true})"},
      {end, R"([])", "error: invalid length 0, expected struct TaskEndResponse with 1 element at line 1 column 2"},
      {log, R"({"success":false,"message":null})", R"({"success":false,"message":null})"},
      {log, "{\"success\":true,\"message\":\"m\"}\n", R"({"success":true,"message":"m"})"},
      {log, R"({"success":true} x)", "error: trailing characters at line 1 column 18"},
  });
}

TEST(ServiceReply, UploadAndTranscription) {
  auto upload = via_text<UploadUrlResponse>;
  auto qiniu = via_text<QiniuUploadResponse>;
  auto api = via_text<TranscriptApiResponse>;
  auto result = via_text<TranscriptResult>;
  // The required keys except call_nums, without braces so that cases can add to them. The length
  // matters: with the opening brace this fills 95 columns and the call_nums key with its comma and
  // colon takes 13 more, so a value starts at column 109. The quoted "3.0" then ends at 113, the
  // column its error reports. Editing this text shifts those numbers.
  const std::string req =
      R"("text":"t","duration":12,"segments":[{"a":[1,"x"]},"s",3],"task_id":"k","type":"asr","srt":"1")";
  // Stops before call_nums, because type and srt are written after it whatever their place in the
  // input. Segments are kept as any JSON, mixed kinds included, and the duration 12 gains its
  // fraction.
  const std::string req_out = R"("text":"t","duration":12.0,"segments":[{"a":[1,"x"]},"s",3],"task_id":"k")";
  auto with_calls = [&](const std::string& calls) { return "{" + req + R"(,"call_nums":)" + calls + "}"; };
  // The five fields after srt are missing from the input and take their defaults. call_nums is
  // written as a number even when it was read as a string.
  const std::string defaults_out = "{" + req_out +
                                   R"(,"call_nums":3,"type":"asr","srt":"1","remain_call_nums":0,"changePoints":0,)"
                                   R"("money":0.0,"token":"","execution_time":0.0})";
  // The form of call_nums decides the message. The string "2147483648" is taken as a string and
  // then fails as too large, while the bare number fits no variant at all. A default covers a
  // missing key but not a null, so a null money is an error. In the array form seven of the twelve
  // elements are enough, since the last five have defaults; six are not.
  check({
      {upload, R"({"success":true,"result":{"token":"q","key":"k","url":"https://u"}})",
       R"({"success":true,"result":{"token":"q","key":"k","url":"https://u"},"trace":null})"},
      {upload, R"({"success":true,"result":{"token":"q","key":"k"}})",
       "error: missing field `url` at line 1 column 48"},
      {upload, R"([true,null])",
       "error: invalid length 2, expected struct UploadUrlResponse with 3 elements at line 1 column 11"},
      {qiniu, R"({"hash":"h","fsize":10,"mimeType":"audio/mpeg","key":"k"})", R"({"hash":"h","key":"k"})"},
      {qiniu, R"({"hash":"h"})", "error: missing field `key` at line 1 column 12"},
      {api, R"({"success":false,"error":"no balance"})",
       R"({"success":false,"result":null,"trace":null,"message":null,"error":"no balance"})"},

      // call_nums takes a number or a decimal string.
      {result, with_calls("3"), defaults_out},
      {result, with_calls(R"("3")"), defaults_out},
      {result, with_calls(R"("+3")"), defaults_out},
      {result, with_calls(R"("3.0")"), "error: invalid digit found in string at line 1 column 113"},
      {result, with_calls(R"(" 3")"), "error: invalid digit found in string at line 1 column 112"},
      {result, with_calls(R"("")"), "error: cannot parse integer from empty string at line 1 column 110"},
      {result, with_calls(R"("2147483648")"), "error: number too large to fit in target type at line 1 column 120"},
      {result, with_calls("3.0"),
       "error: data did not match any variant of untagged enum StringOrNumber at line 1 column 111"},
      {result, with_calls("2147483648"),
       "error: data did not match any variant of untagged enum StringOrNumber at line 1 column 118"},
      {result, with_calls("null"),
       "error: data did not match any variant of untagged enum StringOrNumber at line 1 column 112"},

      {result, "{" + req + R"(,"call_nums":3,"money":null})",
       "error: invalid type: null, expected f64 at line 1 column 122"},
      {result,
       "{" + req +
           R"(,"call_nums":3,"remain_call_nums":7,"changePoints":2,"money":1.5,"token":"x","execution_time":9})",
       "{" + req_out +
           R"(,"call_nums":3,"type":"asr","srt":"1","remain_call_nums":7,"changePoints":2,"money":1.5,"token":"x","execution_time":9.0})"},
      {result, R"({"text":"t","duration":1,"segments":[],"task_id":"k","call_nums":1,"type":"a"})",
       "error: missing field `srt` at line 1 column 78"},
      {result, R"({"duration":1,"segments":[],"task_id":"k","call_nums":1,"type":"a"})",
       "error: missing field `text` at line 1 column 67"},
      {result, R"({"text":"t","duration":1,"segments":null})",
       "error: invalid type: null, expected a sequence at line 1 column 40"},
      {result, R"({"text":"t","duration":1,"segments":[],"task_id":42})",
       "error: invalid type: integer `42`, expected a string at line 1 column 51"},
      {result, R"(["t",12,[],"k","3","asr","1"])",
       R"({"text":"t","duration":12.0,"segments":[],"task_id":"k","call_nums":3,"type":"asr","srt":"1",)"
       R"("remain_call_nums":0,"changePoints":0,"money":0.0,"token":"","execution_time":0.0})"},
      {result, R"(["t",12,[],"k","3","asr"])",
       "error: invalid length 6, expected struct TranscriptResult with 12 elements at line 1 column 25"},
  });
}

TEST(ServiceReply, ModelPrices) {
  auto models = via_text<SupportedModelsResponse>;
  // Output puts llm before asr whatever the input order, and an undeclared key such as currency is
  // dropped. A price entry may also be an array, so ["m",1,2] reads as name, input price, output
  // price. Prices must be numbers: unlike call_nums, the string "3" is not converted.
  check({
      {models, R"({"asr":[],"llm":[]})", R"({"llm":[],"asr":[]})"},
      {models, R"({"llm":[]})", "error: missing field `asr` at line 1 column 10"},
      {models,
       R"({"asr":[{"outputPrice":0,"inputPrice":3,"model_name":"a","currency":"CNY"}],)"
       R"("llm":[{"model_name":"m","inputPrice":0.5,"outputPrice":1e-3},["m",1,2]]})",
       R"({"llm":[{"model_name":"m","inputPrice":0.5,"outputPrice":0.001},{"model_name":"m","inputPrice":1.0,"outputPrice":2.0}],)"
       R"("asr":[{"model_name":"a","inputPrice":3.0,"outputPrice":0.0}]})"},
      {models, R"({"llm":[{"model_name":"m","inputPrice":"3","outputPrice":1}],"asr":[]})",
       "error: invalid type: string \"3\", expected f64 at line 1 column 42"},
      {models, R"({"llm":[{"model_name":null,"inputPrice":3,"outputPrice":1}],"asr":[]})",
       "error: invalid type: null, expected a string at line 1 column 26"},
      {models, R"({"llm":[{"model_name":"m","inputPrice":3}],"asr":[]})",
       "error: missing field `outputPrice` at line 1 column 41"},
  });
}

TEST(ServiceBodies, Written) {
  RunLogRequest log{"ai_split", "2025-03-01 08:00:00", "2025-03-01 08:00:05", 5000, std::nullopt, "success"};
  // An unset remark leaves its key out altogether instead of writing null.
  EXPECT_EQ(records::to_text(log),
            R"({"task_type":"ai_split","start_time":"2025-03-01 08:00:00","end_time":"2025-03-01 08:00:05",)"
            R"("duration_ms":5000,"status":"success"})");
  // An empty string still counts as set, so the key is written with an empty value.
  log.remark = "";
  EXPECT_EQ(records::to_text(log),
            R"({"task_type":"ai_split","start_time":"2025-03-01 08:00:00","end_time":"2025-03-01 08:00:05",)"
            R"("duration_ms":5000,"remark":"","status":"success"})");

  // The values follow the declared order, with the total before its parts: 30 tokens, of which 20
  // prompt and 10 completion.
  EXPECT_EQ(records::to_text(LlmReply{"好", 30, 20, 10}),
            R"({"content":"好","tokens":30,"prompt_tokens":20,"completion_tokens":10})");
  // Fixes the defaults of an untouched record; changing an initialiser changes what is written
  // here.
  EXPECT_EQ(records::to_text(TranscriptionConcurrencyInfo{}),
            R"({"autoSetConcurrency":true,"concurrency":8,"minConcurrency":8,"maxConcurrency":8})");
}

}  // namespace
