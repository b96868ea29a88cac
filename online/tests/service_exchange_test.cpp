/*
 * Checks each single exchange behind the transcription flows: compressing the audio, starting a
 * task, asking for an upload address, uploading, and requesting the transcription. Two pure
 * helpers and the conversion of the returned segments follow. Most tests script a reply on the
 * fake service, make the call, and compare the outcome with a table before looking at the request
 * that was sent. The error texts are pinned word for word where they come from the service, and by
 * their opening where a library supplies the rest.
 */
#include "online/service_exchange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "records/record.h"
#include "testing/fixtures.h"
#include "testing/media_fixtures.h"
#include "testing/online_service.h"

namespace quorle::online {
namespace {

namespace fs = std::filesystem;
using testing::FakeOnlineService;
using testing::OnlineReply;
using json::Json;

// Folds success and failure into one string, so a table needs a single expected column and a wrong
// outcome shows its error text.
std::string text_of(const Result<std::string>& r) { return r ? "OK " + *r : "ERR " + r.error(); }

// The service on 127.0.0.1, the temp folder a scratch folder of the test's own.
class Exchange : public ::testing::Test {
 protected:
  // service_ and tmp_ are declared before the two environment members, so their url and path are
  // ready when these initializers read them.
  Exchange() : api_("API_URL", service_.url()), tmp_env_("TMPDIR", tmp_.path().string()) {}

  // Every compressed file this test made, wherever it still is.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
      if (e.path().filename().string().rfind(kCompressPrefix, 0) == 0) out.push_back(e.path());
    return out;
  }

  // A small WAV that stands in for the compressed audio.
  fs::path wav() {
    // Named like a compressed file, since the name shows up again in the upload key,
    // audio/quorle_audio_compress_test.wav.
    fs::path p = tmp_ / "quorle_audio_compress_test.wav";
    testing::make_test_tone(p, 0.2, 16000);
    return p;
  }

  FakeOnlineService service_;
  testing::TempDir tmp_;
  testing::ScopedEnv api_;
  testing::ScopedEnv tmp_env_;
};

TEST_F(Exchange, CompressesIntoAPrivateFileThatGoesWithItsGuard) {
  fs::path input = tmp_ / "in.wav";
  testing::make_test_tone(input, 0.5, 44100);
  // Both flows have their own compression function with the same signature, and both must keep the
  // same promises.
  for (auto compress : {compress_audio_for_upload, compress_audio_cli}) {
    fs::path kept;
    {
      auto out = compress(input.string());
      ASSERT_TRUE(out.ok()) << out.error();
      // Copied out of the guard because the path is needed after the inner block, where the
      // guard's end must have removed the file.
      kept = out->path();
      EXPECT_EQ(kept.string().rfind(tmp_.path().string(), 0), 0u) << kept;  // under TMPDIR
      const std::string name = kept.filename().string();
      // The name is the prefix, 36 more characters and the four of ".wav".
      EXPECT_EQ(name.size(), std::string(kCompressPrefix).size() + 36 + 4) << name;
      EXPECT_EQ(name.substr(name.size() - 4), ".wav");
      struct stat st {};
      ASSERT_EQ(::stat(kept.c_str(), &st), 0);
      // The mask drops the file type bits that st_mode also holds. What remains must be read and
      // write for the owner alone, and the folder around it must be closed to others as well.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(fs::status(kept.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
      auto facts = testing::probe_media(kept);
      EXPECT_NEAR(facts.duration, 0.5, 0.05);
      EXPECT_EQ(facts.audio_codec, "pcm_s16le");
    }
    EXPECT_FALSE(fs::exists(kept));
  }
}

// A missing input is reported under its own message, while a file that is no audio gets as far as
// ffmpeg and fails there. Neither way may leave a partly written output behind.
TEST_F(Exchange, CompressionFailuresLeaveNoFile) {
  fs::path text = tmp_ / "notes.txt";
  testing::write_file(text, "not audio");
  for (auto compress : {compress_audio_for_upload, compress_audio_cli}) {
    auto missing = compress((tmp_ / "missing.mp4").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Input audio file not found: " + (tmp_ / "missing.mp4").string());
    auto bad = compress(text.string());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("FFmpeg audio compression failed: ", 0), 0u) << bad.error();
    EXPECT_NE(bad.error().find("notes.txt"), std::string::npos);  // ffmpeg's own words
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Exchange, TaskStart) {
  struct Case {
    OnlineReply reply;
    const char* want;
  };
  // The error field wins over message, and an error that is present but null still hides the
  // message, giving the general fallback text. Numeric ids come back as text, negative ones
  // included. A failed status yields the message from a JSON body, or else the body as it stands.
  const Case cases[] = {
      {{200, R"({"success":true,"result":{"id":41},"trace":{"traceId":"a","spanId":"b"}})"}, "OK 41"},
      {{200, R"({"success":true,"result":{"id":-5}})"}, "OK -5"},
      {{200, R"({"success":true})"}, "ERR Missing task start result"},
      {{200, R"({"success":false,"error":"e","message":"m"})"}, "ERR e"},
      {{200, R"({"success":false,"error":null,"message":"m"})"}, "ERR 调用失败，请稍后重试"},
      {{200, R"({"success":false,"message":"m"})"}, "ERR m"},
      {{200, R"({"result":{"id":1}})"}, "ERR Failed to parse task start response: missing field `success` at line 1 column 19"},
      {{500, R"({"message":"x"})"}, "ERR x"},
      {{500, "abc"}, "ERR abc"},
  };
  for (const auto& c : cases) {
    service_.script("/api/task/start_v2", {c.reply});
    EXPECT_EQ(text_of(start_transcribe_task("tok", "m1")), c.want) << c.reply.body;
  }
  auto sent = service_.requests_to("/api/task/start_v2").back();
  EXPECT_EQ(sent.authorization, "Bearer tok");
  EXPECT_EQ(sent.body, R"({"model_name":"m1","new_task":true,"type":"new_transcribe"})");

  // Replaces the address until the end of this test. Nothing is expected to listen on port 1, so
  // the connection itself fails, and only the opening of the error is compared because the rest
  // comes from the HTTP layer.
  testing::ScopedEnv nowhere("API_URL", std::string("http://127.0.0.1:1"));
  auto r = start_transcribe_task("tok", "m1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to send request to start task: ", 0), 0u) << r.error();
}

TEST_F(Exchange, UploadTarget) {
  struct Case {
    OnlineReply reply;
    const char* want;
  };
  // Unlike the task start, a failed status is reported as the status followed by the raw body.
  const Case cases[] = {
      {{200, R"({"success":true,"result":{"token":"t","key":"k","url":"http://u"}})"}, "OK k"},
      {{404, "nf"}, "ERR API returned error: 404 Not Found - nf"},
      {{200, R"({"success":false,"error":"e","message":"m"})"}, "ERR e"},
      {{200, R"({"success":false})"}, "ERR 获取上传链接失败，请稍后重试"},
      {{200, "7"}, "ERR Failed to parse upload URL response: invalid type: integer `7`, expected struct UploadUrlResponse at line 1 column 1"},
  };
  for (const auto& c : cases) {
    service_.script("/api/upload_url/v1", {c.reply});
    auto r = request_upload_target("tok", "/x/quorle_audio_compress_1.wav");
    EXPECT_EQ(r ? "OK " + r->result->key : "ERR " + r.error(), c.want) << c.reply.body;
  }
  auto sent = service_.requests_to("/api/upload_url/v1").back();
  EXPECT_EQ(sent.authorization, "Bearer tok");
  // Only the file name is sent as the key; the folder /x/ is dropped.
  EXPECT_EQ(sent.body, R"({"key":"quorle_audio_compress_1.wav"})");
}

TEST_F(Exchange, UploadSendsTheFourFieldsWithoutCredentials) {
  fs::path file = wav();
  // The key and token must come from a real request here, because the fake storage refuses a pair
  // it did not hand out.
  auto target = request_upload_target("tok", file);
  ASSERT_TRUE(target.ok()) << target.error();
  EXPECT_EQ(text_of(upload_to_object_storage(*target, file)), "OK audio/quorle_audio_compress_test.wav");
  EXPECT_EQ(service_.storage_complaint(), "");
  auto up = service_.requests_to(FakeOnlineService::kStoragePath).back();
  // The file is the last of the four form fields. It carries its name but no content type, and its
  // bytes must equal those on disk.
  EXPECT_EQ(up.form[3].filename, "quorle_audio_compress_test.wav");
  EXPECT_EQ(up.form[3].content_type, "");
  EXPECT_EQ(up.form[3].value, testing::read_file(file));
}

TEST_F(Exchange, UploadRefusals) {
  fs::path file = wav();
  // Builds a reply whose key and token the service never issued, with only the address left to
  // vary.
  auto with_url = [](const std::string& url) {
    return UploadUrlResponse{true, UploadUrlResult{"t", "k", url}, std::nullopt};
  };
  // Addresses from the reply that are not web addresses never get the audio.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "", "gopher://h"}) {
    auto r = upload_to_object_storage(with_url(url), file);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().rfind("Upload URL is not http or https: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(text_of(upload_to_object_storage(UploadUrlResponse{true, std::nullopt, std::nullopt}, file)),
            "ERR Missing upload URL result");
  // The address is valid here, so the call gets as far as opening the file, which does not exist.
  EXPECT_EQ(text_of(upload_to_object_storage(with_url(service_.storage_url()), tmp_ / "gone.wav"))
                .rfind("ERR Failed to read compressed audio file: ", 0),
            0u);
  // Key and token that the service never handed out.
  EXPECT_EQ(text_of(upload_to_object_storage(with_url(service_.storage_url()), file)),
            R"(ERR Qiniu upload failed with status 400 Bad Request: {"error":"key and token were not handed out together"})");
  // The scripted reply takes the place of the pair check, so the same made-up key and token now
  // get a 200 whose body cannot be parsed.
  service_.script(FakeOnlineService::kStoragePath, {{200, "not json"}});
  EXPECT_EQ(text_of(upload_to_object_storage(with_url(service_.storage_url()), file))
                .rfind("ERR Failed to parse Qiniu response: ", 0),
            0u);
  // Only the refused pair and the unparsable reply reached the storage; the other calls failed
  // before sending anything.
  EXPECT_EQ(service_.requests_to(FakeOnlineService::kStoragePath).size(), 2u);
}

TEST_F(Exchange, TranscriptionRequest) {
  const UploadUrlResponse target{true, UploadUrlResult{"t", "k", "http://u"}, std::nullopt};
  // The 200 is the audio length in seconds: one full three minutes and a started second one, so
  // call_nums=2 is expected in the form.
  TranscriptionRequest q{"tok", "zh", "41", "key-1", 200, 16, "model-x", ".mp3"};
  service_.script("/api/transcribe/v11", {FakeOnlineService::transcription(R"([{"text":"a"}])", "")});
  auto r = call_transcription_api(q, target, Flow::Desktop);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->call_nums.value, 1);
  EXPECT_EQ(r->remain_call_nums, 41);
  auto sent = service_.requests_to("/api/transcribe/v11").back();
  EXPECT_EQ(sent.authorization, "Bearer tok");
  std::string form;
  for (const auto& f : sent.form) form += f.name + "=" + f.value + ";";
  // Pins names, values and order together. upload_key is the key-1 of the request, not the k held
  // in the upload target.
  EXPECT_EQ(form,
            "mainLanguage=zh;audio_file_format=.mp3;task_id=41;upload_key=key-1;call_nums=2;maxLineLenght=16;"
            "model=model-x;os=windows;forced_split=false;davinci_version=20;");

  struct Case {
    OnlineReply reply;
    const char* desktop;
    const char* cli;
  };
  // Here message wins over error, the reverse of the task start. The flows differ in wording only
  // when the service itself reports no success; a missing result or a failed status reads the same
  // in both.
  const Case cases[] = {
      {{200, R"({"success":false,"message":"m","error":"e"})"}, "m", "Transcription API failed: m"},
      {{200, R"({"success":false,"error":"e"})"}, "e", "Transcription API failed: e"},
      {{200, R"({"success":false})"}, "转录失败，请稍后重试", "Transcription API failed: Unknown error"},
      {{200, R"({"success":true})"}, "Missing transcription result", "Missing transcription result"},
      {{503, "busy"}, "Transcription API failed with status 503 Service Unavailable: busy",
       "Transcription API failed with status 503 Service Unavailable: busy"},
  };
  for (const auto& c : cases) {
    // The one scripted reply answers both calls below, so the two flows are compared on the same
    // body.
    service_.script("/api/transcribe/v11", {c.reply});
    auto d = call_transcription_api(q, target, Flow::Desktop);
    auto l = call_transcription_api(q, target, Flow::CommandLine);
    EXPECT_EQ(d.ok() ? "" : d.error(), c.desktop) << c.reply.body;
    EXPECT_EQ(l.ok() ? "" : l.error(), c.cli) << c.reply.body;
  }
  EXPECT_EQ(call_transcription_api(q, UploadUrlResponse{}, Flow::Desktop).error(), "Missing upload URL result");
}

TEST(CallNums, OnePerStartedThreeMinutes) {
  // Rounds up to whole blocks of 180 seconds: 180 is 1, 180.5 is already 2, and -10 rounds up to
  // 0. NaN gives 0, and values beyond the 32-bit range stop at its limits.
  const std::pair<double, std::int32_t> cases[] = {
      {0, 0}, {180, 1}, {180.5, 2}, {std::nan(""), 0}, {1e12, 2147483647}, {-1e12, -2147483648}, {-10, 0},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(call_nums_for(d), want) << d;
}

TEST(ServiceErrorText, ErrorHidesMessageUnlessAbsent) {
  // A null error gives no text at all, even beside a usable message, which is why the task start
  // falls back to its general text. A message that is not a string, or a body that is not an
  // object, also gives none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"error":"e","message":"m"})", "e"}, {R"({"error":null,"message":"m"})", std::nullopt},
      {R"({"message":"m"})", "m"},            {R"({"message":3})", std::nullopt},
      {R"(["error"])", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(service_error_text(*json::parse(body)), want) << body;
  EXPECT_EQ(service_error_text(std::nullopt), std::nullopt);
}

TEST(ServiceSegments, FillMissingEndsFromTheNextStartOrTheDuration) {
  struct Case {
    const char* values;
    double duration;
    const char* want;
  };
  // A missing or non-numeric end takes the start of the next element: the first row's a ends at 3.
  // The last element takes the duration, and so does one followed by the stray 7, even though a
  // later segment starts at 2. Elements that are not objects are dropped, and an unusable start
  // becomes 0. One word without times, or one that is not an object, turns the segment's whole
  // word list into null.
  const Case cases[] = {
      {R"([{"start":1,"text":"a"},{"start":3,"end":4,"text":"b"},{"text":"c","start":"x"}])", 10,
       R"([{"speaker_id":null,"start":1.0,"end":3.0,"text":"a","words":null},)"
       R"({"speaker_id":null,"start":3.0,"end":4.0,"text":"b","words":null},)"
       R"({"speaker_id":null,"start":0.0,"end":10.0,"text":"c","words":null}])"},
      {R"([{"start":1,"end":"5","text":"a"}])", 8,
       R"([{"speaker_id":null,"start":1.0,"end":8.0,"text":"a","words":null}])"},
      {R"([7,{"start":2}])", 9, R"([{"speaker_id":null,"start":2.0,"end":9.0,"text":"","words":null}])"},
      {R"([{"start":0},7,{"start":2,"end":3}])", 9,
       R"([{"speaker_id":null,"start":0.0,"end":9.0,"text":"","words":null},)"
       R"({"speaker_id":null,"start":2.0,"end":3.0,"text":"","words":null}])"},
      {R"([{"start":0,"end":1,"text":"a","words":[{"word":"w","start":0,"end":1,"probability":0.5}]},)"
       R"({"start":1,"end":2,"text":"b","words":[{"word":"w"},"x"]}])",
       2,
       R"([{"speaker_id":null,"start":0.0,"end":1.0,"text":"a","words":[{"word":"w","start":0.0,"end":1.0,"confidence":0.5}]},)"
       R"({"speaker_id":null,"start":1.0,"end":2.0,"text":"b","words":null}])"},
  };
  for (const auto& c : cases) {
    // Held in a variable because both iterators below must come from the same array.
    auto v = *json::parse(c.values);
    EXPECT_EQ(records::to_text(segments_from_service_result(std::vector<Json>(v.begin(), v.end()), c.duration)),
              c.want)
        << c.values;
  }
}

}  // namespace
}  // namespace quorle::online
