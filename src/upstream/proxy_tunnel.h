#pragma once
#include <string>

#include "upstream/proxy.h"
#include "upstream/tcp_transport.h"

// Largest reply head a proxy may send to CONNECT.
constexpr size_t kMaxTunnelReply = 16384;

// Connects `tcp` to the proxy and asks it for a tunnel to host:port. The
// connect is bounded by `connect_ms`, the proxy's reply by `reply_ms`. False,
// with one line, when the proxy cannot be reached or refuses (the line holds
// its status line), or replies with anything but a bare 2xx head.
bool open_tunnel(TcpTransport* tcp, const ProxyServer& proxy, const std::string& host, int port,
                 long connect_ms, long reply_ms);
