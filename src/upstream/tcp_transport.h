#pragma once
#include <sys/socket.h>

#include <string>
#include <vector>

#include "upstream/transport.h"

// Plain TCP over IPv4 or IPv6. Waits are polls on the descriptor; the socket itself
// stays blocking, as every read and write is preceded by a wait.
class TcpTransport : public Transport {
 public:
  TcpTransport() = default;
  // Takes over a connected socket.
  explicit TcpTransport(int fd) : fd_(fd) {}
  ~TcpTransport() override { close(); }
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  bool connect(const std::string& host, int port, long timeout_ms) override;
  IoResult send(const char* p, size_t n, long timeout_ms) override;
  IoResult receive(char* dst, size_t len, long timeout_ms) override;
  void close() override;
  int fd() const override { return fd_; }

 private:
  enum class Start { CONNECTED, PENDING, FAILED };
  // A non-blocking connect of `fd` to `peer`; a failure is logged.
  static Start start_connect(int fd, const sockaddr_storage& peer);
  // Connects to the first of `addrs` (ports set) that answers before
  // `deadline`, attempts overlapping as happy_eyeballs.h describes; keeps the
  // winner in fd_ (the spare IPv4 socket in fd_ is used or closed) and
  // returns its index, -1 when none connected.
  int race(const std::string& host, const std::vector<sockaddr_storage>& addrs, int64_t deadline);

  int fd_ = -1;
};

// Name lookup: the addresses of `host` in the resolver's order, false when
// there are none. Tests replace it to get names of both families.
extern bool (*tcp_lookup)(const std::string& host, std::vector<sockaddr_storage>* out);

// 1 when fd is ready for `events` (poll flags) within ms; a signal counts as
// a time-out.
int wait_fd(int fd, short events, long ms);

int setnonblock(int fd);
int setblock(int fd);
