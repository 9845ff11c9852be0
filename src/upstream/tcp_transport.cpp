/*
 * Opens a TCP connection to a host given by name or numeric address and moves bytes over it with
 * bounded waits. connect resolves the host (numeric addresses skip the lookup, tcp_lookup does the
 * rest), orders the addresses through happy_eyeballs, sets the port on each and hands them to
 * race. race starts overlapping non-blocking connects and keeps the first that succeeds in fd_.
 * The IPv4 socket made before the lookup travels into race as a spare and is used or closed there.
 * Once connected the socket is blocking again, and send and receive poll before every write or
 * read, so no call blocks past its timeout.
 */
#include "upstream/tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/platform.h"
#include "upstream/happy_eyeballs.h"
#include "upstream/ucurl_support.h"

// A negative ms checks once without waiting. poll reports POLLERR or POLLHUP as readiness too, so
// "ready" can also mean an error or hang-up, left for the following read or write to report.
int wait_fd(int fd, short events, long ms) {
  pollfd p{fd, events, 0};
  int r = poll(&p, 1, static_cast<int>(std::max(0L, ms)));
  return r == 1 ? 1 : 0;
}

// Flags that cannot be read are taken as none, so the descriptor ends up with O_NONBLOCK alone.
int setnonblock(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) flags = 0;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Clears O_NONBLOCK and keeps the other status flags; unreadable flags leave none set.
int setblock(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) flags = 0;
  return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

namespace {

using Addresses = std::vector<sockaddr_storage>;

// Any family other than AF_INET is read as IPv6. The text stays empty when inet_ntop fails.
std::string address_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof(text));
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof(text));
  return text;
}

// A numeric address needs no lookup and logs none.
bool numeric_address(const std::string& h, Addresses* out) {
  // inet_aton also takes short IPv4 forms such as "127.1". The port is left 0 here and set later
  // by set_port.
  sockaddr_storage a{};
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (inet_aton(h.c_str(), &in->sin_addr) != 0) {
    a.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) == 1) {
    a.ss_family = AF_INET6;
  } else {
    return false;
  }
  out->push_back(a);
  return true;
}

// AF_UNSPEC returns both families in the resolver's order. Entries of another family, or larger
// than sockaddr_storage, are skipped, so false means the lookup failed or left nothing usable (out
// starts empty in connect).
bool system_lookup(const std::string& h, Addresses* out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0) return false;
  for (struct addrinfo* r = res; r; r = r->ai_next) {
    if ((r->ai_family != AF_INET && r->ai_family != AF_INET6) ||
        r->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    sockaddr_storage a{};
    memcpy(&a, r->ai_addr, r->ai_addrlen);
    out->push_back(a);
  }
  freeaddrinfo(res);
  return !out->empty();
}

// The port goes in network byte order; connect has checked its range before this is called.
void set_port(sockaddr_storage* a, int p) {
  const uint16_t n = htons(static_cast<uint16_t>(p));
  if (a->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(a)->sin_port = n;
  else
    reinterpret_cast<sockaddr_in6*>(a)->sin6_port = n;
}

// connect needs the exact size of the family's address, not that of sockaddr_storage.
socklen_t address_size(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

// Consulted only for hosts that numeric_address does not take as an address.
bool (*tcp_lookup)(const std::string& host, std::vector<sockaddr_storage>* out) = system_lookup;

bool TcpTransport::connect(const std::string& h, int p, long timeout_ms) {
  close();
  // The IPv4 socket comes first, before the lookup, so that the lines of a
  // connection keep their order whatever the family turns out to be. It
  // serves the first IPv4 attempt.
  fd_ = platform::stream_socket(AF_INET);
  if (fd_ < 0) {
    LOG_ERR("Could not create socket");
    fd_ = -1;
    return false;
  }
  LOG_OUT("Socket created");

  Addresses addrs;
  if (!numeric_address(h, &addrs)) {
    if (!tcp_lookup(h, &addrs)) {
      LOG_ERR("Failed to resolve hostname: " << h);
      // fd_ stays open here and on a bad port below, as Transport::connect allows, for the next
      // connect or close to release.
      setblock(fd_);
      return false;
    }
    LOG_OUT(h << " resolved to " << address_text(addrs[0]));
  }
  if (p < 1 || p > 65535) {
    LOG_ERR("ERR: connect failed: invalid port " << p);
    return false;
  }
  const int64_t start = now_ms();
  // Example: two IPv6 and two IPv4 addresses come back alternating, starting with the family
  // happy_eyeballs prefers for this host.
  addrs = happy_eyeballs::interleave(addrs, happy_eyeballs::preferred_family(h, start));
  for (sockaddr_storage& a : addrs) set_port(&a, p);
  // One deadline covers the whole race, however many attempts it starts.
  const int won = race(h, addrs, start + timeout_ms);
  if (won < 0) return false;
  // A lone address offers no choice of family, so nothing is remembered for it.
  if (addrs.size() > 1) happy_eyeballs::remember(h, addrs[static_cast<size_t>(won)].ss_family, now_ms());
  return true;
}

int TcpTransport::race(const std::string& h, const Addresses& addrs, int64_t deadline) {
  struct Attempt {
    int fd;
    size_t index;
  };
  std::vector<Attempt> pending;
  int spare = fd_;  // the IPv4 socket made before the lookup
  fd_ = -1;
  size_t next = 0;
  int64_t next_start = now_ms();
  int winner = -1;
  while (winner < 0) {
    // Start what is due: the first attempt, one every kAttemptDelayMs, and
    // another at once when none is left going.
    while (winner < 0 && next < addrs.size() && (pending.empty() || now_ms() >= next_start)) {
      const sockaddr_storage& peer = addrs[next];
      if (next > 0) LOG_OUT("trying next address of " << h << ": " << address_text(peer));
      int fd = -1;
      // The first IPv4 peer takes the socket made before the lookup; every other peer gets a new
      // socket of its own family.
      if (spare >= 0 && peer.ss_family == AF_INET) {
        fd = spare;
        spare = -1;
      } else {
        fd = platform::stream_socket(peer.ss_family);
      }
      // A socket that cannot be made only skips this address; the others are still tried.
      if (fd < 0) {
        LOG_ERR("Could not create socket");
      } else {
        switch (start_connect(fd, peer)) {
          // A connect that succeeds at once (loopback, for instance) wins without any poll.
          case Start::CONNECTED: winner = static_cast<int>(next); fd_ = fd; break;
          case Start::PENDING: pending.push_back({fd, next}); break;
          case Start::FAILED: ::close(fd); break;
        }
      }
      ++next;
      // Each start, even a failed one, puts the next start kAttemptDelayMs ahead; the
      // pending.empty() test still starts the next one at once when nothing is running.
      next_start = now_ms() + happy_eyeballs::kAttemptDelayMs;
    }
    if (winner >= 0) break;
    if (pending.empty()) break;  // every address failed at once
    const int64_t now = now_ms();
    if (now >= deadline) {
      LOG_ERR("ERR: connect timeout");
      break;
    }
    int64_t wait = deadline - now;
    // Example: 3000 ms to the deadline and the next start due in 250 ms give a 250 ms poll, so the
    // next attempt is not late.
    if (next < addrs.size()) wait = std::min(wait, std::max<int64_t>(0, next_start - now));
    std::vector<pollfd> polls;
    for (const Attempt& a : pending) polls.push_back(pollfd{a.fd, POLLOUT, 0});
    // A time-out or a failed poll, a signal included, goes round again: due attempts start and the
    // deadline is checked.
    if (poll(polls.data(), polls.size(), static_cast<int>(wait)) <= 0) continue;
    // Walked from the back, so erasing entry i leaves the indices still to visit in place in both
    // vectors.
    for (size_t i = polls.size(); i-- > 0;) {
      // Once a winner is found, other ready attempts stay in pending and are closed after the
      // loop.
      if (polls[i].revents == 0 || winner >= 0) continue;
      // A single address keeps its old way: a refusal shows at the first
      // send or receive. With others to try it is worth finding out now.
      int err = 0;
      socklen_t len = sizeof(err);
      // SO_ERROR holds the outcome of the non-blocking connect; 0 means it succeeded.
      if (addrs.size() > 1 && (getsockopt(polls[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
        LOG_ERR("ERR: connect failed: " << strerror(err));
        ::close(polls[i].fd);
        pending.erase(pending.begin() + static_cast<long>(i));
        // A refusal frees the slot at once: the next address starts on the next pass without
        // waiting out kAttemptDelayMs.
        next_start = now_ms();
        continue;
      }
      winner = static_cast<int>(pending[i].index);
      fd_ = polls[i].fd;
      pending.erase(pending.begin() + static_cast<long>(i));
    }
  }
  // Every losing attempt, and the spare when no IPv4 peer took it, is closed here.
  for (const Attempt& a : pending) ::close(a.fd);
  if (spare >= 0) ::close(spare);
  if (winner < 0) return -1;
  // Only the winner returns to blocking mode; losers are closed still non-blocking.
  setblock(fd_);
  return winner;
}

// The descriptor is left non-blocking whatever the outcome; race restores blocking mode on the
// winner only.
TcpTransport::Start TcpTransport::start_connect(int fd, const sockaddr_storage& peer) {
  setnonblock(fd);
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&peer), address_size(peer)) == 0)
    return Start::CONNECTED;
  if (errno != EINPROGRESS) {
    LOG_ERR("ERR: connect failed: " << strerror(errno));
    return Start::FAILED;
  }
  LOG_OUT("EINPROGRESS in connect() - selecting");
  return Start::PENDING;
}

// Each wait for room gets the whole timeout_ms, so a slow peer can stretch the total well beyond
// it. A write cut by a signal waits again before retrying.
IoResult TcpTransport::send(const char* p, size_t n, long timeout_ms) {
  size_t off = 0;
  do {
    if (wait_fd(fd_, POLLOUT, timeout_ms) != 1) return {IoStatus::TIMEOUT, 0};
    ssize_t w = platform::send_no_signal(fd_, p + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return {IoStatus::ERROR, 0};
    }
    off += static_cast<size_t>(w);
  } while (off < n);
  return {IoStatus::DATA, n};
}

// One wait, then one read; a read of 0 bytes is the peer's close.
IoResult TcpTransport::receive(char* dst, size_t len, long timeout_ms) {
  if (wait_fd(fd_, POLLIN, timeout_ms) != 1) return {IoStatus::TIMEOUT, 0};
  ssize_t n;
  do {
    n = read(fd_, dst, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {IoStatus::ERROR, 0};
  if (n == 0) return {IoStatus::CLOSED, 0};
  return {IoStatus::DATA, static_cast<size_t>(n)};
}

void TcpTransport::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}
