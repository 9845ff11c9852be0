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
#include "upstream/ucurl_support.h"

int wait_fd(int fd, short events, long ms) {
  pollfd p{fd, events, 0};
  int r = poll(&p, 1, static_cast<int>(std::max(0L, ms)));
  return r == 1 ? 1 : 0;
}

int setnonblock(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) flags = 0;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int setblock(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) flags = 0;
  return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

namespace {

using Addresses = std::vector<sockaddr_storage>;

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

void set_port(sockaddr_storage* a, int p) {
  const uint16_t n = htons(static_cast<uint16_t>(p));
  if (a->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(a)->sin_port = n;
  else
    reinterpret_cast<sockaddr_in6*>(a)->sin6_port = n;
}

socklen_t address_size(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

bool (*tcp_lookup)(const std::string& host, std::vector<sockaddr_storage>* out) = system_lookup;

bool TcpTransport::connect(const std::string& h, int p, long timeout_ms) {
  close();
  // The IPv4 socket comes first, before the lookup, so that the lines of a
  // connection keep their order whatever the family turns out to be.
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
      setblock(fd_);
      return false;
    }
    LOG_OUT(h << " resolved to " << address_text(addrs[0]));
  }
  if (p < 1 || p > 65535) {
    LOG_ERR("ERR: connect failed: invalid port " << p);
    return false;
  }

  // Every address gets an equal share of what is left of the time-out, so a
  // silent first one cannot use up the wait of the others.
  const long deadline = now_ms() + timeout_ms;
  for (size_t i = 0; i < addrs.size(); ++i) {
    set_port(&addrs[i], p);
    if (i > 0) LOG_OUT("trying next address of " << h << ": " << address_text(addrs[i]));
    if (i > 0 || addrs[i].ss_family != AF_INET) {
      close();
      fd_ = platform::stream_socket(addrs[i].ss_family);
      if (fd_ < 0) {
        LOG_ERR("Could not create socket");
        fd_ = -1;
        continue;
      }
    }
    const long share = (deadline - now_ms()) / static_cast<long>(addrs.size() - i);
    if (connect_one(addrs[i], share, i + 1 < addrs.size())) return true;
  }
  return false;
}

bool TcpTransport::connect_one(const sockaddr_storage& peer, long timeout_ms, bool more) {
  setnonblock(fd_);
  if (::connect(fd_, reinterpret_cast<const struct sockaddr*>(&peer), address_size(peer)) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      setblock(fd_);
      LOG_ERR("ERR: connect failed: " << strerror(e));
      return false;
    }
    LOG_OUT("EINPROGRESS in connect() - selecting");
    if (wait_fd(fd_, POLLOUT, timeout_ms) != 1) {
      LOG_ERR("ERR: connect timeout");
      setblock(fd_);
      return false;
    }
    // Only with another address to try is a refusal worth finding out now;
    // otherwise it shows at the first send or receive.
    int err = 0;
    socklen_t len = sizeof(err);
    if (more && getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      setblock(fd_);
      LOG_ERR("ERR: connect failed: " << strerror(err));
      return false;
    }
  }
  setblock(fd_);
  return true;
}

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
