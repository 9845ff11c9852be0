#include "main/webserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "cachemap/cachemap.h"
#include "common/log.h"
#include "http/request.h"
#include "main/listen_address.h"

namespace {

#if defined(SP_MACOS)
constexpr int kListenProtocol = 0;
#else
constexpr int kListenProtocol = IPPROTO_TCP;
#endif

// Failures of accept() that say nothing about the listening socket itself.
bool accept_failure_transient(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

bool resources_exhausted(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void pause_ms(long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

Webserver::Webserver(uint32_t address, int32_t port, int32_t backlog, uint64_t max_buffer_size)
    : address(address), port(port), backlog(backlog), max_buffer_size(max_buffer_size) {}

Webserver::~Webserver() {
  if (listen_fd >= 0) ::close(listen_fd);
}

namespace {

// One socket for players of both families: IPv6 on every address with IPv4
// mapped in. -1 where the kernel has no IPv6 (or will not map IPv4), so that
// IPv4 alone serves as before; a port in use is reported by `*bind_failed`.
int dual_stack_socket(int port, int backlog, bool* bind_failed) {
  *bind_failed = false;
  const int fd = ::socket(AF_INET6, SOCK_STREAM, kListenProtocol);
  if (fd < 0) return -1;
  int one = 1;
  int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in6 a {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    ::close(fd);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) < 0) {
    *bind_failed = errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT;
    ::close(fd);
    return -1;
  }
  if (::listen(fd, backlog) < 0) {
    ::close(fd);
    throw "Call to listen failed.";
  }
  return fd;
}

}  // namespace

void Webserver::do_bind() {
  if (listen_address.empty() && address == 0) {
    bool bind_failed = false;
    listen_fd = dual_stack_socket(port, backlog, &bind_failed);
    if (bind_failed) throw "Couldn't bind listening socket.";
    if (listen_fd >= 0) return;
  }
  struct sockaddr_storage addr {};
  socklen_t addr_len = sizeof(struct sockaddr_in);
  if (listen_address.empty()) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(address);
    in->sin_port = htons(static_cast<uint16_t>(port));
  } else if (!listen_sockaddr(listen_address, static_cast<uint16_t>(port), &addr, &addr_len)) {
    throw "Couldn't bind listening socket.";
  }
  listen_fd = ::socket(addr.ss_family, SOCK_STREAM, kListenProtocol);
  if (listen_fd < 0) throw "Couldn't create listening socket!";
  int one = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // One named IPv6 address means that address only, not its IPv4 twin.
  if (addr.ss_family == AF_INET6) ::setsockopt(listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(listen_fd, reinterpret_cast<struct sockaddr*>(&addr), addr_len) < 0)
    throw "Couldn't bind listening socket.";
  if (::listen(listen_fd, backlog) < 0) throw "Call to listen failed.";
}

void Webserver::create_shared() {
  // Request threads may still use these while the process ends, so they are
  // made once per process and never destroyed.
  static Stats* const shared_stats = new Stats();
  shared_stats->clear();
  stats = shared_stats;
  static Watchdog* const shared_watchdog = new Watchdog();
  watchdog = shared_watchdog;
  if (!cache_map) cache_map = new CacheMap();
  if (!cache_map_playlist) cache_map_playlist = new CacheMap();
}

void Webserver::serve_forever() {
  do_bind();
  create_shared();
  for (;;) serve_once();
}

void Webserver::serve_once() {
  LOG_TRACE("loop");
  watchdog->check();
  fd_set read_fds;
  FD_ZERO(&read_fds);
  FD_SET(listen_fd, &read_fds);
  struct timeval wait = accept_wait;
  int ready = ::select(listen_fd + 1, &read_fds, nullptr, nullptr, &wait);
  LOG_TRACE("after select");
  if (ready <= 0 || !FD_ISSET(listen_fd, &read_fds)) return;
  LOG_TRACE("read fds select ok");
  int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) {
    const int err = errno;
    if (!accept_failure_transient(err)) throw "Error calling accept()";
    LOG_ERR("accept() failed, going on: " << strerror(err));
    // Without a pause a full descriptor table would spin the loop at full speed.
    if (resources_exhausted(err)) pause_ms(exhausted_pause_ms);
    return;
  }
  LOG_TRACE("accepted");
  struct timeval timeout = client_timeout;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
    ::close(fd);
    throw "setsockopt failed SO_RCVTIMEO";
  }
  LOG_TRACE("set sock opt");
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0) {
    ::close(fd);
    throw "setsockopt failed SO_SNDTIMEO";
  }
  LOG_TRACE("set sock opt2");
  LOG_TRACE("processing request");
  process_request(fd, stats, watchdog);
  LOG_TRACE("done processing request");
}

void Webserver::process_request(int32_t fd, Stats* stats, Watchdog* watchdog) {
  // The request thread owns the Request from here on and frees it.
  Request* request = new Request(fd, max_buffer_size, stats, watchdog);
  request->share = share;
  request->process();
}
