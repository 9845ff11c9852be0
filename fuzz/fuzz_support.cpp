/*
 * Helpers the fuzz targets share: silencing logs and SIGPIPE, a socket pair that feeds input to
 * code under test and collects its output, splitting input on a separator, aborting on a broken
 * property, and checking the request the upstream client builds for a URL. SocketPair's send and
 * end_input act on the fuzzer's end, and drain reads back without blocking whatever the other end
 * wrote.
 */
#include "fuzz_support.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "upstream/ucurl.h"

namespace {
void drop_line(splog::Stream, const std::string&, void*) {}
}  // namespace

void fuzz_quiet() {
  splog::set_sink(&drop_line, nullptr);
  // Writes to a peer that has gone away then fail with EPIPE instead of killing the fuzzer.
  signal(SIGPIPE, SIG_IGN);
}

SocketPair::SocketPair(int type) {
  int sv[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) {
    perror("socketpair");
    abort();
  }
  ours = sv[0];
  theirs = sv[1];
  // Inputs are small, but a writer must never block the single fuzzing thread.
  int big = 1 << 20;
  ::setsockopt(theirs, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(ours, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

SocketPair::~SocketPair() {
  // A target whose code closed our end itself sets `ours` to -1 first.
  if (ours >= 0) ::close(ours);
  if (theirs >= 0) ::close(theirs);
}

void SocketPair::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(theirs, bytes.data() + off, bytes.size() - off);
    // An interrupted write is retried, while zero or any other error aborts, since the target
    // would otherwise see less than the input asked for.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      perror("fuzz input write");
      abort();
    }
    off += static_cast<size_t>(n);
  }
}

void SocketPair::end_input() { ::shutdown(theirs, SHUT_WR); }

std::string SocketPair::drain() {
  std::string got;
  // Non-blocking, so the loop ends at EAGAIN once the buffered bytes are read instead of waiting;
  // the flag stays set afterwards.
  int fl = ::fcntl(theirs, F_GETFL);
  ::fcntl(theirs, F_SETFL, fl | O_NONBLOCK);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(theirs, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::vector<std::string> cut(const std::string& input, const std::string& sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t at = input.find(sep, from);
    if (at == std::string::npos) break;
    parts.push_back(input.substr(from, at - from));
    from = at + sep.size();
  }
  // The piece after the last separator is always added, so input without a separator yields one
  // part, and "a|" cut at "|" yields "a" and an empty string.
  parts.push_back(input.substr(from));
  return parts;
}

void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "fuzz property broken: %s\n", what);
  abort();
}

namespace {

// Bytes below 0x21 and 0x7f in `text`.
size_t blanks_and_controls(const std::string& text) {
  size_t n = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7f) ++n;
  }
  return n;
}

}  // namespace

void check_request_bytes(const std::string& url) {
  UCurl u;
  std::string copy = url;
  try {
    u.parse_url(&copy);
  } catch (UCurlException* e) {
    delete e;
    return;
  }
  const std::string req = u.request_text(false, 0);
  const size_t line_end = req.find("\r\n");
  const size_t host_end = req.find("\r\n", line_end + 2);
  fuzz_check(host_end != std::string::npos && req.compare(line_end + 2, 6, "Host: ") == 0,
             "request line not followed by the Host header");
  const std::string line = req.substr(0, line_end);
  // Exactly two, the spaces between method, target and version; any more, or any control byte,
  // would let the URL split the request.
  fuzz_check(blanks_and_controls(line) == 2, "control byte or space in the request line");
  fuzz_check(line.find('#') == std::string::npos, "fragment sent");
  fuzz_check(blanks_and_controls(req.substr(line_end + 2, host_end - line_end - 2)) == 1,
             "control byte or space in the Host header");
  // Request line, Host, Connection, the blank line: nothing else without extra headers.
  fuzz_check(req.find("\r\n\r\n") == req.size() - 4, "the head ends before its last line");
}
