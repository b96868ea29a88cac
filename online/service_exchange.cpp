/*
 * Produces the compressed WAV and makes the service calls that turn it into segments, with no
 * state kept between steps. The caller carries the results along: the WAV's file name obtains an
 * upload target, the target receives the bytes, and the storage's key travels in the transcription
 * request together with the task id. Each network step tests its exchange in the same order: not
 * sent, refused, body unreadable, unparsable, then the reply's own success flag. The first failure
 * ends the step with its text.
 */
#include "online/service_exchange.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <system_error>

#include "llm/exchange.h"
#include "media/ffmpeg.h"
#include "media/ffmpeg_locate.h"
#include "online/transcript_convert.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/service_base.h"
#include "platform/temp_files.h"
#include "records/utf8.h"

namespace quorle::online {

namespace http = platform::http;
namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kSmallCall = 30s;
constexpr std::chrono::milliseconds kAudioCall = 300s;
// 64 MiB, or 67,108,864 bytes.
constexpr std::size_t kTranscriptReplyCap = 64u << 20;

// The timeout also selects the reply cap: kAudioCall raises it, so the storage upload gets the
// larger cap too, while other timeouts keep the client's default.
http::Options options_with(std::chrono::milliseconds timeout) {
  http::Options o = build_online_http_client();
  o.total_timeout = timeout;
  // A transcript of hours of audio, with its words, is larger than a chat reply.
  if (timeout == kAudioCall) o.max_body = kTranscriptReplyCap;
  return o;
}

llm::Exchange post_json(const std::string& path, const std::string& token, const Json& body) {
  return llm::post_service_json(platform::api_base_url() + path, token, json::dump(body), options_with(kSmallCall));
}

// Used on replies that may not be JSON at all, so a parse failure becomes an empty optional and
// the caller falls back to another text.
std::optional<Json> parse_any(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// An empty file of our own, 0600, that ffmpeg then overwrites in place.
Result<CompressedAudio> reserve_output() {
  // The random name and exclusive creation mean an existing file is never taken over. The
  // descriptor is closed at once because ffmpeg opens the file by path; from the return on, the
  // CompressedAudio owns it and deletes it on each early exit of the callers.
  auto dir = platform::private_temp_dir();
  if (!dir) return fail(dir.error());
  fs::path out = *dir / (std::string(kCompressPrefix) + random_uuid_v4() + ".wav");
  auto fd = platform::create_exclusive(out);
  if (!fd) return fail(fd.error());
  ::close(*fd);
  return CompressedAudio(std::move(out));
}

// True only when the status lookup succeeds and finds something, so a path whose status can't be
// read is reported as not found. It tests existence, not file type: a directory passes here and is
// left for ffmpeg to refuse.
bool examinable(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

}  // namespace

// The file held so far is deleted before the new path is taken over, and the self-check keeps an
// assignment to itself from deleting its own file. The source is cleared explicitly because a
// moved-from path has no guaranteed value, and a leftover one would make its destructor delete the
// file now owned here.
CompressedAudio& CompressedAudio::operator=(CompressedAudio&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

// Clearing the path makes a second call, or the destructor after an explicit call, do nothing. The
// path is dropped even when deletion fails, so there is no second attempt.
void CompressedAudio::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

std::string random_uuid_v4() {
  std::random_device rd;
  std::array<unsigned char, 16> b{};
  // Four 32-bit draws fill the 16 bytes, lowest byte first.
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const std::uint32_t r = rd();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // The version and variant bits are fixed: 0xAB in byte 6 becomes 0x4B, so that group starts with
  // 4, and 0xFF in byte 8 becomes 0xBF, so the next group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

std::vector<std::string> compress_arguments(const std::string& input, const std::string& output) {
  auto args = media::local_input(input);
  // The -y is required: the output already exists as the reserved empty file, and ffmpeg would
  // otherwise ask or refuse to overwrite it.
  args.insert(args.end(), {"-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y", media::local_file_url(output)});
  return args;
}

// The input is checked before a file is reserved, so a wrong path creates nothing. When ffmpeg
// fails, returning destroys the reservation and any partial output with it.
Result<CompressedAudio> compress_audio_for_upload(const std::string& input) {
  if (!examinable(input)) return fail("Input audio file not found: " + input);
  auto out = reserve_output();
  if (!out) return fail(out.error());
  auto run = media::run_ffmpeg_sidecar(compress_arguments(input, out->path().string()));
  if (!run) return fail(run.error());
  if (!run->success) return fail("FFmpeg audio compression failed: " + run->stderr_text);
  return std::move(*out);
}

Result<CompressedAudio> compress_audio_cli(const std::string& input) {
  if (!examinable(input)) return fail("Input audio file not found: " + input);
  // ffmpeg is located before the output is reserved, so a machine without it gets the error with
  // no temp file created.
  auto ffmpeg = media::find_ffmpeg();
  if (!ffmpeg) return fail(ffmpeg.error());
  auto out = reserve_output();
  if (!out) return fail(out.error());
  auto run = platform::run_process(*ffmpeg, compress_arguments(input, out->path().string()));
  if (!run) return fail("Failed to run FFmpeg: " + run.error());
  // A process that ran but failed is told apart from one that couldn't be run. Its error output
  // may hold any bytes, hence the lossy conversion to UTF-8.
  if (!run->success()) return fail("FFmpeg audio compression failed: " + utf8::lossy(run->err));
  return std::move(*out);
}

Result<std::string> start_transcribe_task(const std::string& token, const std::string& model_name) {
  Json body = {{"type", "new_transcribe"}, {"model_name", model_name}, {"new_task", true}};
  llm::Exchange ex = post_json("/api/task/start_v2", token, body);
  if (ex.state == llm::Exchange::NotSent) return fail("Failed to send request to start task: " + ex.error);
  if (!ex.accepted()) {
    // A refusal whose body couldn't be read has no text to show. With a readable body, a string
    // "message" is returned bare, and anything else is quoted whole.
    if (ex.state != llm::Exchange::Done) return fail("Unknown error");
    if (auto v = parse_any(ex.text); v && v->is_object())
      if (auto m = v->find("message"); m != v->end() && m->is_string()) return fail(m->get<std::string>());
    return fail(llm::quoted_body(ex.text));
  }
  if (ex.state == llm::Exchange::BodyFailed) return fail("Failed to read response: " + ex.error);
  auto r = records::from_text<OnlineTaskStartResponse>(ex.text);
  if (!r) return fail("Failed to parse task start response: " + r.error());
  // The reply text is parsed again as plain JSON because the error wording is looked up by key,
  // not taken from the typed record.
  if (!r->success) return fail(service_error_text(parse_any(ex.text)).value_or("调用失败，请稍后重试"));
  if (!r->result) return fail("Missing task start result");
  return std::to_string(r->result->id);
}

Result<UploadUrlResponse> request_upload_target(const std::string& token, const fs::path& compressed) {
  // Only the file name is sent as the key, so the local folder path stays on this machine.
  llm::Exchange ex = post_json("/api/upload_url/v1", token, Json{{"key", compressed.filename().string()}});
  if (ex.state == llm::Exchange::NotSent) return fail("Failed to send request to get upload URL: " + ex.error);
  if (!ex.accepted())
    return fail("API returned error: " + llm::status_display(ex.status) + " - " +
                (ex.state == llm::Exchange::Done ? llm::quoted_body(ex.text) : "Unknown error"));
  if (ex.state == llm::Exchange::BodyFailed) return fail("Failed to read response: " + ex.error);
  auto r = records::from_text<UploadUrlResponse>(ex.text);
  if (!r) return fail("Failed to parse upload URL response: " + r.error());
  if (!r->success) return fail(service_error_text(parse_any(ex.text)).value_or("获取上传链接失败，请稍后重试"));
  return std::move(*r);
}

// Sends the file with the token issued in the target; the service's bearer token is not put on
// this request. The whole file is read into memory and moved into the form. The key returned is
// the one in the storage's reply, not dest.key.
Result<std::string> upload_to_object_storage(const UploadUrlResponse& target, const fs::path& compressed) {
  if (!target.result) return fail("Missing upload URL result");
  const UploadUrlResult& dest = *target.result;
  // The address comes from a reply: only a web address may receive the audio.
  auto parts = http::parse_url(dest.url);
  // The address is redacted before it goes into the error text.
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    return fail("Upload URL is not http or https: " + http::redact_url(dest.url));
  auto bytes = platform::read_whole_file(compressed);
  if (!bytes) return fail("Failed to read compressed audio file: " + bytes.error());

  http::Request req;
  req.method = "POST";
  req.url = dest.url;
  req.form = std::vector<http::FormPart>{
      {"key", dest.key, "", ""},
      {"token", dest.token, "", ""},
      {"x-qn-meta-deleteAfterDays", "2", "", ""},
      {"file", std::move(*bytes), compressed.filename().string(), ""},
  };
  llm::Exchange ex = llm::exchange(req, options_with(kAudioCall));
  if (ex.state == llm::Exchange::NotSent) return fail("Failed to upload to Qiniu: " + ex.error);
  if (!ex.accepted())
    return fail("Qiniu upload failed with status " + llm::status_display(ex.status) + ": " +
                (ex.state == llm::Exchange::Done ? llm::quoted_body(ex.text) : "Unknown error"));
  if (ex.state == llm::Exchange::BodyFailed) return fail("Failed to parse Qiniu response: " + ex.error);
  auto r = records::from_text<QiniuUploadResponse>(ex.text);
  if (!r) return fail("Failed to parse Qiniu response: " + r.error());
  return r->key;
}

// 400 s gives ceil(2.22) = 3, exactly 360 s gives 2, and 0 gives 0. NaN is handled first because
// it would fail both range comparisons and reach the cast, where converting a double outside the
// integer's range is undefined.
std::int32_t call_nums_for(double audio_duration) {
  if (std::isnan(audio_duration)) return 0;
  const double calls = std::ceil(audio_duration / 180.0);
  if (calls >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (calls <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(calls);
}

// The target is only checked for having a result; the key sent is q.upload_key. The flow matters
// only when the service answers with success false: it chooses the prefix and the fallback text.
Result<TranscriptResult> call_transcription_api(const TranscriptionRequest& q, const UploadUrlResponse& target,
                                                Flow flow) {
  if (!target.result) return fail("Missing upload URL result");
  http::Request req;
  req.method = "POST";
  req.url = platform::api_base_url() + "/api/transcribe/v11";
  req.headers = {{"Authorization", llm::bearer(q.token)}};
  auto field = [](const char* name, std::string value) { return http::FormPart{name, std::move(value), "", ""}; };
  req.form = std::vector<http::FormPart>{
      field("mainLanguage", q.language),
      field("audio_file_format", q.audio_file_format),
      field("task_id", q.task_id),
      field("upload_key", q.upload_key),
      field("call_nums", std::to_string(call_nums_for(q.audio_duration))),
      field("maxLineLenght", std::to_string(q.max_line_length)),  // the service's spelling
      field("model", q.model),
      field("os", "windows"),
      field("forced_split", "false"),
      field("davinci_version", "20"),
  };
  llm::Exchange ex = llm::exchange(req, options_with(kAudioCall));
  if (ex.state == llm::Exchange::NotSent) return fail("Failed to call transcription API: " + ex.error);
  if (!ex.accepted())
    return fail("Transcription API failed with status " + llm::status_display(ex.status) + ": " +
                (ex.state == llm::Exchange::Done ? llm::quoted_body(ex.text) : "Unknown error"));
  if (ex.state == llm::Exchange::BodyFailed) return fail("Failed to parse transcription API response: " + ex.error);
  auto r = records::from_text<TranscriptApiResponse>(ex.text);
  if (!r) return fail("Failed to parse transcription API response: " + r.error());
  if (!r->success) {
    if (flow == Flow::CommandLine)
      return fail("Transcription API failed: " + r->message.value_or(r->error.value_or("Unknown error")));
    // Here "message" wins over "error", the reverse of service_error_text.
    return fail(r->message.value_or(r->error.value_or("转录失败，请稍后重试")));
  }
  if (!r->result) return fail("Missing transcription result");
  return std::move(*r->result);
}

// The presence of "error" decides: {"error": null, "message": "x"} gives nothing, and the caller
// then uses its own fallback text.
std::optional<std::string> service_error_text(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  if (auto e = body->find("error"); e != body->end()) {
    if (e->is_string()) return e->get<std::string>();
    return std::nullopt;
  }
  if (auto m = body->find("message"); m != body->end() && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// Works in two passes, with fill indexed like values so that skipped entries don't shift it.
// Entries that aren't objects are dropped, so the result can be shorter than the input; order is
// kept.
std::vector<Segment> segments_from_service_result(const std::vector<Json>& values, double audio_duration) {
  auto number = [](const Json& v, const char* key) -> std::optional<double> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  // Fill values come from the list as it was sent, before any end is written.
  std::vector<std::optional<double>> fill(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].is_object() || number(values[i], "end")) continue;
    std::optional<double> next;
    if (i + 1 < values.size() && values[i + 1].is_object()) next = number(values[i + 1], "start");
    // With starts 0, 2.5 and 4, only the second having an end (4), and 10 s of audio, the ends
    // become 2.5, 4 and 10. If the next entry isn't an object or has no numeric start, the audio's
    // duration is used even in mid-list.
    fill[i] = next.value_or(audio_duration);
  }
  std::vector<Segment> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Json& v = values[i];
    if (!v.is_object()) continue;
    Segment s;
    if (auto t = v.find("text"); t != v.end() && t->is_string()) s.text = t->get<std::string>();
    // A missing or non-numeric start becomes 0; unlike an end, it isn't derived from its
    // neighbours.
    s.start = number(v, "start").value_or(0);
    s.end = fill[i] ? *fill[i] : number(v, "end").value_or(0);
    if (auto w = v.find("words"); w != v.end() && w->is_array()) s.words = words_from_json_array(*w);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quorle::online
