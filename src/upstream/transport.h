#pragma once
#include <poll.h>

#include <cstddef>
#include <string>

// What one read or write came to. DATA carries a count above 0.
enum class IoStatus { DATA, CLOSED, TIMEOUT, ERROR };

struct IoResult {
  IoStatus status;
  size_t n;  // bytes moved; 0 unless DATA
};

// The byte stream under an upstream connection. The HTTP code above talks to
// this face only: which kind of stream it has is decided once, when the
// connection is made, and no read path asks again.
class Transport {
 public:
  virtual ~Transport() = default;
  // Opens the stream to host:port; every wait is bounded by timeout_ms. A
  // failure is logged here. The descriptor may be left open on failure (fd()
  // says so), for the owner to close.
  virtual bool connect(const std::string& host, int port, long timeout_ms) = 0;
  // Sends all of [p, p + n); each wait for room is bounded by timeout_ms.
  // DATA (n bytes), TIMEOUT or ERROR.
  virtual IoResult send(const char* p, size_t n, long timeout_ms) = 0;
  // Reads at most len (> 0) bytes into dst, waiting at most timeout_ms for
  // the first of them.
  virtual IoResult receive(char* dst, size_t len, long timeout_ms) = 0;
  // Closes the stream; harmless when closed already.
  virtual void close() = 0;
  // The socket underneath, -1 when none.
  virtual int fd() const = 0;
  // Nothing waits to be read, inside the transport or on the socket. Between
  // two responses a peer has nothing to say: bytes there belong to no request
  // of ours, and a connection holding them must not carry the next one.
  virtual bool clean() const {
    pollfd p{fd(), POLLIN, 0};
    return fd() >= 0 && poll(&p, 1, 0) == 0;
  }
  // After a receive said CLOSED: whether the close was one that anybody on
  // the path could have made (TLS without the peer's close_notify), so that
  // a body ended by it may be cut short. A plain TCP close is all TCP has.
  virtual bool close_unconfirmed() const { return false; }
};
