/*
 * Runs HTTP requests over libcurl easy handles, one new handle per hop, and builds in-memory
 * replies and resumable file downloads on that. Control runs from fetch or download_to_file into
 * stream, which loops over redirects and calls perform for one hop at a time. A Transfer links
 * perform with libcurl's callbacks: on_header fills its head and notes a redirect target, on_write
 * passes the body to the caller's handlers, and on_progress polls the cancel flag. stream then
 * reads the Transfer to return, fail or set up the next hop. The remaining helpers parse and
 * redact URLs, read header values and decode body text.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/os_error.h"
#include "records/utf8.h"

namespace quorle::platform::http {

namespace {

// The size test comes first because std::equal is given no end for b and would read past a shorter
// one. Folding covers A to Z only and does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// CR and LF are stripped at the back only, which is enough for the line ending libcurl leaves on a
// header line; a bare CR LF line becomes empty, and on_header relies on that to see the end of a
// head.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Every "scheme://..." inside a free text (libcurl's messages) redacted.
std::string scrub(std::string text) {
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    std::size_t begin = pos;
    // Walks back from the colon over letters, digits, plus, minus and dot, the characters a scheme
    // may hold, so that the whole URL goes to redact_url and not just its tail.
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '+' ||
                         text[begin - 1] == '-' || text[begin - 1] == '.'))
      --begin;
    // A quote ends the URL as white space does, since messages often quote the URL they name.
    std::size_t end = text.find_first_of(" \t\r\n'\"", pos);
    if (end == std::string::npos) end = text.size();
    std::string clean = redact_url(std::string_view(text).substr(begin, end - begin));
    text.replace(begin, end - begin, clean);
    // Searching resumes after the redacted text. It still holds its own scheme separator, so
    // resuming at the old position would find the same URL again and loop for ever.
    pos = begin + clean.size();
  }
  return text;
}

// libcurl's global set-up must not run twice at once, and requests may start on several threads;
// call_once makes later callers wait until the first has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The state of one transfer shared with libcurl's callbacks.
struct Transfer {
  // The three pointers are borrowed: the handlers and the flag belong to stream's caller, the URL
  // to stream's current hop, and they must outlive perform.
  const StreamHandlers* handlers = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const std::string* url = nullptr;  // of this hop, for a relative Location
  bool follow = false;
  // Holds the most recent head only; on_header replaces it at each status line.
  Head head;
  bool head_done = false;
  // Records that a handler returned false. libcurl reports that only as a write error, so perform
  // needs this flag to tell a wanted stop from a broken transfer.
  bool stopped = false;
  bool timed_out = false;  // libcurl's time limit (or low-speed limit) ended it
  // Set when the final head of this hop is a redirect that is to be followed:
  // its body is dropped and the handlers never see it.
  std::optional<std::string> redirect_to;

  // Runs on_head at most once per hop, because head_done is set before the call. on_write calls
  // this ahead of the first body bytes, and perform calls it after a transfer that brought no
  // body, so on_head comes before on_data in both cases.
  bool deliver_head() {
    if (head_done) return true;
    head_done = true;
    if (handlers->on_head && !handlers->on_head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// Other 3xx replies, such as 300 or 304, are not followed and reach the handlers as final replies.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Setting a second URL on a handle that already holds one makes libcurl resolve it against the
// first: with a base path of /a/b, a location of c gives /a/c. Any scheme is accepted here; stream
// checks the scheme before it sends the next hop.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  // The string from curl_url_get belongs to libcurl's allocator, so it is copied and then released
  // with curl_free.
  curl_free(out);
  return s;
}

namespace {

// libcurl calls this once per complete header line, without a terminating NUL. Returning anything
// but size * n would abort the transfer, so a line that cannot be understood is skipped and still
// counted as taken.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply (an interim 1xx before the final one): start its head afresh.
    t->head = Head{};
    t->head.url = *t->url;
    t->redirect_to.reset();
    // The code is the three characters after the first space, which works for "HTTP/1.1 200 OK" as
    // well as for "HTTP/2 200". If they are not digits, the status stays 0.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long status = 0;
      std::from_chars(code.data(), code.data() + code.size(), status);
      t->head.status = status;
    }
    return size * n;
  }
  if (trim(line).empty()) {  // the end of a head
    // The decision waits for the blank line because Location may stand anywhere in the head.
    // Without a Location, or with one that does not resolve, redirect_to stays empty and the 3xx
    // reply is handed over as the final one.
    if (t->follow && is_followed_redirect(t->head.status))
      if (auto loc = t->head.header("Location")) t->redirect_to = resolve_location(*t->url, *loc);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

// The body of a redirect that will be followed is counted as taken but dropped. Returning 0 for a
// non-empty chunk makes libcurl end the transfer with a write error, which perform reports as
// Stopped.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->redirect_to) return size * n;
  if (!t->deliver_head()) return 0;
  if (t->handlers->on_data && !t->handlers->on_data(std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

// A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl also
// calls this while no data moves, though less often, so a cancel on an idle connection may take
// about a second to be noticed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load() ? 1 : 0;
}

bool is_http_scheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  return iequals(url.substr(0, colon), "http") || iequals(url.substr(0, colon), "https");
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Refuses header lines that would not go out as written: a CR or LF in a value
// (a key from outside) would start a header of its own. The value is never
// quoted in the error: it is often a secret.
std::optional<Failure> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Names are held to a tighter rule than values: not empty, and no space, colon or byte from
    // 0x80 up. The cast to unsigned matters where char is signed, as those high bytes would
    // otherwise be negative and count as control characters.
    bool name_ok = !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return is_control(u) || u == ' ' || u == ':' || u >= 0x80;
    });
    if (!name_ok) return Failure{Failure::Setup, "invalid header name", std::nullopt};
    // Bytes from 0x80 up may pass in a value. A NUL is refused with the other control characters,
    // which also matters because perform hands each line to libcurl as a C string that would end
    // there.
    bool value_ok = std::none_of(value.begin(), value.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return is_control(u) && u != '\t';
    });
    if (!value_ok) return Failure{Failure::Setup, "invalid header value for " + name, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

// A URL that does not parse matches nothing, so in doubt stream drops the credential headers.
// Default ports are filled in by parse_url, so an https URL with port 443 written out and one
// without a port are the same origin.
bool same_origin(const std::string& a, const std::string& b) {
  auto x = parse_url(a), y = parse_url(b);
  if (!x || !y) return false;
  return x->scheme == y->scheme && iequals(x->host, y->host) && x->port == y->port;
}

namespace {

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// One request and its reply; a followed redirect comes back in `t.redirect_to`.
std::optional<Failure> perform(const Request& request, const Options& options, Transfer& t) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Failure{Failure::Setup, "cannot create an HTTP handle", std::nullopt};
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append returns the head of the list, usually the same pointer. The release before
  // the reset keeps the unique_ptr from freeing nodes that are still in the list.
  auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  // libcurl reads "Name:" with nothing after it as an order to leave that header out; "Name;" is
  // its form for sending a header with an empty value.
  for (const auto& [k, v] : request.headers) add_header(v.empty() ? k + ";" : k + ": " + v);
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const auto& r : options.resolve) resolve.reset(curl_slist_append(resolve.release(), r.c_str()));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process when
  // several threads make requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // libcurl switches its progress callback off by default; without this line on_progress would not
  // run and the cancel flag would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // The form, the bodyless HEAD and the plain body exclude each other, and the form is tested
  // first, so a request with a form ignores its body field. A plain GET without a body matches no
  // branch and keeps libcurl's default.
  if (request.form) {
    mime.reset(curl_mime_init(c));
    for (const auto& p : *request.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      // The explicit size lets a part hold NUL bytes.
      curl_mime_data(part, p.value.data(), p.value.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    if (request.method == "POST")
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    else
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl keeps this pointer and does not copy the bytes, so request.body must stay unchanged
    // until curl_easy_perform returns. The size is given separately because the body may contain
    // NUL bytes. CURLOPT_POSTFIELDS alone would make the method POST, hence the custom method word
    // set above for the others.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  if (options.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  }
  if (options.receive_buffer > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, options.receive_buffer);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string for CURLOPT_PROXY also turns off the proxies from the environment. With
  // env_proxy set and no explicit proxy, the option is left alone so that libcurl looks at the
  // environment itself.
  if (!options.proxy.empty())
    curl_easy_setopt(c, CURLOPT_PROXY, options.proxy.c_str());
  else if (!options.env_proxy)
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (options.http1_only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options.ipv4_only) curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.tcp_keepalive_idle.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive_idle.count()));
  }
  if (options.max_connection_age.count() > 0)
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options.max_connection_age.count()));

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    if (t.redirect_to) return std::nullopt;
    // A reply without a body, such as a 204 or the answer to a HEAD, has not called on_write, so
    // its head is delivered here. After a body this call does nothing.
    if (!t.deliver_head()) return Failure{Failure::Stopped, "stopped by the caller", t.head};
    return std::nullopt;
  }
  t.redirect_to.reset();
  // libcurl uses this one code for the connect, total and low-speed limits alike; stream compares
  // clocks to see whether the total limit was the cause.
  t.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  // The error buffer has the more detailed text but may be left empty, in which case the generic
  // text for the code is used.
  std::string message = scrub(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  if (t.stopped) return Failure{Failure::Stopped, "stopped by the caller", t.head};
  // Tested after stopped, so a handler's own stop is reported as Stopped even if the cancel flag
  // was raised meanwhile.
  if (rc == CURLE_ABORTED_BY_CALLBACK && options.cancel && options.cancel->load())
    return Failure{Failure::Cancelled, "cancelled", t.head_done ? std::optional<Head>(t.head) : std::nullopt};
  // A reply whose head arrived failed in its body; otherwise nothing came back.
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (t.head_done || code != 0) return Failure{Failure::Body, message, t.head};
  return Failure{Failure::Send, message, std::nullopt};
}

// Takes the caller's options, not those of the hop, so the message names the full limit and not
// the remainder the last hop was given. The presence of a head decides between Body and Send.
Failure timed_out(const Options& options, std::optional<Head> head) {
  return Failure{head ? Failure::Body : Failure::Send,
                 "request timed out after " + std::to_string(options.total_timeout.count()) + " ms", std::move(head)};
}

}  // namespace

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

bool is_credential_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "x-api-token");
}

std::optional<Failure> stream(const Request& request, const Options& options, const StreamHandlers& handlers) {
  global_init();
  // One check is enough for all hops, since the redirect steps below only remove headers. Headers
  // that download_to_file adds are covered too, as it adds them before calling stream.
  if (auto bad = check_headers(request.headers)) return bad;
  // The time limit holds for the whole request: each hop gets what is left.
  const auto began = std::chrono::steady_clock::now();
  const bool limited = options.total_timeout.count() > 0;
  Options hop_options = options;
  Request hop = request;
  for (long redirects = 0;; ++redirects) {
    if (!is_http_scheme(hop.url))
      return Failure{
          Failure::Setup,
          (redirects == 0 ? "only http and https URLs are allowed: " : "redirect refused, only http and https: ") +
              redact_url(hop.url),
          std::nullopt};
    if (limited) {
      // With a limit of 30000 ms and 1200 ms used by the first hop, the second gets 28800 ms. A
      // remainder of zero must end here, because perform takes 0 to mean no limit at all.
      const auto left = options.total_timeout -
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      if (left.count() <= 0) return timed_out(options, std::nullopt);
      hop_options.total_timeout = left;
    }
    // A new Transfer per hop keeps the head and flags of a redirect out of the next reply. Its url
    // points into hop, so hop may be replaced only after perform has returned, as the end of the
    // loop does.
    Transfer t;
    t.handlers = &handlers;
    t.cancel = options.cancel;
    t.url = &hop.url;
    t.follow = options.follow_redirects;
    t.head.url = hop.url;
    // A time-out is reworded as the total limit only when that limit has nearly run out: with
    // 30000 ms, from 29900 ms on. An earlier one came from the connect or low-speed limit and
    // keeps libcurl's message.
    if (auto f = perform(hop, hop_options, t)) {
      // libcurl's clock may end a hop a little before ours says the time is up.
      if (limited && t.timed_out &&
          std::chrono::steady_clock::now() - began >= options.total_timeout - std::chrono::milliseconds(100))
        return timed_out(options, f->head);
      return f;
    }
    if (!t.redirect_to) return std::nullopt;
    // With max_redirects at 10, ten redirects are followed and the eleventh fails, so up to eleven
    // requests are sent. At 0 the first redirect fails.
    if (redirects >= options.max_redirects)
      return Failure{Failure::Send, "Maximum (" + std::to_string(options.max_redirects) + ") redirects followed",
                     std::nullopt};
    if (options.check_redirect)
      if (auto refused = options.check_redirect(*t.redirect_to)) return Failure{Failure::Setup, *refused, std::nullopt};

    // The next hop is built from the current one, not from the original request, so credential
    // headers dropped at one origin change stay dropped even if a later redirect leads back to the
    // first origin.
    Request next = hop;
    next.url = *t.redirect_to;
    if (!same_origin(hop.url, next.url))
      std::erase_if(next.headers, [](const auto& h) { return is_credential_header(h.first); });
    // As browsers do: 303 always, and 301/302 after a POST, go on as a GET without the body.
    const long status = t.head.status;
    // 307 and 308 keep the method and the body, and so does a 301 or 302 after a method other than
    // POST. A HEAD stays a HEAD after a 303. Content-Type goes with the body it described.
    if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
      next.method = "GET";
      next.body.clear();
      next.form.reset();
      std::erase_if(next.headers, [](const auto& h) { return iequals(h.first, "Content-Type"); });
    }
    hop = std::move(next);
  }
}

// Both handlers stop the stream by returning false, which stream reports as Stopped; too_long is
// therefore tested before the stream's own result, so that the caller gets the size error instead.
std::variant<Response, Failure> fetch(const Request& request, const Options& options) {
  Response out;
  bool too_long = false;
  StreamHandlers h;
  h.on_head = [&](const Head& head) {
    out.head = head;
    // A declared length past the cap is refused before any of the body is read.
    auto length = head.header("Content-Length");
    // A missing or unreadable length leaves too_long false; on_data then enforces the cap on the
    // bytes that really arrive.
    std::uint64_t n = 0;
    if (length && std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc() &&
        n > options.max_body)
      too_long = true;
    return !too_long;
  };
  h.on_data = [&](std::string_view chunk) {
    // The body never grows past max_body, so the subtraction cannot wrap, while adding the two
    // sizes might. With a cap of 8388608 and 8388000 bytes held, a chunk of 608 still fits and one
    // of 609 is refused.
    if (chunk.size() > options.max_body - out.body.size()) {
      too_long = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  auto f = stream(request, options, h);
  if (too_long)
    return Failure{Failure::Body, "reply body larger than " + std::to_string(options.max_body) + " bytes", out.head};
  if (f) return *f;
  return out;
}

namespace {

// write may take fewer bytes than offered, so the loop goes on with the rest; a call interrupted
// by a signal is repeated. err is set only when the result is false.
bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Streams the reply through a memory block into the caller's descriptor, which stays open. The
// head handler decides whether the file is continued or emptied before any byte is written, and
// relies on O_APPEND to put the writes at the file's current end.
std::variant<FileDownloadDone, Failure> download_to_file(const Request& request, const Options& options,
                                                         const FileDownload& download) {
  const int fd = download.fd;
  if (fd < 0) return Failure{Failure::File, os_error_text(EBADF), std::nullopt};
  struct stat st;
  std::uint64_t offset = 0;
  // If the length cannot be read, offset stays 0 and the whole file is requested. A file of 1000
  // bytes gives "bytes=1000-", which asks for everything from the 1001st byte on.
  if (download.resume && ::fstat(fd, &st) == 0) offset = static_cast<std::uint64_t>(st.st_size);

  Request req = request;
  if (offset > 0) {
    req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    if (!download.if_range.empty()) req.headers.emplace_back("If-Range", download.if_range);
  }

  FileDownloadDone done;
  std::optional<Failure> local;  // a failure of ours inside a handler
  // Received bytes are written in large blocks: one write per libcurl read costs
  // more than the loopback network does.
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  std::string pending;
  // The block is cleared even when the write fails, so the last flush after stream does not write
  // it a second time. Only the first local failure is kept, as it is the cause of what follows.
  auto write_pending = [&] {
    int err = 0;
    const bool ok = write_all(fd, pending, err);
    pending.clear();
    if (!ok && !local) local = Failure{Failure::File, os_error_text(err), done.head};
    return ok;
  };
  StreamHandlers h;
  h.on_head = [&](const Head& head) {
    done.head = head;
    // This test comes before the file is touched, so an error reply leaves the partial file as it
    // was.
    if (head.status < 200 || head.status > 299) {
      local = Failure{Failure::Status, status_text(head.status), head};
      return false;
    }
    if (head.status == 206 && offset > 0) {
      auto range = head.header("Content-Range");
      auto parsed = range ? parse_content_range(*range) : std::nullopt;
      // The bytes will land at the file's end whatever range the server chose, so a start other
      // than the present length would leave a gap or a repeat in the file.
      if (!parsed || parsed->start != offset) {
        local =
            Failure{Failure::Body,
                    "partial reply does not continue the file (Content-Range: " + range.value_or("none") + ")", head};
        return false;
      }
      done.kept = offset;
    } else {
      // The whole file came back: start it again.
      if (::ftruncate(fd, 0) != 0) {
        local = Failure{Failure::File, os_error_text(errno), head};
        return false;
      }
      done.kept = 0;
    }
    // The file has already been emptied at this point if it is not being continued, so a refusal
    // by the caller does not bring its old content back.
    if (download.on_head && !download.on_head(done.kept, head)) return false;
    return true;
  };
  h.on_data = [&](std::string_view chunk) {
    if (pending.empty()) pending.reserve(kBlock);
    pending.append(chunk);
    // Chunks gather until at least 4194304 bytes are held. on_chunk therefore reports bytes
    // received, some of which may still be in memory.
    if (pending.size() >= kBlock && !write_pending()) return false;
    done.received += chunk.size();
    if (download.on_chunk && !download.on_chunk(done.kept, done.received, done.head)) return false;
    return true;
  };
  Options opt = options;
  if (opt.receive_buffer <= 0) opt.receive_buffer = 1L << 20;
  auto f = stream(req, opt, h);
  if (!pending.empty()) write_pending();  // what arrived before a failure stays for a resume
  // A local failure goes first: when it arose in a handler, stream knows it only as Stopped. The
  // final flush can also fail after stream itself succeeded.
  if (local) return *local;
  if (f) return *f;
  if (::fsync(fd) != 0) return Failure{Failure::File, os_error_text(errno), done.head};
  return done;
}

// "bytes 100-199/1000" gives start 100 and total 1000. The last position, 199, must be a number
// but is not kept, nor compared with the start. A star leaves its field empty; any other malformed
// part rejects the whole value.
std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = trim(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be digits: from_chars alone would accept "12x" as 12.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return n;
  };
  ContentRange out;
  std::string_view range = v.substr(0, slash), total = v.substr(slash + 1);
  if (total != "*") {
    out.total = number(total);
    if (!out.total) return std::nullopt;
  }
  if (range != "*") {
    auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    out.start = number(range.substr(0, dash));
    if (!out.start || !number(range.substr(dash + 1))) return std::nullopt;
  }
  return out;
}

// The returned views point at string literals, so they stay valid for the life of the program.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(long status) {
  std::string out = std::to_string(status);
  if (auto r = reason_phrase(status); !r.empty()) out.append(" ").append(r);
  return out;
}

std::string redact_url(std::string_view url) {
  // Query and fragment are cut first, so a slash or an @ inside them cannot mislead the search for
  // the host.
  std::string out(url.substr(0, url.find_first_of("?#")));
  auto scheme = out.find("://");
  std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  auto slash = out.find('/', host);
  // Looks for the last @ before the path, so one inside the path is left alone. For an https URL
  // the separator is at 5 and the host part begins at 8; everything from there through the @ is
  // erased.
  auto at = out.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at != std::string::npos && at >= host) out.erase(host, at + 1 - host);
  return out;
}

Result<UrlParts> parse_url(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail("out of memory");
  std::string text(url);
  // Schemes libcurl cannot fetch are accepted too, since this only takes a URL apart; the limit to
  // http and https is kept by stream.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, flags) != CURLUE_OK || !p) return std::nullopt;
    std::string s(p);
    curl_free(p);
    return s;
  };
  UrlParts out;
  out.scheme = part(CURLUPART_SCHEME, 0).value_or("");
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  out.host = part(CURLUPART_HOST, 0).value_or("");
  // libcurl returns an IPv6 host in its brackets.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  // Without a flag asking for the default, libcurl yields no port when the URL has none, and the
  // table below fills it in. For a scheme outside the table the port stays empty.
  if (auto p = part(CURLUPART_PORT, 0)) {
    unsigned v = 0;
    auto [e, ec] = std::from_chars(p->data(), p->data() + p->size(), v);
    if (ec == std::errc() && e == p->data() + p->size() && v <= 65535) out.port = static_cast<std::uint16_t>(v);
  }
  if (!out.port) {
    static const std::pair<std::string_view, std::uint16_t> defaults[] = {
        {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};
    for (const auto& [s, p] : defaults)
      if (out.scheme == s) out.port = p;
  }
  return out;
}

namespace {

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  // For text/html; charset="ISO-8859-1"; x=y the first semicolon is at 9; the value is cut at the
  // next semicolon and loses its quotes, leaving ISO-8859-1. A parameter of another name only
  // moves the search on, and the first charset wins.
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    std::string_view param = trim(content_type.substr(pos + 1));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view v = trim(param.substr(eq + 1));
      if (auto end = v.find(';'); end != std::string_view::npos) v = trim(v.substr(0, end));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    ++pos;
  }
  return {};
}

}  // namespace

// Text in other charsets goes through ICU to UTF-16 and from there to UTF-8. Each ICU failure on
// the way falls back to reading the original bytes as UTF-8, so the caller gets text in any case.
std::string body_text(const Head& head, std::string_view body) {
  std::string charset = charset_of(head.header("Content-Type").value_or(""));
  if (charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8")) return utf8::lossy(body);
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset.c_str(), &err);
  if (U_FAILURE(err) || !conv) return utf8::lossy(body);  // an unknown label reads as UTF-8
  std::u16string wide(body.size() * 2 + 16, u'\0');
  // ICU functions return at once when the code passed in already holds a failure, so it is reset
  // before each step.
  err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), body.data(),
                            static_cast<int32_t>(body.size()), &err);
  ucnv_close(conv);
  if (U_FAILURE(err)) return utf8::lossy(body);
  // One UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for its
  // two units; 10 units get 34 bytes here. The string is cut to the real length at the end.
  std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
  int32_t len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return utf8::lossy(body);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace quorle::platform::http
