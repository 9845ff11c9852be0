/*
 * Opens loopback TCP connections to the server under test and runs whole raw HTTP exchanges on
 * them, recording gtest failures instead of throwing. ScopedFd owns each descriptor, so every
 * early return closes whatever was opened. http_exchange connects, sends everything with send_all,
 * then reads with read_until_close until the peer ends the connection, so a reply counts as
 * complete only once the server closes. tcp_pair builds both ends of one connection from a
 * listener on an ephemeral port, and that listener closes when the function returns.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "main/listen_address.h"

// Setting the descriptor to -1 after closing means a second reset, or the destructor after it,
// does nothing.
void ScopedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ScopedFd http_connect(int port) {
  ScopedFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the socket, so callers only need valid() to tell whether it worked.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) s.reset();
  return s;
}

ScopedFd http_connect_address(const std::string& address, int port) {
  sockaddr_storage a{};
  socklen_t len = 0;
  if (!listen_sockaddr(address, static_cast<uint16_t>(port), &a, &len)) return ScopedFd();
  ScopedFd s(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.valid() && ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) s.reset();
  return s;
}

TcpPair tcp_pair() {
  TcpPair pair;
  ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is left at 0 so bind picks a free port; getsockname then writes the chosen port back
  // into a, which the connect below reads.
  if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return pair;
  pair.client = http_connect(ntohs(a.sin_port));
  // accept is tried only after connect succeeded, when the connection is already queued on the
  // listener.
  if (pair.client.valid()) pair.server = ScopedFd(::accept(listener.get(), nullptr, nullptr));
  // If either end is missing, both are left invalid.
  if (!pair.server.valid()) pair.client.reset();
  return pair;
}

void close_with_reset(ScopedFd& fd) {
  // Lingering on with a zero timeout makes close send a reset instead of an orderly end, and
  // unsent data is discarded.
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

bool send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send or any error other than EINTR ends the write as a failure; a partial write
    // continues from off.
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string read_until_close(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string got;
  char buf[4096];
  for (;;) {
    // The remaining time is recomputed on each turn, so interrupted or empty polls never stretch
    // the overall deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "peer did not close within " << timeout_ms << " ms; got so far: " << got;
      return got;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out loops back, and the deadline check above then records the failure.
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;  // closed (or reset: what came before is the reply)
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string http_exchange(const std::string& request, int timeout_ms, int port) {
  ScopedFd s = http_connect(port);
  if (!s.valid()) {
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
    return std::string();
  }
  if (!send_all(s.get(), request)) ADD_FAILURE() << "request not sent whole";
  return read_until_close(s.get(), timeout_ms);
}
