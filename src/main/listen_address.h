#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <string>

// The socket address for listening on one numeric IPv4 or IPv6 address
// ("127.0.0.1", "::1", "[::1]", "fe80::1%lo"). False when `text` is not such
// a literal; host names are refused so the listener never waits on name lookup.
bool listen_sockaddr(const std::string& text, uint16_t port, sockaddr_storage* addr, socklen_t* len);
