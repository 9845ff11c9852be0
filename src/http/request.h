#pragma once
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "common/stats.h"
#include "watchdog/watchdog.h"

// Rejection of a malformed request line; answered with 406.
class Http406 : public std::exception {
 public:
  explicit Http406(std::string message);
  ~Http406() override;
  const char* what() const noexcept override;

  std::string message;
};

// One query parameter: the name as written, the value decoded.
struct Param {
  Param(std::string name, std::string value);

  std::string name;
  std::string value;
};

enum RequestMethod : int32_t { METHOD_GET = 0, METHOD_HEAD = 1, METHOD_OTHER = 2 };

// One accepted client connection, served on a detached thread of its own,
// which owns the Request and closes fd when done.
class Request {
 public:
  Request(int32_t fd, uint64_t max_buffer_size, Stats* stats, Watchdog* watchdog);

  // Reads one line byte by byte (CRs dropped, the LF consumed), consuming at
  // most max - 1 bytes. Returns 0 at end of stream with nothing consumed. Once
  // the head deadline has passed it reads nothing more and sets head_expired.
  int64_t readline(std::string& line, int32_t max);
  // Reads the headers up to the blank line, keeping only the first Host.
  void skip_headers();
  // Reads the request line; throws Http406 when it is malformed.
  void parse_resource();
  void parse_url(std::string target);
  // The decoded value of the first parameter of that exact name, or null.
  std::string* get_param(const std::string& name);

  void respond_404(const std::string& resource);
  void respond_406(const std::string& message);

  // Starts the request thread, which takes over this object; returns at once.
  void process();
  // Serves the request on the request thread and closes fd.
  void start();

  // `startFrom` as the stream engine takes it; 0 when absent.
  int32_t start_from();

  pthread_t thread{};
  int32_t fd;
  uint64_t max_buffer_size;
  // Live /stream requests for one source share one channel.
  bool share = false;
  int32_t method = METHOD_OTHER;
  std::string resource;
  std::vector<Param> params;
  std::string host_header;  // the Host header's value; empty without one
  Stats* stats;
  Watchdog* watchdog;

  // The whole request head must have arrived by then (set by start()); a
  // client that trickles its head byte by byte cannot keep its thread.
  std::chrono::steady_clock::time_point head_deadline = std::chrono::steady_clock::time_point::max();
  bool head_expired = false;
  static std::chrono::milliseconds head_timeout;  // 30 s; tests shorten it

  // How process() starts the thread; replaceable so tests can make it fail.
  using ThreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static ThreadCreateFn create_thread;

 private:
  void route();
  void respond_head(int code, const std::string& reason, const std::string& content_type);
  void not_found();
  void head_too_slow();
  // Keeps the socket's receive wait within the head deadline; false once it has passed.
  bool wait_within_deadline();
  std::chrono::steady_clock::duration receive_wait_set = std::chrono::steady_clock::duration::max();
};

// Thread entry of a request: serves it and destroys it.
void* do_request_start(void* request);

// Runs a request handler so that nothing it throws ends the process: the
// exception is logged on standard error. False when one escaped.
bool run_request_handler(const std::function<void()>& handler);

// The not-found reason: the path with control characters replaced by "?", so
// no client can put line breaks into the reply head.
std::string not_found_reason(const std::string& resource);
