/*
 * Relays TCP connections from a listening socket on an ephemeral port to a loopback origin port,
 * optionally terminating TLS with OpenSSL first. The constructor loads the certificate, binds the
 * listener and starts the accept thread. The accept loop starts one relay thread per connection
 * and records each socket in a mutex-guarded set. The destructor sets the stop flag, joins the
 * acceptor, shuts down every recorded socket and joins the relays. Atomic counters expose
 * connections, handshakes, resumptions, cleartext requests and running relays.
 */
#include "support/upstream_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace {

// Bounds every blocking step of a relay, so a stuck peer cannot hold a test.
constexpr int kIoSeconds = 5;

// These timeouts make a blocking recv, send or OpenSSL call on this socket fail after kIoSeconds
// instead of waiting forever.
void set_timeouts(int fd) {
  timeval tv{kIoSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Timeouts are set only after connect succeeds, so connect itself waits as long as the kernel
// default allows.
int connect_origin(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  set_timeouts(fd);
  return fd;
}

// Listens on host (an IPv4 or IPv6 literal), ephemeral port; -1 when it cannot.
int listen_on(const std::string& host, int* port) {
  // Both family pointers alias one sockaddr_storage. The port stays 0, so bind picks an ephemeral
  // port, and getsockname reads it back.
  sockaddr_storage a{};
  socklen_t len;
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    a.ss_family = AF_INET;
    len = sizeof *in;
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    a.ss_family = AF_INET6;
    len = sizeof *in6;
  } else {
    return -1;
  }
  int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.ss_family == AF_INET ? in->sin_port : in6->sin6_port);
  return fd;
}

// Loops because send and SSL_write may write only part of the buffer. MSG_NOSIGNAL turns a closed
// peer into an error return instead of SIGPIPE.
bool write_all(int fd, SSL* ssl, const char* p, size_t n) {
  while (n > 0) {
    const int w = ssl ? SSL_write(ssl, p, static_cast<int>(n))
                      : static_cast<int>(send(fd, p, n, MSG_NOSIGNAL));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

UpstreamFront::UpstreamFront(int origin_port, Options options)
    : origin_port_(origin_port), options_(std::move(options)) {
  if (!options_.cert.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, options_.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      error_ = "cannot load " + options_.cert;
      SSL_CTX_free(ctx);
      return;
    }
    ctx_ = ctx;
  }
  int port = 0;
  listen_fd_ = listen_on(options_.listen_host, &port);
  if (listen_fd_ < 0) {
    error_ = "cannot listen on " + options_.listen_host + ": " + strerror(errno);
    return;
  }
  port_ = port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

UpstreamFront::~UpstreamFront() {
  // The acceptor is joined before threads_ is swapped out, so no relay thread can be added after
  // the swap.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Shutting down each socket makes blocked reads and handshakes return at once rather than
    // after their timeouts.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string UpstreamFront::url(const std::string& target) const {
  const bool v6 = options_.listen_host.find(':') != std::string::npos;
  return std::string(ctx_ ? "https://" : "http://") +
         (v6 ? "[" + options_.listen_host + "]" : options_.listen_host) + ":" +
         std::to_string(port_) + target;
}

void UpstreamFront::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms poll timeout lets the loop recheck stopping_ regularly.
    if (poll(&p, 1, 50) != 1) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;
    ++active_;
    // The socket is tracked before its thread starts, so the destructor can always shut it down.
    track(c, true);
    std::lock_guard<std::mutex> lock(m_);
    threads_.emplace_back([this, c] { relay(c); });
  }
}

void UpstreamFront::relay(int client) {
  set_timeouts(client);
  SSL* ssl = nullptr;
  int origin = -1;
  bool notify = true;
  // fetch_add returns the earlier count. With stall_handshakes 2, the first two TLS connections
  // see 0 and 1 and are held; the third sees 2 and proceeds.
  if (ctx_ && stalled_.fetch_add(1) < options_.stall_handshakes) {
    while (!stopping_) {
      pollfd p{client, 0, 0};
      poll(&p, 1, 50);
    }
    goto done;
  }
  if (ctx_) {
    // MSG_PEEK leaves the four bytes in place for SSL_accept to read.
    char first[4];
    if (recv(client, first, sizeof first, MSG_PEEK | MSG_WAITALL) == 4 &&
        memcmp(first, "GET ", 4) == 0)
      ++cleartext_;
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      goto done;
    }
    ++handshakes_;
    if (SSL_session_reused(ssl)) ++resumed_;
    // Same counting as the stall: the first no_close_notify handshakes skip SSL_shutdown.
    notify = unnotified_.fetch_add(1) >= options_.no_close_notify;
  }
  origin = connect_origin(origin_port_);
  if (origin < 0) goto done;
  track(origin, true);
  for (char buf[16384]; !stopping_;) {
    pollfd p[2] = {{client, POLLIN, 0}, {origin, POLLIN, 0}};
    // Data already decrypted inside OpenSSL does not show on the socket, so poll alone could stall
    // it.
    const bool pending = ssl && SSL_pending(ssl) > 0;
    if (!pending && poll(p, 2, 50) <= 0) continue;
    if (pending || p[0].revents) {
      const int n = ssl ? SSL_read(ssl, buf, sizeof buf)
                        : static_cast<int>(recv(client, buf, sizeof buf, 0));
      // End of stream, an error, a timeout or a failed write on either side ends the relay and
      // closes both sockets.
      if (n <= 0 || !write_all(origin, nullptr, buf, static_cast<size_t>(n))) break;
    }
    if (p[1].revents) {
      const ssize_t n = recv(origin, buf, sizeof buf, 0);
      if (n <= 0 || !write_all(client, ssl, buf, static_cast<size_t>(n))) break;
    }
  }
done:
  if (ssl) {
    if (notify) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  if (origin >= 0) {
    track(origin, false);
    close(origin);
  }
  track(client, false);
  close(client);
  --active_;
}

void UpstreamFront::track(int fd, bool open) {
  std::lock_guard<std::mutex> lock(m_);
  if (open)
    open_.insert(fd);
  else
    open_.erase(fd);
}

bool has_ipv6_loopback() {
  int port = 0;
  // Binds an ephemeral port on ::1 and releases it at once.
  const int fd = listen_on("::1", &port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// On failure fd_ stays -1 and port_ 0. Since accept is never called, the kernel completes
// connections up to the backlog of 16.
SilentListener::SilentListener() { fd_ = listen_on("127.0.0.1", &port_); }

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}
