#pragma once
#include <string>

// Raw HTTP talk with the server under test on 127.0.0.1 (port 7744 by default).

// Owns one socket; closes it when destroyed.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& o) noexcept : fd_(o.release()) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_;
};

// Connects to 127.0.0.1:port; an invalid ScopedFd when that fails.
ScopedFd http_connect(int port = 7744);

// Connects to a numeric IPv4 or IPv6 address; an invalid ScopedFd when that fails.
ScopedFd http_connect_address(const std::string& address, int port = 7744);

// Two ends of one loopback TCP connection: [0] the accepted (server) side,
// [1] the connecting (client) side. Both invalid when it cannot be made.
struct TcpPair {
  ScopedFd server;
  ScopedFd client;
};
TcpPair tcp_pair();

// Closes with a reset instead of an orderly end.
void close_with_reset(ScopedFd& fd);

// Writes all bytes; false when the socket refuses them.
bool send_all(int fd, const std::string& bytes);

// Reads until the peer closes; a test failure is recorded when it has not closed
// within timeout_ms (the bytes read so far are returned).
std::string read_until_close(int fd, int timeout_ms = 5000);

// Connects, sends the raw request bytes and returns the whole reply.
std::string http_exchange(const std::string& request, int timeout_ms = 5000, int port = 7744);
