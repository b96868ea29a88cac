/*
 * Runs the model downloader against a local HTTP server whose routes answer properly or fail in
 * one set way, and compares the file on disk with the served bytes by hash. A test may plant a
 * part file first, then calls download(), which hands the fixture's configuration and event
 * recorder to download_model_resumable. The handlers log requests through note(), so resume
 * headers and attempt counts can be checked along with the events. Retry waits are recorded
 * instead of slept. The last tests cover blob checks, part file names and environment settings
 * without the server.
 */
#include "models/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "model_fixture.h"
#include "testing/local_server.h"

namespace quorle::models {
namespace {

using json::Json;

// Repeatable pseudo-random bytes: the same seed gives the same content, and different seeds give
// files of equal length that differ. The 32-bit arithmetic is meant to wrap.
std::string model_bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after a short period,
    // which could hide bytes written at a wrong offset.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Lower-case hex of the digest, 64 characters for its 32 bytes. Comparing these keeps a failed
// test from printing over a megabyte of binary data.
std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half of the byte first: 0x3f becomes "3f".
  for (unsigned i = 0; i < len; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

// Both models are 1,200,000 bytes, above the 1,000,000 that validate_model_blob asks for, and
// equal in length, so a size check cannot tell one from the other.
const std::string kModel = model_bytes(1'200'000, 'a');
const std::string kNewModel = model_bytes(1'200'000, 'b');

// The first byte the request asks for ("bytes=N-"), taking the range away
// from the server so the handlers answer it themselves.
std::optional<std::size_t> take_range(const httplib::Request& req) {
  auto& r = const_cast<httplib::Request&>(req);
  std::optional<std::size_t> from;
  if (!r.ranges.empty()) from = static_cast<std::size_t>(r.ranges[0].first);
  r.ranges.clear();
  return from;
}

// Answers as a server with range support does: the whole body without a usable range, 416 for a
// start past the end, else 206 with the rest. A request for bytes=400000- of 1,200,000 gets "bytes
// 400000-1199999/1200000".
void serve(const httplib::Request& req, httplib::Response& res, const std::string& body, const std::string& etag) {
  auto from = take_range(req);
  res.set_header("ETag", etag);
  // A missing If-Range counts as a match, so a resume without a validator still gets its range; a
  // different tag turns the answer into the whole new body.
  bool if_range_ok = !req.has_header("If-Range") || req.get_header_value("If-Range") == etag;
  if (!from || !if_range_ok) {
    res.set_content(body, "application/octet-stream");
    return;
  }
  // A start equal to the size is already out of range: the last byte of 1,200,000 has index
  // 1,199,999.
  if (*from >= body.size()) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
    return;
  }
  res.status = 206;
  // The end of a content range is inclusive, hence the minus one; the number after the slash is
  // the full size, not the length of this piece.
  res.set_header("Content-Range", "bytes " + std::to_string(*from) + "-" + std::to_string(body.size() - 1) + "/" +
                                      std::to_string(body.size()));
  res.set_content(body.substr(*from), "application/octet-stream");
}

// Sends the head and the first `n` bytes of `body`, then drops the connection.
void drop_after(httplib::Response& res, const std::string& body, std::size_t n) {
  // The full length is announced although only n bytes follow, so the client can tell that the
  // body was cut short. The provider runs after the handler has returned and holds body by
  // reference, so body must outlive the handler; the callers pass kModel, which does.
  res.set_content_provider(body.size(), "application/octet-stream",
                           [&body, n](std::size_t, std::size_t, httplib::DataSink& sink) {
                             sink.write(body.data(), n);
                             return false;
                           });
}

// One server, one configuration and one set of logs per test. Handlers fill requests_ and count_,
// the config's pause hook fills pauses_, and the sink fills events_.
class Download : public ModelHome {
 protected:
  // The base SetUp goes first because it sets models_, which is created at the end. Routes are
  // registered before the server starts.
  void SetUp() override {
    ModelHome::SetUp();
    auto& s = server_.routes();
    s.Get("/m/good.bin", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      serve(req, res, kModel, "\"v1\"");
    });
    // Stands for a file replaced on the server: the tag is "v2", so a resume carrying "v1" in
    // If-Range is given the new model from its first byte.
    s.Get("/m/changed.bin", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      serve(req, res, kNewModel, "\"v2\"");
    });
    s.Get("/m/drop-once.bin", [this](const httplib::Request& req, httplib::Response& res) {
      // Only the first request for this path is cut, after 300,000 bytes; later ones are answered
      // properly and can resume.
      if (note(req) == 1) {
        take_range(req);
        res.set_header("ETag", "\"v1\"");
        drop_after(res, kModel, 300'000);
      } else {
        serve(req, res, kModel, "\"v1\"");
      }
    });
    s.Get("/m/always-503.bin", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      take_range(req);
      res.status = 503;
    });
    s.Get("/m/mixed.bin", [this](const httplib::Request& req, httplib::Response& res) {
      int n = note(req);
      take_range(req);
      // Odd requests break off after 1000 bytes and even ones get 503, so five attempts begin and
      // end with a dropped connection.
      if (n % 2 == 0) res.status = 503;
      else drop_after(res, kModel, 1000);
    });
    s.Get("/m/416-bare.bin", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // Only a request with a range is refused. One without a range gets the whole model, so the
      // client can get on by starting afresh.
      if (take_range(req)) {
        res.status = 416;  // no Content-Range: the part file's size cannot be checked
        return;
      }
      res.set_content(kModel, "application/octet-stream");
    });
    s.Get("/m/ignore-range.bin", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      take_range(req);
      res.set_content(kModel, "application/octet-stream");
    });
    s.Get("/m/no-length.bin", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      take_range(req);
      // Chunked transfer carries no Content-Length, so the client cannot know the total. The
      // pieces are 65,536 bytes: eighteen full ones, then 20,352 bytes, and the next call finds
      // the offset at the end and closes the body.
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t off, httplib::DataSink& sink) {
        if (off >= kModel.size()) {
          sink.done();
          return true;
        }
        sink.write(kModel.data() + off, std::min<std::size_t>(65536, kModel.size() - off));
        return true;
      });
    });
    s.Get("/m/small.bin", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      take_range(req);
      // One byte below the smallest size that passes the blob check.
      res.set_content(std::string(999'999, 's'), "application/octet-stream");
    });
    server_.start();
    config_ = default_download_config();
    // With no domains listed, the local server is treated as an ordinary host; the referer test
    // sets its own list.
    config_.cdn_domains.clear();
    // No minimum gap between events, so a quick local transfer still yields progress to check.
    config_.min_emit_interval = std::chrono::milliseconds(0);
    // Takes the place of the real wait: retries follow at once, and the planned delays can be
    // compared as numbers.
    config_.pause = [this](std::chrono::milliseconds ms) { pauses_.push_back(ms.count()); };
    fs::create_directories(models_);
  }

  // Counts the requests per path and keeps their Range/If-Range/Referer headers.
  int note(const httplib::Request& req) {
    // Handlers run on the server's threads, so the log and the counters are changed under the
    // lock. The result counts from 1 for each path, which lets a route treat its first request
    // differently.
    std::lock_guard lock(mu_);
    requests_.push_back({req.path, req.get_header_value("Range"), req.get_header_value("If-Range"),
                         req.get_header_value("Referer")});
    return ++count_[req.path];
  }
  // A header that was not sent is kept as an empty string, so a test compares with "" to show its
  // absence.
  struct Seen {
    std::string path, range, if_range, referer;
  };

  // The model name in the events is "good" whatever the path; the part file's name follows from
  // dest, not from the URL.
  Result<void> download(const std::string& path, const fs::path& dest) {
    return download_model_resumable(events_.sink(), "good", server_.url(path), dest, config_);
  }

  testing::LocalServer server_;
  DownloadConfig config_;
  Events events_;
  std::vector<long> pauses_;
  std::mutex mu_;
  std::vector<Seen> requests_;
  std::map<std::string, int> count_;
};

TEST_F(Download, WholeFileWithEventsInOrder) {
  const fs::path dest = models_ / "ggml-good.bin";
  auto r = download("/m/good.bin", dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sha256(slurp(dest)), sha256(kModel));
  EXPECT_FALSE(fs::exists(models_ / "ggml-good.part"));
  EXPECT_TRUE(pauses_.empty());

  const auto& ev = events_.list;
  // Six is the least possible: the start, one progress and stats pair, and the three closing
  // events.
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev.front().first, "model-download-start");
  EXPECT_EQ(ev.front().second, Json::array({"good", "ggml-good.bin", 0}));
  // Progress and stats come in pairs with growing percentages, then 100, complete, final stats.
  int last = -1;
  std::size_t i = 1;
  // Stops with three events left. With six events, i goes from 1 to 3 and the loop ends, as 3 + 3
  // is not below 6.
  for (; i + 3 < ev.size(); i += 2) {
    ASSERT_EQ(ev[i].first, "model-download-progress");
    ASSERT_EQ(ev[i + 1].first, "model-download-stats");
    int pct = ev[i].second.get<int>();
    // Strictly greater, so the same percentage must not be reported twice; starting from -1 lets a
    // first report of 0 pass.
    EXPECT_GT(pct, last);
    last = pct;
    const Json& st = ev[i + 1].second;
    EXPECT_EQ(st["total"], kModel.size());
    EXPECT_LE(st["downloaded"].get<std::uint64_t>(), kModel.size());
    // The first thirteen characters are the brace and the quoted key, so this pins "downloaded" as
    // the first key of the written object.
    EXPECT_EQ(json::dump(st).substr(0, 13), "{\"downloaded\"");
  }
  EXPECT_GT(last, 0);
  // Exactly the closing three must remain; a stray or unpaired event would shift the index and
  // fail here.
  ASSERT_EQ(i + 3, ev.size());
  EXPECT_EQ(ev[i].first, "model-download-progress");
  EXPECT_EQ(ev[i].second, 100);
  EXPECT_EQ(ev[i + 1].first, "model-download-complete");
  EXPECT_EQ(ev[i + 1].second, "good");
  EXPECT_EQ(ev[i + 2].first, "model-download-stats");
  EXPECT_EQ(ev[i + 2].second["downloaded"], kModel.size());
  EXPECT_EQ(ev[i + 2].second["eta_sec"], 0);
}

// A part file without a validator beside it is continued from its length: 400,000 bytes on disk
// lead to bytes=400000-. The hash then shows that old and new bytes were joined at the right
// place.
TEST_F(Download, SeededPartFileResumesWithItsLength) {
  const fs::path dest = models_ / "ggml-good.bin";
  put(models_ / "ggml-good.part", kModel.substr(0, 400'000));
  auto r = download("/m/good.bin", dest);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].range, "bytes=400000-");
  EXPECT_EQ(requests_[0].if_range, "");  // no validator known from an earlier run
  EXPECT_EQ(sha256(slurp(dest)), sha256(kModel));
}

TEST_F(Download, DroppedConnectionResumesWithIfRange) {
  const fs::path dest = models_ / "ggml-good.bin";
  auto r = download("/m/drop-once.bin", dest);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].range, "");
  // The 300,000 bytes that arrived before the drop are kept, and the tag of the first answer
  // guards the second request. One retry means one wait of 1000 ms.
  EXPECT_EQ(requests_[1].range, "bytes=300000-");
  EXPECT_EQ(requests_[1].if_range, "\"v1\"");
  EXPECT_EQ(pauses_, std::vector<long>{1000});
  EXPECT_EQ(sha256(slurp(dest)), sha256(kModel));
}

// The server answers the mismatched tag with 200 and the full body, so the 500,000 old bytes must
// be thrown away. Both versions have the same length; only the content can reveal a splice.
TEST_F(Download, ChangedFileOnTheServerIsNotSplicedOntoTheOldPart) {
  // An earlier run left half of version 1 and its validator.
  const fs::path dest = models_ / "ggml-good.bin";
  put(models_ / "ggml-good.part", kModel.substr(0, 500'000));
  put(models_ / "ggml-good.part.validator", "\"v1\"");
  auto r = download("/m/changed.bin", dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(requests_[0].if_range, "\"v1\"");
  EXPECT_EQ(sha256(slurp(dest)), sha256(kNewModel));
  EXPECT_FALSE(fs::exists(models_ / "ggml-good.part.validator"));
}

TEST_F(Download, FailuresAfterFiveAttempts) {
  // The fifth attempt's failure is the answer, whatever the earlier ones were.
  const std::pair<const char*, std::string> cases[] = {
      {"/m/always-503.bin", "CDN responded with status 503 Service Unavailable for " + server_.url("/m/always-503.bin")},
      {"/m/mixed.bin", "stream read error after 5 attempts: "},  // drop, 503, drop, 503, drop
  };
  for (const auto& [path, error] : cases) {
    // The logs are emptied for each case, but count_ is not: each case has a path of its own, so
    // its count starts at zero.
    pauses_.clear();
    events_.list.clear();
    const fs::path dest = models_ / "ggml-x.bin";
    auto r = download(path, dest);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().substr(0, error.size()), error) << path;
    EXPECT_EQ(count_[path], 5) << path;
    // Five attempts have four gaps, and the wait grows by a second each time; no wait follows the
    // last failure.
    EXPECT_EQ(pauses_, (std::vector<long>{1000, 2000, 3000, 4000})) << path;
    EXPECT_FALSE(fs::exists(dest));
    // A failed download never reports completion.
    auto names = events_.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "model-download-complete"), 0) << path;
  }
}

TEST_F(Download, RangeNotSatisfiableOnACompletePartFinishes) {
  const fs::path dest = models_ / "ggml-good.bin";
  put(models_ / "ggml-good.part", kModel);
  auto r = download("/m/good.bin", dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count_["/m/good.bin"], 1);
  EXPECT_EQ(sha256(slurp(dest)), sha256(kModel));
  EXPECT_EQ(events_.names(), (std::vector<std::string>{"model-download-start", "model-download-progress",
                                                       "model-download-complete", "model-download-stats"}));
}

TEST_F(Download, UnusablePartFileStartsOver) {
  // 416 whose size cannot be checked, and a server that ignores ranges: both end with the whole file.
  for (const char* path : {"/m/416-bare.bin", "/m/ignore-range.bin"}) {
    const fs::path dest = models_ / "ggml-good.bin";
    // Removes the first pass's result, so that the hash below cannot be satisfied by a file left
    // from before.
    fs::remove(dest);
    // Longer than the model, so writing over the old part without cutting it would leave a tail of
    // z and change the hash.
    put(models_ / "ggml-good.part", std::string(2'000'000, 'z'));
    auto r = download(path, dest);
    ASSERT_TRUE(r) << path << ": " << r.error();
    EXPECT_EQ(sha256(slurp(dest)), sha256(kModel)) << path;
  }
  // The bare 416 costs a second request without a range; the server that ignores ranges sends the
  // whole body at once, so one request is enough.
  EXPECT_EQ(count_["/m/416-bare.bin"], 2);
  EXPECT_EQ(count_["/m/ignore-range.bin"], 1);
}

TEST_F(Download, WithoutLengthOnlyTheEndIsReported) {
  const fs::path dest = models_ / "ggml-good.bin";
  auto r = download("/m/no-length.bin", dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sha256(slurp(dest)), sha256(kModel));
  // With no total there is no percentage to report, and the stats events are missing too, even the
  // closing one.
  EXPECT_EQ(events_.names(),
            (std::vector<std::string>{"model-download-start", "model-download-progress", "model-download-complete"}));
}

TEST_F(Download, DownloadHostGetsRefererAndTheCommandChecksTheFile) {
  config_.cdn_domains = {"127.0.0.1"};  // nine characters, like the real domains
  config_.cdn_referer = "https://dl.example.cn/";
  auto ok = download_model_from_cdn(events_.sink(), "good", server_.url("/m/good.bin"), config_);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, models_ / "ggml-good.bin");
  EXPECT_EQ(requests_.back().referer, "https://dl.example.cn/");

  auto small = download_model_from_cdn(events_.sink(), "small", server_.url("/m/small.bin"), config_);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "CDN 下载的模型校验失败: Model blob seems too small (999999 bytes): " +
                               (models_ / "ggml-small.bin").string());
  EXPECT_TRUE(fs::exists(models_ / "ggml-small.bin"));  // kept for the user to inspect

  for (const char* bad : {"a/../x", "../x", "..", "a\\b"}) {
    auto r = download_model_from_cdn(events_.sink(), bad, server_.url("/m/good.bin"), config_);
    EXPECT_FALSE(r) << bad;
  }
  // The exact list shows that the refused names created nothing and that no part or validator file
  // was left behind.
  EXPECT_EQ(tree(root_ / "Documents"), (std::vector<std::string>{"quorle", "quorle/models", "quorle/models/ggml-good.bin",
                                                                 "quorle/models/ggml-small.bin"}));
}

// These fail without a working network: the first two are refused from their text, and .invalid is
// a reserved top-level domain that does not resolve.
TEST_F(Download, UrlsThatCannotBeFetched) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a url", "Invalid URL: "},
      {"file:///etc/passwd", "Invalid URL: only http and https URLs are allowed"},
      {"http://no-such-host.invalid/x", "DNS resolve failed: "},
  };
  for (const auto& [url, prefix] : cases) {
    auto r = download_model_resumable(events_.sink(), "x", url, models_ / "ggml-x.bin", config_);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << url << " → " << r.error();
  }
}

TEST_F(ModelHome, ModelBlobValidation) {
  put_size(root_ / "exact", 1'000'000);
  put_size(root_ / "short", 999'999);
  // A relative target is resolved from the link's own folder, so both relative and absolute links
  // are covered here.
  fs::create_symlink("exact", root_ / "rel-link");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  EXPECT_TRUE(validate_model_blob(root_ / "exact"));
  EXPECT_TRUE(validate_model_blob(root_ / "rel-link"));
  EXPECT_EQ(validate_model_blob(root_ / "short").error(),
            "Model blob seems too small (999999 bytes): " + (root_ / "short").string());
  // For a dangling link the error names the missing target, not the link; a path with no entry at
  // all gives the system's error instead.
  EXPECT_EQ(validate_model_blob(root_ / "dangling").error(),
            "Model blob target does not exist: " + (root_ / "gone").string());
  EXPECT_EQ(validate_model_blob(root_ / "missing").error(), "No such file or directory (os error 2)");
}

// Only the last extension is replaced, so the dot in 0.6b stays. Without an extension .part is
// added, and a leading dot does not start one.
TEST(DownloadSettings, PartFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/m/ggml-small.bin", "/m/ggml-small.part"},
      {"/m/ggml-qwen3-asr-0.6b-q8_0.bin", "/m/ggml-qwen3-asr-0.6b-q8_0.part"},
      {"/m/model", "/m/model.part"},
      {"/m/.hidden", "/m/.hidden.part"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(part_file_path(in), fs::path(want)) << in;
}

TEST(DownloadSettings, EnvironmentSwitchesAndProxies) {
  // Only "1" and "true" in any of the tried cases switch it on; the value is not trimmed, so " 1"
  // is off.
  for (auto [value, on] : std::initializer_list<std::pair<const char*, bool>>{
           {"1", true}, {"true", true}, {"TRUE", true}, {"yes", false}, {"2", false}, {" 1", false}}) {
    ::setenv("DOLVIN_HTTP1_ONLY", value, 1);
    EXPECT_EQ(env_switch_on("DOLVIN_HTTP1_ONLY"), on) << value;
  }
  ::unsetenv("DOLVIN_HTTP1_ONLY");
  EXPECT_FALSE(env_switch_on("DOLVIN_HTTP1_ONLY"));

  ::unsetenv("NO_PROXY");
  ::setenv("no_proxy", ",, .corp ,lan", 1);
  // Empty entries are skipped, blanks and a leading dot are dropped, and an entry matches the host
  // itself or anything below it: corp matches a.corp but not xcorp.
  for (auto [host, match] : std::initializer_list<std::pair<const char*, bool>>{
           {"corp", true}, {"a.corp", true}, {"lan", true}, {"x.lan", true}, {"xcorp", false}, {"corp.x", false}}) {
    EXPECT_EQ(no_proxy_matches(host), match) << host;
  }

  ::setenv("HTTPS_PROXY", "   ", 1);
  ::setenv("https_proxy", "proxy.local:3128", 1);
  ::setenv("ALL_PROXY", "http://all.local:1", 1);
  EXPECT_EQ(first_nonempty_env({"HTTPS_PROXY", "https_proxy"}), "proxy.local:3128");
  EXPECT_EQ(proxy_for("https", "dl.example.cn"), "http://proxy.local:3128");
  EXPECT_EQ(proxy_for("http", "dl.example.cn"), "http://all.local:1");
  EXPECT_EQ(proxy_for("https", "x.corp"), std::nullopt);
  // No fixture resets the environment for this test, so the variables are removed here to keep
  // them from later tests in the same process.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "no_proxy"}) ::unsetenv(v);

  const std::vector<std::string> domains = {"quorle.cn"};
  EXPECT_TRUE(is_cdn_host("dl.quorle.cn", domains));
  EXPECT_TRUE(is_cdn_host("xquorle.cn", domains));  // the last nine characters only
  // Seven characters are fewer than the nine that are compared, so a shorter host cannot match.
  EXPECT_FALSE(is_cdn_host("orle.cn", domains));
  EXPECT_FALSE(is_cdn_host("12345678", {"12345678"}));  // eight characters are never the download host
}

}  // namespace
}  // namespace quorle::models
