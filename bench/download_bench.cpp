// The model downloader's file download against curl writing the same file: 1 GiB served
// from a loopback server, both in the same run (interleaved), as GB/s and a ratio.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "testing/local_server.h"

namespace fs = std::filesystem;
namespace http = quorle::platform::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;

// Runs the body once and gives its wall time, or -1.0 when it returns false. A steady clock never
// runs backwards, so no real time can equal that mark, and main can look for it by exact
// comparison.
double seconds_of(auto&& body) {
  const auto t = Clock::now();
  const bool ok = body();
  const double s = std::chrono::duration<double>(Clock::now() - t).count();
  return ok ? s : -1.0;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("quorle-download-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Static storage lets the content provider below use the block without capturing it.
  static const std::string block = [] {
    std::string b(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + 7);
    return b;
  }();
  quorle::testing::LocalServer server;
  server.routes().Get("/model.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // The 1 MiB block is repeated over the whole file, and a write
                               // stops at the block's end: at offset 1.5 MiB, `at` is 512 KiB and
                               // at most 512 KiB go out. The server then asks again from the new
                               // offset.
                               const std::size_t at = offset % block.size();
                               return sink.write(block.data() + at, std::min(length, block.size() - at));
                             });
  });
  server.start();
  const std::string url = server.url("/model.bin");
  const fs::path ours_file = dir / "ours.bin", curl_file = dir / "curl.bin";

  std::vector<double> ours, theirs;
  std::uint64_t progress_calls = 0;
  for (int round = 0; round < 3; ++round) {
    // The descriptor below is opened with O_APPEND and without O_TRUNC, so a file left from the
    // last round would grow past kSize and fail the size check.
    fs::remove(ours_file);
    fs::remove(curl_file);
    ours.push_back(seconds_of([&] {
      http::Request req;
      req.url = url;
      http::FileDownload dl;
      quorle::platform::UniqueFd held(::open(ours_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      dl.fd = held.fd;
      dl.resume = false;
      dl.on_chunk = [&](std::uint64_t, std::uint64_t, const http::Head&) { return ++progress_calls > 0; };
      auto r = http::download_to_file(req, http::Options{}, dl);
      return std::holds_alternative<http::FileDownloadDone>(r) && fs::file_size(ours_file) == kSize;
    }));
    theirs.push_back(seconds_of([&] {
      auto r = quorle::platform::run_process("curl", {"-s", "-f", "-o", curl_file.string(), url});
      // With -f curl exits with an error on an HTTP error status.
      return r && r->success() && fs::file_size(curl_file) == kSize;
    }));
  }
  // Removed before the check, so a failed run leaves no files behind either.
  fs::remove_all(dir);
  if (std::count(ours.begin(), ours.end(), -1.0) || std::count(theirs.begin(), theirs.end(), -1.0)) {
    std::fprintf(stderr, "a download failed\n");
    return 1;
  }
  // Three rounds, so index 1 is the median once sorted.
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double gb = static_cast<double>(kSize) / 1e9;
  std::printf("downloader  %6.2f GB/s  (%.3f s, median of 3; %llu progress calls)\n", gb / ours[1], ours[1],
              static_cast<unsigned long long>(progress_calls / 3));
  std::printf("curl        %6.2f GB/s  (%.3f s)\n", gb / theirs[1], theirs[1]);
  // Both move the same bytes, so the ratio of rates is the inverse ratio of times: 0.6 s for curl
  // against 0.5 s gives 1.20x.
  std::printf("downloader rate / curl rate: %.2fx\n", theirs[1] / ours[1]);
  return 0;
}
