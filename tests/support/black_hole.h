#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "support/http_client.h"

// A loopback port whose accept queue is full: a connect to it is never
// answered (its SYNs are dropped), as with a host that black-holes traffic.
class BlackHole {
 public:
  BlackHole() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue until a connect stays unanswered.
    for (int i = 0; i < 8; ++i) {
      ScopedFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c.get(), POLLOUT, 0};
      const bool answered = ::poll(&p, 1, 100) == 1;
      fillers_.push_back(std::move(c));
      if (!answered) break;
    }
  }
  int port() const { return port_; }

 private:
  ScopedFd listener_;
  int port_ = 0;
  std::vector<ScopedFd> fillers_;
};
