#pragma once
#include <sys/types.h>

#include <string>

// A static file server for tests: nginx in the foreground, one process, on a
// free loopback port, with its configuration, logs and temp paths all inside
// `dir`. Stopped by its PID.
class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  static bool available();

  // `dir` must exist; files are served from `dir`/www.
  explicit NginxServer(std::string dir);
  ~NginxServer();  // stop()
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Starts and waits (bounded) until it accepts connections; false with error() set.
  bool start();
  // SIGTERM, SIGKILL after a bounded wait; reaps the process.
  void stop();

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  const std::string& error() const { return error_; }
  std::string www() const { return dir_ + "/www"; }

 private:
  bool start_on(int port);

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};
