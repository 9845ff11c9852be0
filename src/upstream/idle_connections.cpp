/*
 * Holds finished HTTPS connections in one process-wide queue, oldest first, under a single mutex
 * and keyed by key(). put appends and take searches from the newest end. Both first drop the
 * entries older than kKeepMs, so take never returns one past that age.
 */
#include "upstream/idle_connections.h"

#include <deque>
#include <mutex>

#include "upstream/ucurl_support.h"

namespace idle_connections {
namespace {

struct Kept {
  std::string key;
  std::unique_ptr<Transport> connection;
  int64_t since_ms;
};

std::mutex mutex;
// Oldest first.
std::deque<Kept>* kept = new std::deque<Kept>();

void drop_expired(int64_t now) {
  while (!kept->empty() && now - kept->front().since_ms >= kKeepMs) kept->pop_front();
}

}  // namespace

std::string key(const std::string& host, int port) {
  return "https://" + host + ":" + std::to_string(port);
}

void put(const std::string& k, std::unique_ptr<Transport> connection) {
  std::lock_guard<std::mutex> lock(mutex);
  const int64_t now = now_ms();
  drop_expired(now);
  // At kMax the oldest entry goes to make room, whatever its key.
  if (kept->size() >= kMax) kept->pop_front();
  kept->push_back(Kept{k, std::move(connection), now});
}

std::unique_ptr<Transport> take(const std::string& k) {
  std::lock_guard<std::mutex> lock(mutex);
  drop_expired(now_ms());
  // Walks backward so that the newest match wins. A match that fails clean() is still erased, and
  // the search goes on to older ones.
  for (auto it = kept->end(); it != kept->begin();) {
    --it;
    if (it->key != k) continue;
    std::unique_ptr<Transport> t = std::move(it->connection);
    it = kept->erase(it);
    // Anything readable now is the peer's close, or bytes that belong to no
    // request; either way the connection is of no use.
    if (t->clean()) return t;
  }
  return nullptr;
}

size_t size() {
  std::lock_guard<std::mutex> lock(mutex);
  return kept->size();
}

void clear() {
  std::lock_guard<std::mutex> lock(mutex);
  kept->clear();
}

}  // namespace idle_connections
