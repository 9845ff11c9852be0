#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A small HTTP/1.1 origin for tests: listens on 127.0.0.1 with an ephemeral
// port from construction to destruction, one thread per connection, keep-alive
// unless the request or the reply says otherwise. Paths are matched exactly
// against the request target (query included); an unknown path gets 404.
// Every request head is recorded byte for byte, in arrival order.
//
//   FakeUpstream up;
//   FakeUpstream::Reply r;
//   r.body = "#EXTM3U\n";
//   up.set("/live/master.m3u8", r);
//   ... UCurl().get(up.url("/live/master.m3u8"), &out) ...
//   EXPECT_EQ(up.requests()[0].raw, "GET /live/master.m3u8 HTTP/1.1\r\n...");
class FakeUpstream {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  struct Reply {
    int status = 200;
    std::string reason = "OK";
    // The body is `body` repeated `repeat` times (large bodies without the memory).
    std::string body;
    uint64_t repeat = 1;
    // Extra header lines after the generated ones, in order, written as given.
    std::vector<std::pair<std::string, std::string>> headers;
    // false with `close_after`: an HTTP/1.1 body ended by closing.
    bool send_content_length = true;
    // "HTTP/1.0" status line, no Content-Length, body ended by closing.
    bool http10 = false;
    // Generated header names in lower case ("content-length").
    bool lower_case_names = false;
    // Answer "Range: bytes=N-" or "bytes=N-M" of a 200 reply with 206 and Content-Range
    // (416 when N is past the end); false ignores the range.
    bool honour_range = true;
    // Close the connection after this reply.
    bool close_after = false;
    // "Transfer-Encoding: chunked" instead of Content-Length: chunks of
    // `chunk_size` payload bytes (0: one chunk), each size line followed by
    // `chunk_extension`, and the `trailers` lines after the last chunk.
    bool chunked = false;
    size_t chunk_size = 0;
    std::string chunk_extension;
    std::vector<std::string> trailers;

    // Faults.
    // Read the request, then close without a byte.
    bool close_without_answer = false;
    // Wait before the status line; -1 waits until release().
    long stall_before_status_ms = 0;
    // After this many body bytes (of the body actually sent), wait
    // `stall_ms` (-1: until release()), then go on, or close when
    // `close_after_stall`.
    size_t stall_at_body_byte = npos;
    long stall_ms = 0;
    bool close_after_stall = false;
    // Write the head in pieces of these sizes (the rest in one more write),
    // `piece_gap_ms` apart, so they arrive as separate segments.
    std::vector<size_t> head_pieces;
    long piece_gap_ms = 20;
    // Sent verbatim instead of a generated reply (a garbage status line, a
    // hand-made head); the connection is closed afterwards when `close_after`.
    std::string raw;
  };

  // A redirect with a Location header and a small body of its own.
  static Reply redirect(int status, const std::string& location);

  struct Request {
    int connection;  // 1-based number of the accepted connection it came on
    std::string raw;   // head as received, up to and including the blank line
    std::string line;  // request line without CR LF
    std::string target;
    std::vector<std::string> header_lines;  // without CR LF, in order
  };

  FakeUpstream();
  ~FakeUpstream();  // ends stalls, closes connections, joins every thread
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  int port() const { return port_; }
  // "http://<host>:<port><target>".
  std::string url(const std::string& target, const std::string& host = "127.0.0.1") const;
  // "127.0.0.1:<port>", as a cache-map entry names a server.
  std::string server_name() const;

  // The reply for every request of `target` once the pushed ones are used.
  void set(const std::string& target, const Reply& r);
  // One-shot replies, served in push order before the one of set().
  void push(const std::string& target, const Reply& r);
  // Ends every stall that waits for release, now and for the stalls already
  // entered; a later stall waits for a later release.
  void release();

  std::vector<Request> requests() const;
  std::vector<Request> requests_for(const std::string& target) const;
  int connections() const { return accepted_; }
  // Every byte written to clients so far, heads included.
  uint64_t bytes_sent() const { return bytes_sent_; }
  int stalls() const { return stalls_; }
  // Bounded waits for what other threads cause; false on time-out.
  bool wait_requests(size_t n, long timeout_ms) const;
  bool wait_stalls(int n, long timeout_ms) const;
  bool wait_connections_closed(long timeout_ms) const;

  // A loopback port on which nothing listens (connections are refused).
  static int refused_port();

 private:
  void accept_loop();
  void serve_connection(int fd, int number);
  bool serve_one(int fd, const Request& req, bool client_close);
  bool take_reply(const std::string& target, Reply* r);
  // Waits (ms < 0: for a release); false when the server is stopping.
  bool stall(long ms, bool fault = true);
  bool send_all(int fd, const char* p, size_t n);
  bool send_body(int fd, const Reply& r, uint64_t from, uint64_t to);
  bool send_range(int fd, const Reply& r, uint64_t from, uint64_t to, uint64_t* sent);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> stalls_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::thread acceptor_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  uint64_t releases_ = 0;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::deque<Reply>> pushed_;
  std::vector<Request> requests_;
  std::set<int> open_fds_;
  std::vector<std::thread> conn_threads_;
};
