#include "platform/update_fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/os_error.h"

namespace quorle::platform {

namespace {

struct Easy {
  CURL* h = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

void common(Easy& e, const std::string& url) {
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.error);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends instead of hanging the command forever.
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, "quorle-updater");
}

std::string describe(const Easy& e, CURLcode code) {
  std::string text = curl_easy_strerror(code);
  if (e.error[0]) text += std::string(": ") + e.error;
  return text;
}

bool success_status(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

struct MemorySink {
  std::string* body;
  std::size_t limit;
  bool too_big = false;
};

size_t to_memory(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<MemorySink*>(user);
  if (sink->body->size() + n > sink->limit) {
    sink->too_big = true;
    return 0;
  }
  sink->body->append(data, n);
  return size * n;
}

struct FdSink {
  CURL* h;
  int fd;
  const OnChunk* on_chunk;
  int write_errno = 0;
};

size_t to_fd(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<FdSink*>(user);
  if (!success_status(sink->h)) return size * n;  // an error page is read and dropped
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;
    }
    done += size_t(w);
  }
  if (*sink->on_chunk) {
    curl_off_t total = -1;
    curl_easy_getinfo(sink->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*sink->on_chunk)(n, total >= 0 ? std::optional<uint64_t>(uint64_t(total)) : std::nullopt);
  }
  return size * n;
}

}  // namespace

Result<FetchReply> fetch_bytes(const std::string& url, std::size_t limit) {
  Easy e;
  if (!e.h) return fail("无法初始化 HTTP 客户端");
  common(e, url);
  FetchReply reply;
  MemorySink sink{&reply.body, limit};
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, to_memory);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(e.h);
  if (sink.too_big) return fail("回复超过 " + std::to_string(limit) + " 字节");
  if (code != CURLE_OK) return fail(describe(e, code));
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

Result<long> fetch_to_fd(const std::string& url, int fd, const OnChunk& on_chunk) {
  Easy e;
  if (!e.h) return fail("无法初始化 HTTP 客户端");
  common(e, url);
  FdSink sink{e.h, fd, &on_chunk};
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, to_fd);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(e.h);
  if (sink.write_errno) return fail("写入失败: " + os_error_text(sink.write_errno));
  if (code != CURLE_OK) return fail(describe(e, code));
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace quorle::platform
