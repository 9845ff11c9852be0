#pragma once
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "common/stats.h"
#include "watchdog/watchdog.h"

// The listener: binds the server port and hands every accepted connection to a
// Request on a thread of its own. Its failures are thrown as message texts
// (const char*).
// Connections the kernel holds for the accept loop. A handful would drop the
// SYNs of a watchdog ping behind a burst of clients, leaving it to wait out
// retransmits of a second and more.
constexpr int32_t kListenBacklog = 128;

class Webserver {
 public:
  Webserver(uint32_t address, int32_t port, int32_t backlog, uint64_t max_buffer_size);
  ~Webserver();
  Webserver(const Webserver&) = delete;
  Webserver& operator=(const Webserver&) = delete;

  void do_bind();
  // Binds, creates the shared objects and runs the accept loop; never returns
  // normally.
  [[noreturn]] void serve_forever();
  void process_request(int32_t fd, Stats* stats, Watchdog* watchdog);

  // Creates the objects every request shares (after do_bind).
  void create_shared();
  // One pass of the accept loop: watchdog check, a wait of at most
  // accept_wait, and the accepted connection handed over.
  void serve_once();

  uint32_t address;  // host byte order; 0 = every local address
  // A numeric IPv4 or IPv6 address that replaces `address` when set.
  std::string listen_address;
  int32_t port;
  int32_t backlog;
  int32_t listen_fd = -1;
  uint64_t max_buffer_size;
  // Live requests for one source share one channel (--share).
  bool share = false;

  // Shared with every request; created by create_shared, never destroyed.
  Stats* stats = nullptr;
  Watchdog* watchdog = nullptr;

  struct timeval accept_wait {1, 0};
  struct timeval client_timeout {10, 0};
  // Pause after accept() found descriptors or memory exhausted.
  long exhausted_pause_ms = 100;
};
