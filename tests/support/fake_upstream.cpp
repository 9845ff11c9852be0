/*
 * The constructor binds an ephemeral loopback port and starts an acceptor thread that gives each
 * connection its own thread. That thread reads request heads, records them, and calls serve_one,
 * which picks a reply (pushed queue, then the set() reply, else 404), applies ranges, framing and
 * faults, and says whether to keep the connection. Shared tables, requests, open descriptors, the
 * release counter and threads sit under one mutex, with one condition variable for every wait.
 */
#include "fake_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Binding port 0 lets the kernel choose a free port, which getsockname then reports; the socket is
// not yet listening.
int loopback_socket(int* port_out) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("fake upstream: socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("fake upstream: bind failed");
  }
  *port_out = ntohs(a.sin_port);
  return fd;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Offset N of "Range: bytes=N-" or "bytes=N-M", or -1 without a usable range
// header; `last` gets M, or -1 when open-ended.
long long range_from(const std::vector<std::string>& header_lines, long long* last) {
  *last = -1;
  // Only the first Range header counts. "bytes=100-199" gives 100 with last 199, and "bytes=100-"
  // gives 100 with last -1. "bytes=-500" parses as -500, which serve_one treats as no range.
  for (const auto& l : header_lines) {
    if (l.size() < 6 || strncasecmp(l.c_str(), "range:", 6) != 0) continue;
    auto p = l.find("bytes=");
    if (p == std::string::npos) return -1;
    char* end = nullptr;
    const long long from = strtoll(l.c_str() + p + 6, &end, 10);
    if (end && *end == '-' && isdigit(static_cast<unsigned char>(end[1])))
      *last = strtoll(end + 1, nullptr, 10);
    return from;
  }
  return -1;
}

// The whole line must match after lowering, so "Connection: keep-alive, close" or extra spaces
// keep the connection open.
bool asks_close(const std::vector<std::string>& header_lines) {
  for (const auto& l : header_lines)
    if (lower(l) == "connection: close") return true;
  return false;
}

// Returns null for any other status. redirect() then uses "Redirect", and serve_one only asks for
// 206 and 416.
const char* reason_for(int status) {
  switch (status) {
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 416: return "Range Not Satisfiable";
    default: return nullptr;
  }
}

}  // namespace

FakeUpstream::FakeUpstream() {
  listen_fd_ = loopback_socket(&port_);
  if (listen(listen_fd_, 64) != 0) {
    close(listen_fd_);
    throw std::runtime_error("fake upstream: listen failed");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeUpstream::~FakeUpstream() {
  // Shutting each open socket makes blocked reads return 0, and the notify wakes stalls, whose
  // predicates see stopping_.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> l(m_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  acceptor_.join();
  // The acceptor is gone, so the thread list no longer grows.
  for (auto& t : conn_threads_) t.join();
  close(listen_fd_);
}

int FakeUpstream::refused_port() {
  int port = 0;
  int fd = loopback_socket(&port);
  close(fd);
  return port;
}

FakeUpstream::Reply FakeUpstream::redirect(int status, const std::string& location) {
  Reply r;
  r.status = status;
  r.reason = reason_for(status) ? reason_for(status) : "Redirect";
  r.body = "<a href=\"" + location + "\">moved</a>";
  r.headers = {{"Location", location}};
  return r;
}

std::string FakeUpstream::url(const std::string& target, const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_) + target;
}

std::string FakeUpstream::server_name() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeUpstream::set(const std::string& target, const Reply& r) {
  std::lock_guard<std::mutex> l(m_);
  replies_[target] = r;
}

void FakeUpstream::push(const std::string& target, const Reply& r) {
  std::lock_guard<std::mutex> l(m_);
  pushed_[target].push_back(r);
}

void FakeUpstream::release() {
  std::lock_guard<std::mutex> l(m_);
  ++releases_;
  cv_.notify_all();
}

std::vector<FakeUpstream::Request> FakeUpstream::requests() const {
  std::lock_guard<std::mutex> l(m_);
  return requests_;
}

std::vector<FakeUpstream::Request> FakeUpstream::requests_for(const std::string& target) const {
  std::vector<Request> v;
  for (auto& r : requests())
    if (r.target == target) v.push_back(r);
  return v;
}

bool FakeUpstream::wait_requests(size_t n, long timeout_ms) const {
  std::unique_lock<std::mutex> l(m_);
  // The predicate is checked before waiting, so a count already reached returns true at once; each
  // recorded request notifies.
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                      [&] { return requests_.size() >= n; });
}

bool FakeUpstream::wait_stalls(int n, long timeout_ms) const {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return stalls_ >= n; });
}

bool FakeUpstream::wait_connections_closed(long timeout_ms) const {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return open_fds_.empty(); });
}

void FakeUpstream::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the loop takes to notice stopping_.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int number = ++accepted_;
    std::lock_guard<std::mutex> l(m_);
    // This check runs under the lock the destructor holds while shutting sockets, so a connection
    // accepted after that sweep is closed here instead of being served unshut.
    if (stopping_) {
      close(fd);
      break;
    }
    open_fds_.insert(fd);
    conn_threads_.emplace_back([this, fd, number] { serve_connection(fd, number); });
  }
}

void FakeUpstream::serve_connection(int fd, int number) {
  std::string in;
  char buf[4096];
  bool open = true;
  while (open && !stopping_) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (!open) break;
    Request req;
    req.connection = number;
    req.raw = in.substr(0, end + 4);
    // Bytes after the blank line stay in `in` and start the next request, so pipelined heads are
    // served in turn.
    in.erase(0, end + 4);
    size_t pos = 0;
    bool first = true;
    // Splits the head at each CR LF up to `end`, the first line being the request line; the blank
    // line itself is not stored.
    while (pos < end) {
      size_t e = req.raw.find("\r\n", pos);
      std::string line = req.raw.substr(pos, e - pos);
      pos = e + 2;
      if (first) {
        req.line = line;
        first = false;
      } else {
        req.header_lines.push_back(line);
      }
    }
    auto sp1 = req.line.find(' ');
    auto sp2 = req.line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    // The target is the text between the first and second spaces, so "GET /a?x=1 HTTP/1.1" gives
    // "/a?x=1"; with no second space it is the rest of the line.
    if (sp1 != std::string::npos) req.target = req.line.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard<std::mutex> l(m_);
      // The request is recorded before replying, so wait_requests can succeed while the reply is
      // still stalled.
      requests_.push_back(req);
      cv_.notify_all();
    }
    open = serve_one(fd, req, asks_close(req.header_lines));
  }
  std::lock_guard<std::mutex> l(m_);
  // The descriptor is erased before closing, under the lock, so the destructor never shuts a
  // descriptor number that has been closed and reused.
  open_fds_.erase(fd);
  close(fd);
  cv_.notify_all();
}

bool FakeUpstream::take_reply(const std::string& target, Reply* r) {
  std::lock_guard<std::mutex> l(m_);
  auto q = pushed_.find(target);
  // Pushed replies are used up first; the set() reply is copied each time, so later changes do not
  // reach a reply in progress.
  if (q != pushed_.end() && !q->second.empty()) {
    *r = q->second.front();
    q->second.pop_front();
    return true;
  }
  auto it = replies_.find(target);
  if (it == replies_.end()) return false;
  *r = it->second;
  return true;
}

bool FakeUpstream::stall(long ms, bool fault) {
  std::unique_lock<std::mutex> l(m_);
  if (fault) {
    ++stalls_;
    cv_.notify_all();
  }
  uint64_t seen = releases_;
  // With a timeout, only stopping_ ends the wait early, so ms 0 returns at once; with ms < 0 it
  // waits for a release or for stopping.
  auto done = [&] { return stopping_ || (ms < 0 && releases_ != seen); };
  if (ms < 0)
    cv_.wait(l, done);
  else
    cv_.wait_for(l, std::chrono::milliseconds(ms), done);
  return !stopping_;
}

bool FakeUpstream::send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes_sent_ += static_cast<uint64_t>(w);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Bytes [from, to) of the repeated body, framed as the reply asks.
bool FakeUpstream::send_body(int fd, const Reply& r, uint64_t from, uint64_t to) {
  uint64_t sent = 0;
  // `sent` persists across chunks, so a stall position counts payload bytes and never chunk
  // framing; HTTP/1.0 always sends the body unframed.
  if (!r.chunked || r.http10) return send_range(fd, r, from, to, &sent);
  char size_line[32];
  for (uint64_t pos = from; pos < to;) {
    // Chunk size 0 means one chunk. For 10 bytes with chunk_size 4 the size lines are 4, 4, 2,
    // written in hex (255 would be "ff").
    const uint64_t n = r.chunk_size ? std::min<uint64_t>(r.chunk_size, to - pos) : to - pos;
    snprintf(size_line, sizeof(size_line), "%llx", static_cast<unsigned long long>(n));
    const std::string head = size_line + r.chunk_extension + "\r\n";
    if (!send_all(fd, head.data(), head.size()) || !send_range(fd, r, pos, pos + n, &sent) ||
        !send_all(fd, "\r\n", 2))
      return false;
    pos += n;
  }
  std::string end = "0" + r.chunk_extension + "\r\n";
  for (const auto& t : r.trailers) end += t + "\r\n";
  end += "\r\n";
  return send_all(fd, end.data(), end.size());
}

// Payload bytes [from, to), with the stall of the reply; `sent` counts the
// payload bytes of the whole reply.
bool FakeUpstream::send_range(int fd, const Reply& r, uint64_t from, uint64_t to,
                              uint64_t* sent_total) {
  const uint64_t unit = r.body.size();
  uint64_t& sent = *sent_total;
  uint64_t pos = from;
  while (pos < to) {
    uint64_t limit = to;
    // Writing stops exactly at the stall byte: with the stall at 5 and 10 bytes, 5 are sent, the
    // stall runs, then the other 5 follow. A stall at 0 runs before any payload.
    if (r.stall_at_body_byte != npos && sent < r.stall_at_body_byte)
      limit = std::min<uint64_t>(to, pos + (r.stall_at_body_byte - sent));
    while (pos < limit) {
      // The offset modulo the body size selects the repeated byte: body "abc" repeated 3 times
      // over range [4, 8) sends "bc", then "ab".
      uint64_t off = pos % unit;
      size_t n = static_cast<size_t>(std::min<uint64_t>(unit - off, limit - pos));
      if (!send_all(fd, r.body.data() + off, n)) return false;
      pos += n;
      sent += n;
    }
    if (r.stall_at_body_byte != npos && sent == r.stall_at_body_byte) {
      if (!stall(r.stall_ms) || r.close_after_stall) return false;
    }
  }
  return true;
}

bool FakeUpstream::serve_one(int fd, const Request& req, bool client_close) {
  Reply r;
  if (!take_reply(req.target, &r)) {
    r = Reply();
    r.status = 404;
    r.reason = "Not Found";
    r.body = "not found";
  }
  if (r.close_without_answer) return false;
  if (r.stall_before_status_ms != 0 && !stall(r.stall_before_status_ms)) return false;
  if (!r.raw.empty()) {
    if (!send_all(fd, r.raw.data(), r.raw.size())) return false;
    return !(r.close_after || client_close);
  }

  const uint64_t total = r.body.size() * r.repeat;
  uint64_t from = 0, to = total;
  int status = r.status;
  std::string reason = r.reason;
  std::vector<std::pair<std::string, std::string>> hdrs;
  long long last = -1;
  long long range = r.honour_range && status == 200 ? range_from(req.header_lines, &last) : -1;
  if (range >= 0) {
    if (static_cast<uint64_t>(range) >= total) {
      status = 416;
      from = to = 0;
      hdrs.emplace_back("Content-Range", "bytes */" + std::to_string(total));
    } else {
      status = 206;
      from = static_cast<uint64_t>(range);
      if (last >= range && static_cast<uint64_t>(last) < total) to = static_cast<uint64_t>(last) + 1;
      hdrs.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                             std::to_string(to - 1) + "/" +
                                             std::to_string(total));
    }
    reason = reason_for(status);
  }
  // Chunked wins over Content-Length, which is the length actually sent (0 for a 416); HTTP/1.0
  // gets neither.
  if (r.chunked && !r.http10)
    hdrs.emplace_back("Transfer-Encoding", "chunked");
  else if (r.send_content_length && !r.http10)
    hdrs.emplace_back("Content-Length", std::to_string(to - from));
  if (r.lower_case_names)
    for (auto& h : hdrs) h.first = lower(h.first);
  for (auto& h : r.headers) hdrs.push_back(h);

  std::string head = std::string(r.http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) +
                     " " + reason + "\r\n";
  for (auto& h : hdrs) head += h.first + ": " + h.second + "\r\n";
  head += "\r\n";

  size_t off = 0;
  for (size_t piece : r.head_pieces) {
    // Each piece is clamped to what remains, so oversized pieces send the rest; the gap stall is
    // not a fault and does not count in stalls().
    piece = std::min(piece, head.size() - off);
    if (!send_all(fd, head.data() + off, piece)) return false;
    off += piece;
    if (!stall(r.piece_gap_ms, false)) return false;
  }
  if (!send_all(fd, head.data() + off, head.size() - off)) return false;
  if (!send_body(fd, r, from, to)) return false;
  return !(r.http10 || r.close_after || client_close);
}
