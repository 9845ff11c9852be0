/*
 * The list of playing and recently ended streams. open gives each record the next id under the
 * mutex and lists it as active. close ends the record, then moves it to the front of a bounded
 * deque of ended ones. snapshot copies the shared pointers, so readers use the records after the
 * lock is released. ListedStream ties open and close to an object's lifetime.
 */
#include "observe/registry.h"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "observe/metrics.h"

namespace observe {

std::shared_ptr<StreamRecord> StreamRegistry::open(std::string url, std::string player) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The id is incremented under the lock, so ids are unique and start at 1.
  auto record = std::make_shared<StreamRecord>(next_id_++, std::move(url), std::move(player));
  active_.push_back(record);
  metrics().streams_started.add();
  return record;
}

void StreamRegistry::close(const std::shared_ptr<StreamRecord>& record, const std::string& reason) {
  // The record is ended before the registry lock is taken.
  record->end(reason);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(active_.begin(), active_.end(), record);
  // A record that is no longer active is not moved to the ended list again.
  if (it == active_.end()) return;
  active_.erase(it);
  ended_.push_front(record);
  while (ended_.size() > keep_ended_) ended_.pop_back();
}

StreamRegistry::Snapshot StreamRegistry::snapshot() const {
  Snapshot s;
  std::lock_guard<std::mutex> lock(mutex_);
  // Copying the shared pointers keeps every listed record alive for the reader, even after close
  // drops it from ended_.
  s.active = active_;
  s.ended.assign(ended_.begin(), ended_.end());
  return s;
}

StreamRegistry& registry() {
  static StreamRegistry* const r = new StreamRegistry();
  return *r;
}

std::string peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::string();
  // A dual-stack listener sees IPv4 players as ::ffff:a.b.c.d; show them as IPv4.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  if (addr.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = in6->sin6_port;
    memcpy(&in.sin_addr, &in6->sin6_addr.s6_addr[12], 4);
    memcpy(&addr, &in, sizeof in);
    len = sizeof in;
  }
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return std::string();
  // IPv6 hosts are bracketed so the trailing port can be told apart from the address's own colons.
  if (addr.ss_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

// record is declared before scope_, so it is already opened when scope_ receives its pointer.
ListedStream::ListedStream(const std::string& url, int player_fd)
    : record(registry().open(url, peer_address(player_fd))), scope_(record.get()) {}

// The reason is whatever the holder last set, and "request failed" if it set none.
ListedStream::~ListedStream() { registry().close(record, end_reason); }

}  // namespace observe
