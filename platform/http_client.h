#pragma once
// The application's one HTTP client (libcurl underneath).
//
// One call is one request on its own connection: nothing is shared between
// calls, so any thread may make them at once. Only http and https URLs are
// fetched, also after a redirect. URLs are never logged or put in error texts
// with their user-info or query (they may carry keys): use `redact_url`.
//
// Header names and values are checked before anything is sent: a CR, LF or
// other control character (a tab is allowed in values) refuses the request,
// so a key or token from outside cannot add headers of its own. Redirects are
// followed here, not by libcurl, so that the credential headers (see
// `is_credential_header`) are dropped once a redirect leaves the origin.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/result.h"

namespace quorle::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart form.
struct FormPart {
  std::string name;
  std::string value;         // the part's bytes
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: none written
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent in this order, after the defaults of the options
  std::string body;  // sent when not empty (or when the method is not GET/HEAD)
  // When set, the body is this multipart/form-data form, parts in this order,
  // with a generated boundary in its Content-Type; `body` is then ignored.
  std::optional<std::vector<FormPart>> form{};
};

// What fetch keeps of a reply body unless told otherwise: chat and service
// replies are JSON of a few MB at most; large files go through download_to_file.
inline constexpr std::size_t kMaxReplyBody = 8u << 20;

struct Options {
  std::chrono::milliseconds connect_timeout{0};  // connection set-up limit; 0: libcurl's default
  std::chrono::milliseconds total_timeout{0};    // whole request, redirects included; 0: none
  // Give up when fewer than `low_speed_bytes` per second arrive for `low_speed_time`.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  bool follow_redirects = true;
  long max_redirects = 10;
  // Asked before each redirect is followed, with the absolute target URL: a
  // text refuses the hop, and the request fails with it (Failure::Setup).
  std::function<std::optional<std::string>(const std::string& url)> check_redirect;
  // An explicit proxy URL for this request; empty: none.
  std::string proxy;
  // Whether libcurl may take a proxy from the environment (http_proxy,
  // HTTPS_PROXY, ALL_PROXY, NO_PROXY) when no explicit one is given.
  bool env_proxy = true;
  bool http1_only = false;
  bool ipv4_only = false;
  // Fixed resolutions "host:port:address" that bypass the resolver.
  std::vector<std::string> resolve;
  std::string user_agent;
  std::chrono::seconds tcp_keepalive_idle{0};  // 0: keep-alive off
  std::chrono::seconds max_connection_age{0};  // 0: libcurl's default
  // Set to true from any thread to stop the request.
  const std::atomic<bool>* cancel = nullptr;
  // fetch: the most reply body kept in memory; a longer one fails (Failure::Body).
  std::size_t max_body = kMaxReplyBody;
  // libcurl's receive buffer in bytes; 0: libcurl's default (16 KiB), or 1 MiB for
  // download_to_file, where small reads cost more than the network.
  long receive_buffer = 0;
};

// The final reply's status line and headers.
struct Head {
  std::string url;  // of the request this reply answers (the last hop's)
  long status = 0;
  Headers headers;  // in arrival order; names as sent
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;
};

// How a request failed.
struct Failure {
  enum Kind {
    Setup,      // bad URL, refused scheme, client could not be built
    Send,       // no reply arrived (resolve, connect, TLS, time-out before the head)
    Status,     // download_to_file: the reply's status was not a success
    Body,       // the reply began but its body failed (dropped, time-out, damaged)
    File,       // download_to_file: the local file could not be written
    Stopped,    // a handler asked to stop
    Cancelled,  // the cancel flag was raised
  } kind;
  std::string message;       // libcurl's or the system's text, URLs redacted
  std::optional<Head> head;  // when a reply began
};

// Handlers of a streamed request; any may be empty. Returning false stops the
// request with Failure::Stopped.
struct StreamHandlers {
  // The final reply's head, before its first body byte (or at its end when it
  // has no body).
  std::function<bool(const Head&)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
};

// Sends the request and hands the reply over as it arrives. Nothing on success.
std::optional<Failure> stream(const Request& request, const Options& options, const StreamHandlers& handlers);

// Sends the request and collects the whole reply, whatever its status. A body
// longer than `options.max_body` is not collected: Failure::Body.
std::variant<Response, Failure> fetch(const Request& request, const Options& options);

// A download into a local file that continues a partial file.
struct FileDownload {
  // The file, open for writing with O_APPEND (not taken): the caller opened
  // and checked it, so the download writes only where the caller looked.
  int fd = -1;
  // Ask for the rest of an existing file with a Range header. A 206 reply is
  // appended (its Content-Range must start at the file's length); any other
  // success reply replaces the file.
  bool resume = true;
  // Sent as If-Range with a resumed request (an ETag or Last-Modified value of
  // the earlier reply), so a changed file comes back whole instead of spliced.
  std::string if_range;
  // After each chunk has been received: bytes kept from before this reply (the
  // resumed offset, 0 when the file was replaced), bytes of this reply so far.
  // Chunks are written in blocks of a few MB; every received byte is in the
  // file, and synced, when download_to_file returns, whatever the outcome.
  std::function<bool(std::uint64_t kept, std::uint64_t received, const Head& head)> on_chunk;
  // Once the reply's head has been accepted (the file is then open at the
  // right place). `kept` as above.
  std::function<bool(std::uint64_t kept, const Head& head)> on_head;
};

struct FileDownloadDone {
  Head head;
  std::uint64_t kept = 0;      // bytes of the earlier file that were continued
  std::uint64_t received = 0;  // bytes of this reply
};

// A reply with a status outside 200..299 is Failure::Status (its body is not
// written); the file keeps what it held.
std::variant<FileDownloadDone, Failure> download_to_file(const Request& request, const Options& options,
                                                         const FileDownload& download);

// "bytes=N-" of `Content-Range: bytes N-M/T`: the reply's start and its total (when not "*").
struct ContentRange {
  std::optional<std::uint64_t> start;  // none for "bytes */T"
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// The reply body as UTF-8 text, decoded by the charset its Content-Type
// names (UTF-8 when none or an unknown one is named); undecodable bytes
// become U+FFFD.
std::string body_text(const Head& head, std::string_view body);

// Authorization and x-api-token: never sent on to another origin.
bool is_credential_header(std::string_view name);

// The standard reason phrase of a status ("Range Not Satisfiable"), or "" for
// one without a registered phrase.
std::string_view reason_phrase(long status);
// "416 Range Not Satisfiable" (the number alone without a phrase).
std::string status_text(long status);

// The URL without user-info, query and fragment, for logs and error texts.
std::string redact_url(std::string_view url);

// A redirect's `location` resolved against the URL it came from (it may be
// relative); none when either does not parse.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

// Same scheme, host (ASCII case-insensitive) and port.
bool same_origin(const std::string& a, const std::string& b);

// The URL's scheme, host and port (the scheme's default when none is written).
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  std::optional<std::uint16_t> port;
};
Result<UrlParts> parse_url(std::string_view url);

}  // namespace quorle::platform::http
