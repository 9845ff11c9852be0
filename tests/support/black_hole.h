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
  // On 127.0.0.1, or on ::1 with AF_INET6; `port` 0 takes a free one. ok()
  // tells whether the address and port could be had.
  explicit BlackHole(int family = AF_INET, int port = 0)
      : listener_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *in;
    }
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_.get(), 0) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    // Fill the queue until a connect stays unanswered.
    for (int i = 0; i < 8; ++i) {
      ScopedFd c(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), len);
      pollfd p{c.get(), POLLOUT, 0};
      const bool answered = ::poll(&p, 1, 100) == 1;
      fillers_.push_back(std::move(c));
      if (!answered) break;
    }
  }
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }

 private:
  ScopedFd listener_;
  int port_ = 0;
  std::vector<ScopedFd> fillers_;
};
