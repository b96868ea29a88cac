/*
 * Runs the updater's downloads over the shared HTTP client, either into memory or into an open
 * descriptor. The head handler notes the status before the body arrives, and the data handler
 * returns false to stop a transfer. Its reason is kept in a local variable and tested before the
 * client's own failure, so the caller hears the real cause.
 */
#include "platform/update_fetch.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/http_client.h"
#include "platform/os_error.h"

namespace quorle::platform {

namespace {

http::Options updater_options() {
  http::Options o;
  o.connect_timeout = std::chrono::seconds(30);
  o.max_redirects = 5;
  // A stalled transfer ends instead of hanging the command forever.
  o.low_speed_bytes = 1;
  o.low_speed_time = std::chrono::seconds(60);
  o.user_agent = "quorle-updater";
  return o;
}

// Gives nothing unless the whole value is a number that fits: `12ab` leaves `ab` unread, and an
// overflow sets the error code.
std::optional<std::uint64_t> content_length(const http::Head& head) {
  auto v = head.header("Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

Result<FetchReply> fetch_bytes(const std::string& url, std::size_t limit) {
  FetchReply reply;
  bool too_big = false;
  http::StreamHandlers h;
  h.on_head = [&](const http::Head& head) {
    reply.status = head.status;
    return true;
  };
  h.on_data = [&](std::string_view chunk) {
    // Tested before appending, so the body never grows past the limit: with a limit of 10 and 8
    // bytes held, a piece of 2 fits and one of 3 ends the transfer.
    if (reply.body.size() + chunk.size() > limit) {
      too_big = true;
      return false;
    }
    reply.body.append(chunk);
    return true;
  };
  auto failure = http::stream({"GET", url, {}, {}}, updater_options(), h);
  if (too_big) return fail("回复超过 " + std::to_string(limit) + " 字节");
  if (failure) return fail(failure->message);
  return reply;
}

Result<long> fetch_to_fd(const std::string& url, int fd, const OnChunk& on_chunk) {
  long status = 0;
  std::optional<std::uint64_t> total;
  int write_errno = 0;
  http::StreamHandlers h;
  h.on_head = [&](const http::Head& head) {
    status = head.status;
    total = content_length(head);
    return true;
  };
  h.on_data = [&](std::string_view chunk) {
    if (status < 200 || status > 299) return true;  // an error page is read and dropped
    // One write may take only part of the piece, so the loop goes on from what is done.
    for (std::size_t done = 0; done < chunk.size();) {
      ssize_t w = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Saved at once, since later calls may change `errno` before the message is built.
        write_errno = errno;
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    // Reported after the whole piece is written, so progress never runs ahead of the file.
    if (on_chunk) on_chunk(chunk.size(), total);
    return true;
  };
  auto failure = http::stream({"GET", url, {}, {}}, updater_options(), h);
  if (write_errno) return fail("写入失败: " + os_error_text(write_errno));
  if (failure) return fail(failure->message);
  return status;
}

}  // namespace quorle::platform
