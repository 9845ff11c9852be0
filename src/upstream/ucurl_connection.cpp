// URL splitting, cache-server substitution and the connection of a UCurl:
// opening, reuse, closing, and single sends and receives with their waits.
#include <algorithm>
#include <memory>

#include "cachemap/cachemap.h"
#include "common/log.h"
#include "upstream/idle_connections.h"
#include "upstream/proxy.h"
#include "upstream/tcp_transport.h"
#include "upstream/tls_transport.h"
#include "upstream/ucurl.h"
#include "upstream/ucurl_support.h"

UCurlTimeouts ucurl_timeouts;

void ucurl_timeouts_reset() {
  const UCurlTimeouts d;
  ucurl_timeouts.connect_ms = d.connect_ms.load();
  ucurl_timeouts.send_ms = d.send_ms.load();
  ucurl_timeouts.status_line_ms = d.status_line_ms.load();
  ucurl_timeouts.header_ms = d.header_ms.load();
  ucurl_timeouts.string_body_ms = d.string_body_ms.load();
  ucurl_timeouts.stream_body_ms = d.stream_body_ms.load();
  ucurl_timeouts.attempt_pause_ms = d.attempt_pause_ms.load();
}

UCurlException::UCurlException(std::string m) : message(std::move(m)) {}
UCurlException::~UCurlException() {}
const char* UCurlException::what() const noexcept { return message.c_str(); }

UCurlExceptionRecvError::UCurlExceptionRecvError(std::string m) : message(std::move(m)) {}
UCurlExceptionRecvError::~UCurlExceptionRecvError() {}
const char* UCurlExceptionRecvError::what() const noexcept { return message.c_str(); }

UCurl::UCurl()
    : fd(-1),
      idle(false),
      is_https(0),
      connected_https(0),
      http11(0),
      connected_port(-1),
      port(0),
      cache_type(0),
      cipher_ctx(nullptr),
      iv(),
      body_position(0),
      requested_from(0),
      status(0) {}

UCurl::~UCurl() {
  if (fd >= 0) release_connection();
  release_cipher();
}

void UCurl::parse_url(std::string* url) {
  LOG_OUT("parse URL: " << *url);
  std::string s = *url;
  size_t sep = s.find("://");
  std::string scheme = sep == std::string::npos ? s : s.substr(0, sep);
  cache_type = 0;
  if (scheme == "http") {
    is_https = 0;
    s.erase(0, 7);
  } else if (scheme == "https") {
    is_https = 1;
    s.erase(0, 8);
  } else {
    throw new UCurlException(scheme);
  }

  const int default_port = is_https ? 443 : 80;
  if (!s.empty() && s[0] == '[') {
    parse_bracketed_authority(url, &s, default_port);
    path = s;
    return;
  }

  size_t colon = s.find(':');
  size_t slash = s.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
    host = s.substr(0, colon);
    s.erase(0, colon + 1);
    slash = s.find('/');
    port = static_cast<int>(std::max(0L, leading_number(s.substr(0, slash))));
    s = slash == std::string::npos ? "/" : s.substr(slash);
    path = s;
    return;
  }

  port = default_port;
  if (slash == std::string::npos) {
    host = s;
    s = "/";
  } else {
    host = s.substr(0, slash);
    s.erase(0, slash);
  }

  if (host == "@" || host == "~") {
    bool segment = host == "@";
    CacheMap* map = segment ? cache_map : cache_map_playlist;
    std::string t = map ? map->getServerFor(s) : std::string();
    if (t.empty())
      throw new UCurlException(segment ? "No cache server found" : "No playlist cache server found");
    cache_type = segment ? 1 : 2;
    cache_server = t;
    // An IPv6 server is written in brackets, "[fd00::2]:80".
    const size_t close = t[0] == '[' ? t.find(']') : 0;
    const size_t c = close == std::string::npos ? close : t.find(':', close);
    long p = c == std::string::npos ? -1 : leading_number(t, c + 1);
    if (p < 1 || p > 65535 || (t[0] == '[' && c != close + 1)) {
      // A server we could never reach would be picked again and again.
      invalidate_current_cache_server();
      cache_type = 0;
      throw new UCurlException("Unusable cache server: " + t);
    }
    host = t[0] == '[' ? t.substr(1, close - 1) : t.substr(0, c);
    port = static_cast<int>(p);
  }
  path = s;
}

void UCurl::parse_bracketed_authority(const std::string* url, std::string* s, int default_port) {
  const size_t close = s->find(']');
  const size_t slash = s->find('/');
  if (close == std::string::npos || (slash != std::string::npos && slash < close))
    throw new UCurlException("Bad IPv6 address in URL: " + *url);
  host = s->substr(1, close - 1);
  port = default_port;
  size_t rest = close + 1;
  if (rest < s->size() && (*s)[rest] == ':') {
    const size_t end = s->find('/', rest);
    port = static_cast<int>(std::max(0L, leading_number(s->substr(rest + 1, end - rest - 1))));
    rest = end;
  } else if (rest < s->size() && (*s)[rest] != '/') {
    throw new UCurlException("Bad IPv6 address in URL: " + *url);
  }
  *s = rest >= s->size() ? std::string("/") : s->substr(rest);
}

void UCurl::invalidate_current_cache_server() {
  if (cache_type == 1 && cache_map) cache_map->invalidateServer(cache_server);
  if (cache_type == 2 && cache_map_playlist) cache_map_playlist->invalidateServer(cache_server);
}

namespace {

// Where a kept HTTPS connection leads: the same origin reached another way is
// another place.
std::string kept_key(const std::string& h, int p, const std::string& via) {
  return idle_connections::key(h, p) + (via.empty() ? std::string() : " via " + via);
}

}  // namespace

bool UCurl::do_connect(std::string h, int p) {
  const std::string via = proxy ? proxy->shown() : std::string();
  if (fd >= 0 && h == connected_host && p == connected_port && is_https == connected_https &&
      via == connected_via) {
    LOG_OUT("reusing existing connection");
    return true;
  }
  if (h != connected_host) LOG_OUT("old address does not match");
  if (p != connected_port) LOG_OUT("old port does not match: " << connected_port << "->" << p);
  if (fd >= 0) do_disconnect();

  std::unique_ptr<Transport> kept;
  if (is_https) kept = idle_connections::take(kept_key(h, p, via));
  if (kept) {
    LOG_OUT("reusing kept connection to " << h << ":" << p);
    transport = std::move(kept);
    fd = transport->fd();
  } else {
    bool ok;
    if (is_https) {
      transport.reset(proxy ? new TlsTransport(*proxy, ucurl_timeouts.status_line_ms) : new TlsTransport());
      ok = transport->connect(h, p, ucurl_timeouts.connect_ms);
    } else {
      transport.reset(new TcpTransport());
      if (proxy) LOG_OUT("to " << authority(h, p) << " via proxy " << via);
      ok = proxy ? transport->connect(proxy->host, proxy->port, ucurl_timeouts.connect_ms)
                 : transport->connect(h, p, ucurl_timeouts.connect_ms);
    }
    fd = transport->fd();
    if (!ok) {
      do_disconnect();
      return false;
    }
  }
  idle = false;
  LOG_OUT("old: " << connected_host << " port: " << connected_port);
  connected_host = h;
  connected_port = p;
  connected_https = is_https;
  connected_via = via;
  LOG_OUT("new: " << connected_host << " port: " << connected_port);
  LOG_OUT("Connected: " << h);
  return true;
}

void UCurl::adopt_connection(int socket_fd) {
  if (fd >= 0) do_disconnect();
  transport.reset(new TcpTransport(socket_fd));
  fd = socket_fd;
  connected_https = 0;
  connected_host = host;
  connected_port = port;
}

void UCurl::release_connection() {
  if (fd >= 0 && idle && connected_https) {
    LOG_OUT("keeping connection to " << connected_host << ":" << connected_port << " for reuse");
    idle_connections::put(kept_key(connected_host, connected_port, connected_via), std::move(transport));
    fd = -1;
    return;
  }
  do_disconnect();
}

void UCurl::do_disconnect() {
  if (fd >= 0) {
    LOG_OUT("disconnect: " << host);
    fd = -1;
  }
  transport.reset();
}

// Without a connection a wait could only time out.
constexpr IoResult kNoConnection{IoStatus::TIMEOUT, 0};

bool UCurl::send_data(std::string data) {
  idle = false;
  const IoResult r = !transport ? kNoConnection : transport->send(data.data(), data.size(), ucurl_timeouts.send_ms);
  if (r.status == IoStatus::TIMEOUT) {
    LOG_ERR("Send timeout");
    do_disconnect();
    return false;
  }
  if (r.status != IoStatus::DATA) {
    LOG_ERR("Send failed");
    invalidate_current_cache_server();
    do_disconnect();
    return false;
  }
  return true;
}

bool UCurl::pause_ms(long ms) {
  const long until = now_ms() + ms;
  for (long left = ms; left > 0; left = until - now_ms()) {
    if (stop_now()) return false;
    sleep_ms(std::min(left, UCURL_STOP_SLICE_MS));
  }
  return !stop_now();
}

IoResult UCurl::receive_sliced(char* dst, size_t len, long timeout_ms) {
  const long deadline = now_ms() + timeout_ms;
  for (;;) {
    if (stop_now()) {
      do_disconnect();
      throw new UCurlExceptionRecvError("stop requested");
    }
    if (!transport) return kNoConnection;
    const long left = std::max(0L, deadline - now_ms());
    const long slice = stop_requested ? std::min(left, UCURL_STOP_SLICE_MS) : left;
    const IoResult r = transport->receive(dst, len, slice);
    if (r.status != IoStatus::TIMEOUT || slice >= left) return r;
  }
}

std::string UCurl::receive(size_t len, long timeout_ms) {
  std::string got(len, '\0');
  const IoResult r = receive_sliced(&got[0], len, timeout_ms);
  if (r.status == IoStatus::TIMEOUT) {
    do_disconnect();
    throw new UCurlExceptionRecvError("recv timeout1");
  }
  if (r.status == IoStatus::ERROR) {
    LOG_ERR("recv error");
    do_disconnect();
    throw new UCurlExceptionRecvError("recv error");
  }
  got.resize(r.n);
  return got;
}

ssize_t UCurl::receive_stream(char* buf, size_t len) {
  const IoResult r = receive_sliced(buf, len, ucurl_timeouts.stream_body_ms);
  if (r.status == IoStatus::TIMEOUT) {
    do_disconnect();
    throw new UCurlExceptionRecvError("recv timeout2");
  }
  if (r.status == IoStatus::ERROR) return -1;
  return static_cast<ssize_t>(r.n);
}
