#pragma once
// The two GETs of the updater: the feed into memory and the package into a
// file, over the shared HTTP client.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "records/result.h"

namespace quorle::platform {

struct FetchReply {
  long status = 0;
  std::string body;
};

// GETs `url` (http or https, redirects followed) into memory. A body larger
// than `limit` bytes fails. Fails only when no answer came; any status is a reply.
Result<FetchReply> fetch_bytes(const std::string& url, std::size_t limit);

// Called for each piece of the body as it arrives: its size, and the whole
// body's size when the server announced it.
using OnChunk = std::function<void(std::size_t chunk, std::optional<uint64_t> total)>;

// GETs `url` and writes a 2xx body to the open descriptor `fd`, piece by piece.
// The reply's status comes back (a body of any other status is not written);
// fails when no answer came or writing failed.
Result<long> fetch_to_fd(const std::string& url, int fd, const OnChunk& on_chunk);

}  // namespace quorle::platform
