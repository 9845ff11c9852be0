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

#include "common/log.h"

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

bool TcpTransport::connect(const std::string& h, int p, long timeout_ms) {
  close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    LOG_ERR("Could not create socket");
    fd_ = -1;
    return false;
  }
  LOG_OUT("Socket created");

  struct in_addr addr;
  if (inet_aton(h.c_str(), &addr) == 0) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) {
      LOG_ERR("Failed to resolve hostname: " << h);
      setblock(fd_);
      return false;
    }
    addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    LOG_OUT(h << " resolved to " << text);
  }
  if (p < 1 || p > 65535) {
    LOG_ERR("ERR: connect failed: invalid port " << p);
    return false;
  }

  struct sockaddr_in peer;
  memset(&peer, 0, sizeof(peer));
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(p));
  peer.sin_addr = addr;
  setnonblock(fd_);
  if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&peer), sizeof(peer)) != 0) {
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
  }
  setblock(fd_);
  return true;
}

IoResult TcpTransport::send(const char* p, size_t n, long timeout_ms) {
  size_t off = 0;
  do {
    if (wait_fd(fd_, POLLOUT, timeout_ms) != 1) return {IoStatus::TIMEOUT, 0};
#ifdef MSG_NOSIGNAL
    ssize_t w = ::send(fd_, p + off, n - off, MSG_NOSIGNAL);
#else
    ssize_t w = write(fd_, p + off, n - off);
#endif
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
