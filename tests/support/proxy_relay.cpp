/*
 * A loopback HTTP proxy for tests. The constructor binds an ephemeral port and starts an acceptor
 * thread, which hands each connection to a worker thread of its own. A worker reads the request
 * head, records it in heads_, checks Proxy-Authorization against the configured value, then
 * answers CONNECT with a canned reply, tunnels CONNECT, or rewrites an absolute-form request to
 * origin form. It then relays bytes to the upstream port found in routes until a side closes,
 * nothing moves for kIdleMs, or the relay is destroyed. The destructor sets stop_ and joins the
 * acceptor, then every worker; mu_ guards workers_ and heads_.
 */
#include "support/proxy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

// A relay with nothing moving for this long gives up.
constexpr int kIdleMs = 10000;

// Stops quietly at the first error or zero-byte send, and the rest is not sent.
void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

int connect_loopback(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

// Moves bytes both ways until a side closes, nothing moves for kIdleMs, or `stop`.
void pump(int a, int b, const std::atomic<bool>& stop) {
  char buf[65536];
  // idle counts only consecutive empty 100 ms polls, so it approximates kIdleMs and resets
  // whenever any byte moves.
  int idle = 0;
  while (!stop && idle < kIdleMs) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int r = ::poll(p, 2, 100);
    if (r <= 0) {
      idle += 100;
      continue;
    }
    idle = 0;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      // End of stream or an error on either side ends the whole relay; the caller closes both
      // sockets.
      if (n <= 0) return;
      // Bytes read from a go to b, and bytes read from b go to a.
      send_all(i == 0 ? b : a, std::string(buf, static_cast<size_t>(n)));
    }
  }
}

}  // namespace

ProxyRelay::ProxyRelay(Options o) : options_(std::move(o)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  // The thread starts only after port_ is set, so url() is valid while it runs. A failed setup
  // leaves listener_ at -1 and starts no thread.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ProxyRelay::~ProxyRelay() {
  // The acceptor is joined before workers_ is taken, so no worker can be added after the swap.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string ProxyRelay::url(const std::string& credentials) const {
  return "http://" + (credentials.empty() ? std::string() : credentials + "@") + "127.0.0.1:" +
         std::to_string(port_);
}

std::vector<std::string> ProxyRelay::heads() const {
  std::lock_guard<std::mutex> l(mu_);
  return heads_;
}

void ProxyRelay::accept_loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // Polling in 100 ms steps lets the loop notice stop_ within that time.
    if (::poll(&p, 1, 100) != 1) continue;
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    // Each worker closes its client socket itself after serve returns.
    workers_.emplace_back([this, c] {
      serve(c);
      ::close(c);
    });
  }
}

void ProxyRelay::serve(int client) {
  std::string head;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The head is read up to the blank line, capped at 16384 bytes and 5 seconds; a timeout, stop or
  // closed client drops the connection without recording anything.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    if (stop_ || std::chrono::steady_clock::now() >= until) return;
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char c;  // byte by byte: what follows the head is the client's, not ours
    if (::read(client, &c, 1) != 1) return;
    head += c;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    heads_.push_back(head);
  }
  const size_t sp1 = head.find(' ');
  // The request line is method, target and version; a head without two spaces is dropped without a
  // reply.
  const size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string method = head.substr(0, sp1);
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string auth_line = "\r\nProxy-Authorization: ";
  const size_t auth_at = head.find(auth_line);
  // The value runs to the end of its line, and the whole value, scheme included, must equal
  // required_authorization.
  const std::string auth = auth_at == std::string::npos
                               ? std::string()
                               : head.substr(auth_at + auth_line.size(),
                                             head.find("\r\n", auth_at + 2) - auth_at - auth_line.size());
  if (!options_.required_authorization.empty() && auth != options_.required_authorization) {
    send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"relay\"\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (method == "CONNECT" && !options_.connect_reply.empty()) {
    send_all(client, options_.connect_reply);
    return;
  }
  std::string rest_of_head;
  if (method != "CONNECT") {
    // "http://host[:port]/path": the place, and the head passed on in origin
    // form without what was meant for the proxy (later requests on the
    // connection pass as they are).
    if (target.compare(0, 7, "http://") != 0) return;
    const size_t slash = target.find('/', 7);
    std::string place = target.substr(7, slash - 7);
    if (place.find(':') == std::string::npos || place.back() == ']') place += ":80";
    rest_of_head = head;
    if (auth_at != std::string::npos)
      rest_of_head.erase(auth_at, head.find("\r\n", auth_at + 2) - auth_at);
    rest_of_head.replace(sp1 + 1, target.size(), slash == std::string::npos ? "/" : target.substr(slash));
    target = place;
  }
  // routes maps the host:port place, or the CONNECT target, to a local port; a missing route or a
  // failed connect gets a 502.
  const auto route = options_.routes.find(target);
  const int upstream = route == options_.routes.end() ? -1 : connect_loopback(route->second);
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // A tunnel gets its 200 before relaying starts; a plain request forwards its rewritten head, and
  // any body bytes the client sends follow through pump.
  if (method == "CONNECT")
    send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  else
    send_all(upstream, rest_of_head);
  pump(client, upstream, stop_);
  ::close(upstream);
}
