#pragma once
#include "upstream/transport.h"

// Plain TCP over IPv4. Waits are polls on the descriptor; the socket itself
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
  int fd_ = -1;
};

// 1 when fd is ready for `events` (poll flags) within ms; a signal counts as
// a time-out.
int wait_fd(int fd, short events, long ms);

int setnonblock(int fd);
int setblock(int fd);
