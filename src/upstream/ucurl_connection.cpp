// URL splitting, cache-server substitution and the connection of a UCurl:
// opening, reuse, closing, and single sends and receives with their waits.
#include <algorithm>
#include <memory>

#include "cachemap/cachemap.h"
#include "common/log.h"
#include "upstream/idle_connections.h"
#include "upstream/proxy.h"
#include "upstream/request_target.h"
#include "upstream/tcp_transport.h"
#include "upstream/tls_transport.h"
#include "upstream/ucurl.h"
#include "upstream/ucurl_support.h"

// Turns a URL into host, port and request path, replacing the "@" and "~" placeholder hosts with a
// server taken from a cache map, then opens, reuses, parks and closes the connection behind a
// UCurl. do_connect keeps the open transport when host, port, scheme and proxy all match and it is
// idle and clean; otherwise it takes a parked HTTPS connection from idle_connections or opens a
// new TCP or TLS one. release_connection parks clean idle HTTPS connections under the same key.
// Sends and receives use the shared ucurl_timeouts, and receive waits are cut into slices so that
// a stop request is noticed.
UCurlTimeouts ucurl_timeouts;

// The fields are atomics, which cannot be copy-assigned as a whole, so each default is loaded from
// a fresh UCurlTimeouts and stored one by one.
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

UCurlException::UCurlException(std::string m, bool r) : message(std::move(m)), refused(r) {}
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
      iv(),
      body_position(0),
      requested_from(0),
      status(0) {}

UCurl::~UCurl() {
  if (fd >= 0) release_connection();
  release_cipher();
}

void UCurl::parse_url(std::string* url) {
  // Shown as it would be sent: no byte of it can break the log line.
  const std::string shown = encode_target_bytes(*url);
  LOG_OUT("parse URL: " << shown);
  std::string s = without_fragment(*url);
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
    // Exceptions here are thrown by pointer, so the catcher receives a heap object.
    throw new UCurlException(encode_target_bytes(scheme));
  }

  const UrlAuthority a = split_authority(s);
  if (!a.ok) throw new UCurlException("Bad IPv6 address in URL: " + shown, true);
  host = a.host;
  // A negative port parsed from the port text is clamped to 0; without a port text the scheme's
  // default is used.
  port = a.has_port ? static_cast<int>(std::max(0L, leading_number(a.port_text))) : is_https ? 443 : 80;
  path = encode_target_bytes(a.rest);
  // Only an unbracketed "@" or "~" is a placeholder. "@" draws from the segment cache map and "~"
  // from the playlist map; with a port given, neither is swapped for a cache server.
  const bool placeholder = !a.bracketed && (host == "@" || host == "~");
  if (placeholder && !a.has_port) {
    use_cache_server(host == "@");
  } else if (!placeholder && !authority_host_valid(a)) {
    throw new UCurlException("Invalid host in URL: " + shown, true);
  }
}

void UCurl::use_cache_server(bool segment) {
  CacheMap* map = segment ? cache_map : cache_map_playlist;
  std::string t = map ? map->getServerFor(path) : std::string();
  if (t.empty())
    throw new UCurlException(segment ? "No cache server found" : "No playlist cache server found");
  // Recording the map the server came from lets invalidate_current_cache_server report it to that
  // same map.
  cache_type = segment ? 1 : 2;
  cache_server = t;
  // An IPv6 server is written in brackets, "[fd00::2]:80".
  const UrlAuthority a = split_authority(t);
  // The server must name a port from 1 to 65535. For example, "[fd00::2]" with no port yields -1
  // and is rejected.
  long p = a.has_port ? leading_number(a.port_text) : -1;
  if (p < 1 || p > 65535 || !authority_host_valid(a)) {
    // A server we could never reach would be picked again and again.
    invalidate_current_cache_server();
    cache_type = 0;
    throw new UCurlException("Unusable cache server: " + encode_target_bytes(t));
  }
  host = a.host;
  port = static_cast<int>(p);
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
  // Reuse needs the same host, port, scheme and proxy, and a transport left idle and clean after
  // its last body. Anything else is dropped below.
  if (fd >= 0 && h == connected_host && p == connected_port && is_https == connected_https &&
      via == connected_via && idle && transport && transport->clean()) {
    LOG_OUT("reusing existing connection");
    return true;
  }
  if (h != connected_host) LOG_OUT("old address does not match");
  if (p != connected_port) LOG_OUT("old port does not match: " << connected_port << "->" << p);
  if (fd >= 0) do_disconnect();

  std::unique_ptr<Transport> kept;
  // Only HTTPS connections are ever parked, so only HTTPS looks for a kept one.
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
      // Plain HTTP through a proxy connects to the proxy itself; the target host travels in the
      // request.
      ok = proxy ? transport->connect(proxy->host, proxy->port, ucurl_timeouts.connect_ms)
                 : transport->connect(h, p, ucurl_timeouts.connect_ms);
    }
    fd = transport->fd();
    // fd was already copied from the failed transport, so do_disconnect is needed to clear it.
    if (!ok) {
      do_disconnect();
      return false;
    }
  }
  // The connection stays busy until get_read_body reads a reusable body and sets idle again.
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

// A socket handed in from outside is wrapped as plain TCP and recorded as connected to the current
// host and port.
void UCurl::adopt_connection(int socket_fd) {
  if (fd >= 0) do_disconnect();
  transport.reset(new TcpTransport(socket_fd));
  fd = socket_fd;
  connected_https = 0;
  connected_via.clear();
  connected_host = host;
  connected_port = port;
}

void UCurl::release_connection() {
  // Bytes left over from the last response would be read as the start of the
  // next one, which may be another stream's.
  if (fd >= 0 && idle && connected_https && transport && transport->clean()) {
    LOG_OUT("keeping connection to " << connected_host << ":" << connected_port << " for reuse");
    idle_connections::put(kept_key(connected_host, connected_port, connected_via), std::move(transport));
    // The transport has moved into the idle pool, so only fd is cleared and nothing is
    // disconnected.
    fd = -1;
    return;
  }
  do_disconnect();
}

void UCurl::do_disconnect() {
  if (fd >= 0) {
    LOG_OUT("disconnect: " << host);
    // fd only mirrors the transport's descriptor; dropping the transport is what releases the
    // connection.
    fd = -1;
  }
  transport.reset();
}

// Without a connection a wait could only time out.
constexpr IoResult kNoConnection{IoStatus::TIMEOUT, 0};

bool UCurl::send_data(std::string data) {
  idle = false;
  const IoResult r = !transport ? kNoConnection : transport->send(data.data(), data.size(), ucurl_timeouts.send_ms);
  // A timeout only drops the connection. Any other failure also invalidates the cache server so
  // that it is not picked again.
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
  // Waiting against a fixed deadline keeps late wakeups from stretching the pause. A stop request
  // ends it early and returns false.
  const int64_t until = now_ms() + ms;
  for (long left = ms; left > 0; left = static_cast<long>(until - now_ms())) {
    if (stop_now()) return false;
    sleep_ms(std::min(left, UCURL_STOP_SLICE_MS));
  }
  return !stop_now();
}

IoResult UCurl::receive_sliced(char* dst, size_t len, long timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    if (stop_now()) {
      do_disconnect();
      throw new UCurlExceptionRecvError("stop requested");
    }
    if (!transport) return kNoConnection;
    const long left = static_cast<long>(std::max<int64_t>(0, deadline - now_ms()));
    // Slicing happens only when a stop may be requested. For example, a 1000 ms wait with a 200 ms
    // slice becomes up to five receives, with stop_now checked before each one.
    const long slice = stop_requested ? std::min(left, UCURL_STOP_SLICE_MS) : left;
    const IoResult r = transport->receive(dst, len, slice);
    // TIMEOUT is returned only when the last slice covered all the time that was left.
    if (r.status != IoStatus::TIMEOUT || slice >= left) return r;
  }
}

std::string UCurl::receive(size_t len, long timeout_ms) {
  // The string is sized for len bytes and cut to what arrived. Zero bytes come back as an empty
  // string, which callers take as the end of the stream.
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
  // Unlike receive, an error here yields -1 instead of an exception, and the body reader treats it
  // as a read of no bytes.
  if (r.status == IoStatus::ERROR) return -1;
  return static_cast<ssize_t>(r.n);
}
