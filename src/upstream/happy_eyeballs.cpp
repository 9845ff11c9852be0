/*
 * Orders a name's resolved addresses so that the two families take turns, and keeps a process-wide
 * table, guarded by one mutex, of the family that last won for each host. preferred_family reads
 * that table and erases a stale entry as it goes. remember writes the table and trims it back to
 * kMaxRemembered.
 */
#include "upstream/happy_eyeballs.h"

#include <map>
#include <mutex>
#include <utility>

namespace happy_eyeballs {

namespace {

struct Won {
  int family;
  int64_t at_ms;
};

std::mutex mu;
std::map<std::string, Won> winners;

}  // namespace

std::vector<sockaddr_storage> interleave(const std::vector<sockaddr_storage>& in, int first_family) {
  if (in.empty()) return in;
  // With no remembered family, the family of the first resolved address leads.
  int first = first_family != 0 ? first_family : in[0].ss_family;
  std::vector<sockaddr_storage> a, b;
  for (const sockaddr_storage& s : in) (s.ss_family == first ? a : b).push_back(s);
  // When no address is of the wanted family, the other list leads instead, so an IPv4-only result
  // asked to start with AF_INET6 comes out unchanged.
  if (a.empty()) a.swap(b);
  std::vector<sockaddr_storage> out;
  // The loop runs until both lists are used up: a = {A1, A2, A3} and b = {B1} give A1 B1 A2 A3.
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

int preferred_family(const std::string& host, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = winners.find(host);
  if (it == winners.end()) return 0;
  if (now_ms - it->second.at_ms >= kRememberMs) {
    winners.erase(it);
    return 0;
  }
  return it->second.family;
}

void remember(const std::string& host, int family, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu);
  winners[host] = Won{family, now_ms};
  // The map is ordered by name, not by time, so each eviction scans every entry for the smallest
  // at_ms.
  while (winners.size() > kMaxRemembered) {
    auto oldest = winners.begin();
    for (auto it = winners.begin(); it != winners.end(); ++it)
      if (it->second.at_ms < oldest->second.at_ms) oldest = it;
    winners.erase(oldest);
  }
}

void forget_all() {
  std::lock_guard<std::mutex> lock(mu);
  winners.clear();
}

}  // namespace happy_eyeballs
