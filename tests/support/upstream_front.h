#pragma once
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A front for a plain test origin (a FakeUpstream): listens on 127.0.0.1 or
// ::1 on an ephemeral port and relays each connection to 127.0.0.1:<origin
// port>, terminating TLS first when given a certificate. When the origin
// closes, the client's connection is closed too, so the origin's faults
// (stalls, cuts) reach the client as they are.
//
//   FakeUpstream origin;
//   UpstreamFront tls(origin.port(), {"127.0.0.1", pki->good});
//   UCurl().get(tls.url("/a.m3u8"), &out);    // https://127.0.0.1:<port>/a.m3u8
class UpstreamFront {
 public:
  struct Options {
    std::string listen_host = "127.0.0.1";
    std::string cert;  // PEM files; both empty for a plain front
    std::string key;
    // The first this many connections get no handshake: they are held open,
    // unanswered, until the front ends.
    int stall_handshakes = 0;
    // The first this many connections that complete a handshake end with a
    // bare TCP close, no close_notify: as a cut made on the path looks.
    int no_close_notify = 0;
  };

  UpstreamFront(int origin_port, Options options);
  ~UpstreamFront();  // closes every connection and joins its threads
  UpstreamFront(const UpstreamFront&) = delete;
  UpstreamFront& operator=(const UpstreamFront&) = delete;

  // False when it could not listen (no such address) or load the certificate.
  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port><target>", "http://[::1]:<port><target>", ...
  std::string url(const std::string& target) const;

  int connections() const { return connections_; }
  // Relays still running (a connection open on the client's side).
  int open_connections() const { return active_; }
  // Completed handshakes, and how many of them resumed a session.
  int handshakes() const { return handshakes_; }
  int resumed() const { return resumed_; }
  // Connections whose first bytes were a plain HTTP request, not TLS.
  int cleartext_requests() const { return cleartext_; }

 private:
  void accept_loop();
  void relay(int client);
  void track(int fd, bool open);

  int origin_port_;
  Options options_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> cleartext_{0};
  std::atomic<int> stalled_{0};
  std::atomic<int> unnotified_{0};
  std::atomic<int> active_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> threads_;
  std::set<int> open_;  // sockets of running relays, shut down at the end
};

// Whether this machine can listen on ::1.
bool has_ipv6_loopback();

// A listening socket that never accepts: connections are made by the kernel
// and then nothing is ever read or written on them.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};
