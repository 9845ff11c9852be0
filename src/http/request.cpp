/*
 * Serves one client connection on its own thread. start() sets a deadline for the whole request
 * head, parse_resource() reads the request line into a method, a decoded path and parameters,
 * skip_headers() drains the headers keeping Host, and route() hands the connection to the resource
 * the path names or answers 404 or 406. Every byte comes through readline(), which with
 * wait_within_deadline() stops a client that sends its head too slowly. do_request_start() runs
 * start() and then deletes the Request; start() closes fd whatever the handler threw.
 */
#include "http/request.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>

#include "common/log.h"
#include "common/platform.h"
#include "common/text_utils.h"
#include "http/response.h"
#include "observe/render.h"
#include "resources/resource_observe.h"
#include "resources/resource_playlist.h"
#include "resources/resource_stats.h"
#include "resources/resource_stream.h"
#include "resources/resource_updatecachemap.h"
#include "upstream/request_headers.h"
#include "upstream/request_target.h"

namespace {

// readline() stops after 4095 bytes of one line, and the rest of a longer line is read as the next
// line.
constexpr int32_t kLineLimit = 4096;

// The macOS flavour insists on the protocol token as well.
#if defined(SP_MACOS)
constexpr size_t kMinRequestTokens = 3;
#else
constexpr size_t kMinRequestTokens = 2;
#endif

constexpr const char* kInvalidRequest = "Invalid Request";
constexpr const char* kInvalidHeader = "Invalid header parameter";
constexpr const char* kInvalidUrl = "Invalid url parameter";
constexpr const char* kInvalidTimeline = "Invalid timeline parameter";
constexpr const char* kTypeJson = "application/json";
constexpr const char* kTypeStream = "application/octet-stream";
constexpr const char* kTypePlain = "plain/text";

}  // namespace

Http406::Http406(std::string message) : message(std::move(message)) {}
Http406::~Http406() = default;
const char* Http406::what() const noexcept { return message.c_str(); }

Param::Param(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}

Request::ThreadCreateFn Request::create_thread = &pthread_create;
std::chrono::milliseconds Request::head_timeout{30000};

Request::Request(int32_t fd, uint64_t max_buffer_size, Stats* stats, Watchdog* watchdog)
    : fd(fd), max_buffer_size(max_buffer_size), stats(stats), watchdog(watchdog) {}

// count starts at 1 and grows with each byte kept or CR dropped, so "GET\r\n" returns 5 and an
// empty line returns 1. A return of 0 means the stream ended, or the deadline passed, before any
// byte arrived.
int64_t Request::readline(std::string& line, int32_t max) {
  line.clear();
  if (max < 2) return 1;
  int64_t count = 1;
  for (;;) {
    if (!wait_within_deadline()) {
      head_expired = true;
      return count == 1 ? 0 : count;
    }
    char c;
    ssize_t r = ::read(fd, &c, 1);
    if (r == 1) {
      if (c == '\n') return count;
      if (c != '\r') line.push_back(c);
      ++count;
    } else if (r < 0 && errno == EINTR) {
      ++count;
    } else {
      // End of stream, or a failed read (the receive time-out, a reset): a
      // silent client must not hold its thread for thousands of time-outs.
      if (std::chrono::steady_clock::now() >= head_deadline) head_expired = true;
      return count == 1 ? 0 : count;
    }
    if (count >= max) return count;
  }
}

bool Request::wait_within_deadline() {
  const auto left = head_deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  // The socket's own receive time-out (10 s) bounds one read; near the
  // deadline it is shortened so that no read outlasts the deadline by more
  // than the slack, at one system call per slack at most.
  constexpr auto kSlack = std::chrono::milliseconds(50);
  // Example: with 9.98 s left and nothing set yet, the time-out becomes 9.98 s. It is set again
  // only once the time left falls more than 50 ms below that, so waiting near the deadline costs
  // one setsockopt per 50 ms.
  if (head_deadline != std::chrono::steady_clock::time_point::max() &&
      left < std::chrono::seconds(10) && left + kSlack < receive_wait_set) {
    // One microsecond is added so a tiny remainder never yields a zero time-out, which SO_RCVTIMEO
    // treats as no limit.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    receive_wait_set = left;
  }
  return true;
}

void Request::skip_headers() {
  std::string line;
  for (;;) {
    readline(line, kLineLimit);
    // readline() also leaves line empty at end of stream or after the deadline, so the loop cannot
    // spin on a closed or silent socket.
    if (line.empty()) return;
    // The match is case-insensitive, only the first Host header is kept, and the text after the
    // colon is trimmed.
    if (host_header.empty() && strncasecmp(line.c_str(), "Host:", 5) == 0) {
      host_header = line.substr(5);
      trim(host_header);
    }
  }
}

void Request::parse_resource() {
  LOG_TRACE("Request::parse_resource");
  std::string line;
  readline(line, kLineLimit);
  LOG_TRACE("Request::parse_resource -- readline: " << line);
  std::vector<std::string> tokens = split(line, ' ');
  LOG_TRACE("Request::parse_resource -- split");
  // An expired deadline also leaves too few tokens, and start() then leaves the 406 unanswered.
  if (tokens.size() < kMinRequestTokens) {
    LOG_PROGRESS("Invald Request");
    throw Http406(kInvalidRequest);
  }
  if (tokens[0] == "GET") {
    method = METHOD_GET;
    LOG_TRACE("it's GET");
  } else if (tokens[0] == "HEAD") {
    method = METHOD_HEAD;
  } else {
    // Other methods are not refused; route() serves them the way it serves GET.
    method = METHOD_OTHER;
  }
  LOG_TRACE("parse url");
  parse_url(tokens[1]);
  LOG_TRACE("after parse url");
}

// A three-state scan: the path runs to the first '?', each name to the next '=', and each value to
// the next '&'. The path and values are URL-decoded, names are not. Example:
// "/stream?url=a%3Ab&x=1" gives resource "/stream" with url="a:b" and x="1". A trailing name
// without '=' gets an empty value, and a lone trailing '?' adds no parameter.
void Request::parse_url(std::string target) {
  enum { PATH, NAME, VALUE } state = PATH;
  const size_t n = target.size();
  size_t start = 0;
  for (size_t pos = 0; pos <= n; ++pos) {
    const bool end = pos == n;
    const char c = end ? '\0' : target[pos];
    if (state == PATH && (end || c == '?')) {
      resource = target.substr(start, pos - start);
      url_decode(&resource);
      state = NAME;
    } else if (state == NAME && (end || c == '=')) {
      params.emplace_back(target.substr(start, pos - start), std::string());
      state = VALUE;
    } else if (state == VALUE && (end || c == '&')) {
      std::string& value = params.back().value;
      value = target.substr(start, pos - start);
      url_decode(&value);
      state = NAME;
    } else {
      continue;
    }
    start = pos + 1;
    if (start >= n) break;
  }
}

// With duplicate names the first wins; route() reads url, audio and timeline this way, but walks
// params itself for header and backup so every occurrence counts.
std::string* Request::get_param(const std::string& name) {
  for (Param& p : params)
    if (p.name == name) return &p.value;
  return nullptr;
}

int32_t Request::start_from() {
  const std::string* v = get_param("startFrom");
  return v ? static_cast<int32_t>(parse_long(*v)) : 0;
}

std::string not_found_reason(const std::string& resource) {
  std::string reason = resource;
  for (char& c : reason)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return reason + " Not Found";
}

void Request::respond_head(int code, const std::string& reason, const std::string& content_type) {
  Response(fd, code, reason, content_type).send();
}

void Request::respond_404(const std::string& resource) {
  respond_head(404, not_found_reason(resource), kTypePlain);
}

void Request::respond_406(const std::string& message) { respond_head(406, message, kTypePlain); }

void Request::head_too_slow() {
  // No reply: a client this slow is not one that reads it.
  LOG_ERR("request head not complete in time, closing connection");
}

void Request::not_found() {
  LOG_ERR("not found");
  respond_404(resource);
}

void Request::route() {
  const bool head = method == METHOD_HEAD;
  if (resource == "/stream" || resource == "/stream.ts") {
    // HEAD is answered before any parameter is checked, so it succeeds even without url.
    if (head) {
      respond_head(200, "Will try to stream...", kTypeStream);
      return;
    }
    const int32_t start_from_pos = start_from();
    std::string* url = get_param("url");
    if (url == nullptr) {
      respond_406(kInvalidRequest);  // nothing to stream from
      return;
    }
    if (!url_host_acceptable(*url)) {
      LOG_ERR("refused url parameter: " << encode_target_bytes(*url));
      respond_406(kInvalidUrl);
      return;
    }
    ResourceStream stream(url, fd, max_buffer_size, stats, start_from_pos);
    // Each header parameter is validated before streaming starts, and the first bad one ends the
    // request with 406.
    for (const Param& p : params) {
      if (p.name != "header") continue;
      header h;
      if (!parse_request_header(p.value, &h)) {
        respond_406(kInvalidHeader);  // fixed text: nothing of the input goes back
        return;
      }
      stream.request_headers.push_back(h);
    }
    if (const std::string* audio = get_param("audio")) stream.audio = *audio;
    if (const std::string* v = get_param("timeline")) {
      // Only the exact words continuous and source are accepted; without the parameter,
      // continuous_timeline keeps whatever ResourceStream holds.
      if (*v != "continuous" && *v != "source") {
        respond_406(kInvalidTimeline);
        return;
      }
      stream.continuous_timeline = *v == "continuous";
    }
    stream.share = share;
    for (const Param& p : params)
      if (p.name == "backup" && !p.value.empty()) stream.backup_urls.push_back(p.value);
    stream.serve();
  } else if (resource == "/playlist.m3u") {
    head ? respond_head(200, "OK", "audio/x-mpegurl") : ResourcePlaylist(fd, params, host_header).serve();
  } else if (resource == "/update-cache-map") {
    ResourceUpdateCacheMap(fd, get_param("chunk"), get_param("playlist")).serve();
  } else if (resource == "/stats.json") {
    if (head)
      respond_head(200, "OK", kTypeJson);
    else
      ResourceStats(fd, stats).serve();
  } else if (resource == "/watchdog") {
    Response reply(fd, 200, "OK", kTypeJson);
    // The reply is built first and sent after the ping, and HEAD gets the same 200 without
    // pinging.
    if (!head && watchdog) watchdog->ping();
    reply.send();
  } else if (resource == "/streams.json") {
    head ? respond_head(200, "OK", kStreamsContentType) : ResourceStreams(fd).serve();
  } else if (resource == "/metrics") {
    head ? respond_head(200, "OK", observe::kMetricsContentType) : ResourceMetrics(fd).serve();
  } else if (resource == "/status") {
    head ? respond_head(200, "OK", kStatusContentType) : ResourceStatus(fd).serve();
  } else {
    not_found();
  }
}

bool run_request_handler(const std::function<void()>& handler) {
  try {
    handler();
    return true;
  } catch (const std::exception& e) {
    LOG_ERR("request failed: " << e.what());
  } catch (const char* text) {
    LOG_ERR("request failed: " << text);
  } catch (...) {
    // Upstream code throws pointers to its own exception objects.
    LOG_ERR("request failed: unknown exception");
  }
  return false;
}

void Request::start() {
  LOG_TRACE("");
  LOG_TRACE("Request::start");
  LOG_TRACE("");
  LOG_TRACE("Request::start 1");
  head_deadline = std::chrono::steady_clock::now() + head_timeout;
  run_request_handler([this] {
    try {
      parse_resource();
    } catch (const Http406& e) {
      // A parse failure after the deadline is put down to slowness and gets no reply.
      if (head_expired) return head_too_slow();
      respond_406(e.what());  // headers are not read then
      return;
    }
    LOG_TRACE("");
    LOG_TRACE("Request::start 2");
    skip_headers();
    if (head_expired) return head_too_slow();
    LOG_TRACE("");
    LOG_TRACE("Request::start 3 << " << resource);
    observe::set_request_path(resource);
    route();
  });
  ::close(fd);
}

void Request::process() {
  LOG_TRACE("Request::process");
  // The thread may finish and free this Request before create_thread returns,
  // so the handle is stored by the thread itself.
  pthread_t t;
  // On failure the Request closes its socket and deletes itself here. In either case the caller
  // must not touch it after process() returns.
  int rc = create_thread(&t, nullptr, &do_request_start, this);
  if (rc != 0) {
    LOG_ERR("Couldn't start request thread: " << strerror(rc));
    ::close(fd);
    delete this;
  }
  LOG_TRACE("Request::process end");
}

void* do_request_start(void* arg) {
  Request* request = static_cast<Request*>(arg);
  request->thread = pthread_self();
  LOG_TRACE("do_request_start");
  platform::lower_thread_priority(30);
  pthread_detach(pthread_self());
  LOG_TRACE("pthread_detach");
  request->start();
  LOG_TRACE("after start");
  delete request;
  return nullptr;
}
