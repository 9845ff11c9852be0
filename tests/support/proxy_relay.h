#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small forward proxy for tests, on 127.0.0.1 with an ephemeral port:
// CONNECT opens a tunnel, a request in absolute form is passed on, both to
// the loopback port its route names. Only routed places can be reached, so a
// test can give its origin a name or port that nothing answers directly.
// One thread per connection; bytes are relayed as they come until either
// side closes.
class ProxyRelay {
 public:
  struct Options {
    // "host:port" as the request names it (IPv6 in brackets) -> a port on 127.0.0.1.
    std::map<std::string, int> routes;
    // "Basic ..." the client must send; empty: none asked.
    std::string required_authorization;
    // Answers every CONNECT with this reply head instead of a tunnel.
    std::string connect_reply;
  };

  explicit ProxyRelay(Options o);
  ~ProxyRelay();
  ProxyRelay(const ProxyRelay&) = delete;
  ProxyRelay& operator=(const ProxyRelay&) = delete;

  bool ok() const { return listener_ >= 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>", with "user:password@" when given.
  std::string url(const std::string& credentials = std::string()) const;
  // The request head that opened each connection, byte for byte, in arrival order.
  std::vector<std::string> heads() const;

 private:
  void accept_loop();
  void serve(int client);

  Options options_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> heads_;
};
