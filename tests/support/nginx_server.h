#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// A static file server for tests: nginx in the foreground, one process, on a
// free loopback port, with its configuration, logs and temp paths all inside
// `dir`. Stopped by its PID.
class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  static bool available();

  // `dir` must exist; files are served from `dir`/www.
  explicit NginxServer(std::string dir);
  // Also serves the same files over TLS on a second port (before start()).
  void use_tls(const std::string& cert, const std::string& key);
  // Directives added to every server block (before start()), as
  // "location /seg/ { ... }".
  void add_server_config(const std::string& directives) { server_config_ += directives + "\n"; }
  ~NginxServer();  // stop()
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Starts and waits (bounded) until it accepts connections; false with error() set.
  bool start();
  // SIGTERM, SIGKILL after a bounded wait; reaps the process.
  void stop();

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  int https_port() const { return https_port_; }
  std::string https_url(const std::string& path) const;
  // One line per request so far, of both ports: connection serial, request
  // number on that connection, scheme, "r=" and "r" for a resumed TLS session
  // ("." for a new one, "" in clear), then the request line and the headers
  // User-Agent, Referer and X-Token ("-" when absent), each quoted.
  std::vector<std::string> request_log() const;
  const std::string& error() const { return error_; }
  std::string www() const { return dir_ + "/www"; }

 private:
  bool start_on(int port);

  std::string dir_;
  int port_ = 0;
  int https_port_ = 0;
  std::string cert_, key_;
  std::string server_config_;
  pid_t pid_ = -1;
  std::string error_;
};
