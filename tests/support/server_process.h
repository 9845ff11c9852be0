#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Launching the real server binary (SP_BINARY or SP_BINARY_MACOS) on its fixed
// port 7744 from a test.
//
//   ServerProcess server(SP_BINARY, {"1000000"});
//   ASSERT_TRUE(server.start()) << server.error();
//   ... talk to 127.0.0.1:7744 (support/http_client.h) ...
//   server.stop();                       // also done by the destructor
//   EXPECT_TRUE(server.has_err_line("not found"));
//
// Every run has STREAMPROXY_NO_REBOOT=1 in its environment, and none of the
// proxy variables (http_proxy, https_proxy, no_proxy, upper case too) unless
// set_env gives them. While a server runs
// its test holds PortLock, an exclusive flock on /tmp/streamproxy-port7744.lock,
// so servers of separate ctest runs never overlap. The ctest entry of such a
// test still needs the PORT option of sp_add_gtest.
//
// Never construct a PortLock while a ServerProcess of the same test is running,
// nor start a ServerProcess while holding a PortLock: the second lock waits for
// the first.

constexpr int kServerPort = 7744;

// The cross-process lock of port 7744. The constructor waits (bounded) for the
// lock and then for the port to be free; check ok() and error().
class PortLock {
 public:
  PortLock();
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  bool ok() const { return fd_ >= 0 && error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// How a run ended: `exited` with `status`, or `signal` that killed it, or
// `timed_out` (the child was killed by the runner).
struct ProcessResult {
  bool exited = false;
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

class ServerProcess {
 public:
  ServerProcess(std::string binary, std::vector<std::string> args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Adds a variable to the child's environment (before start()).
  void set_env(const std::string& name, const std::string& value);

  // Takes the port lock, waits for the port to be free, starts the binary and
  // waits until it listens on 7744. False with error() set otherwise.
  bool start();
  // SIGTERM, then SIGKILL after a bounded wait; reaps the child by its PID and
  // releases the port lock. Safe to call twice.
  void stop();

  pid_t pid() const { return pid_; }
  // False once the child has ended (reaps it then).
  bool running();
  // The child's resident set in KiB (0 when it is not running).
  size_t rss_kib() const;
  const std::string& error() const { return error_; }

  // Captured output so far, as text and as lines without their line feeds.
  std::string out_text() const;
  std::string err_text() const;
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  bool has_out_line(const std::string& line) const;
  bool has_err_line(const std::string& line) const;
  // Polls (bounded) until the line appears in the captured output.
  bool wait_out_line(const std::string& line, int timeout_ms = 5000) const;
  bool wait_err_line(const std::string& line, int timeout_ms = 5000) const;

  // Runs a binary to completion with captured output and STREAMPROXY_NO_REBOOT=1.
  // Takes no port lock: hold a PortLock around it when the binary may bind 7744.
  // A child still running after timeout_ms is killed.
  static ProcessResult run(const std::string& binary, const std::vector<std::string>& args,
                           int timeout_ms = 10000);

 private:
  std::string binary_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<PortLock> lock_;
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  std::string error_;
};

// Lines of a text without their line feeds (a last line without one counts too).
std::vector<std::string> split_lines(const std::string& text);

// Whether process `pid` maps a file whose path holds `name` (a library) now.
bool maps_library(pid_t pid, const std::string& name);
