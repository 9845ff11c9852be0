#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "upstream/transport.h"

// HTTPS connections that finished a response and may carry the next request
// to the same scheme, host and port: a playlist, key or segment fetch that
// follows then costs no connect and no handshake. Plain HTTP never comes
// here; its exchange stays one connection per fetch.
namespace idle_connections {

// An idle connection is kept this long at most; servers drop theirs sooner
// or later, and a request sent into a dropped one costs an attempt.
constexpr long kKeepMs = 15000;
// Connections kept over all places; the oldest goes first.
constexpr size_t kMax = 32;

// "https://host:port".
std::string key(const std::string& host, int port);
void put(const std::string& key, std::unique_ptr<Transport> connection);
// The newest kept connection for `key` that has not been closed or spoken on
// by the peer meanwhile; null when there is none.
std::unique_ptr<Transport> take(const std::string& key);
size_t size();
void clear();

}  // namespace idle_connections
