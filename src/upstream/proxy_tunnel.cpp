/*
 * Opens a CONNECT tunnel over a TcpTransport in three steps. It connects to the proxy, sends the
 * request from connect_request, then reads until the reply head ends. It accepts only an HTTP 2xx
 * status with no bytes after the head. Each failure writes one log line and returns false, leaving
 * the caller to close the transport.
 */
#include "upstream/proxy_tunnel.h"

#include <algorithm>

#include "common/log.h"
#include "upstream/ucurl_support.h"

bool open_tunnel(TcpTransport* tcp, const ProxyServer& proxy, const std::string& host, int port,
                 long connect_ms, long reply_ms) {
  const std::string target = authority(host, port);
  LOG_OUT("tunnel to " << target << " via proxy " << proxy.shown());
  if (!tcp->connect(proxy.host, proxy.port, connect_ms)) {
    LOG_ERR("proxy " << proxy.shown() << " unreachable - no tunnel to " << target);
    return false;
  }
  const std::string req = connect_request(proxy, host, port);
  if (tcp->send(req.data(), req.size(), connect_ms).status != IoStatus::DATA) {
    LOG_ERR("proxy " << proxy.shown() << " took no CONNECT to " << target);
    return false;
  }
  std::string head;
  // One deadline covers the whole reply, so each receive waits only for the time left rather than
  // for reply_ms again.
  const int64_t deadline = now_ms() + reply_ms;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    // The size is checked before each read, so the head can pass kMaxTunnelReply by at most one
    // 512-byte piece before it is refused.
    if (head.size() >= kMaxTunnelReply) {
      LOG_ERR("proxy " << proxy.shown() << " sent a CONNECT reply larger than " << kMaxTunnelReply
                       << " bytes for " << target);
      return false;
    }
    char piece[512];
    const IoResult r = tcp->receive(piece, sizeof piece, deadline - now_ms());
    if (r.status != IoStatus::DATA) {
      LOG_ERR("proxy " << proxy.shown() << " gave no CONNECT reply for " << target
                       << (r.status == IoStatus::TIMEOUT ? " (timed out)" : " (closed)"));
      return false;
    }
    head.append(piece, r.n);
    end = head.find("\r\n\r\n");
  }
  // Only the first 200 bytes of the status line are kept, for the log.
  const std::string status_line = head.substr(0, std::min<size_t>(head.find("\r\n"), 200));
  const bool http = status_line.compare(0, 5, "HTTP/") == 0;
  const size_t sp = status_line.find(' ');
  // Any 2xx passes: "HTTP/1.1 200 Connection established" is accepted, "HTTP/1.1 407 ..." is not.
  const bool ok = http && sp != std::string::npos && sp + 1 < status_line.size() && status_line[sp + 1] == '2';
  if (!ok) {
    LOG_ERR("proxy " << proxy.shown() << " refused CONNECT to " << target << ": " << status_line);
    return false;
  }
  // end + 4 equal to the size means the blank line ending the head was the last byte read.
  if (end + 4 != head.size()) {
    // A TLS stream cannot start before we have spoken.
    LOG_ERR("proxy " << proxy.shown() << " sent bytes after its CONNECT reply for " << target);
    return false;
  }
  return true;
}
