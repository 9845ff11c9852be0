#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "upstream/cbc_in_place.h"
#include "upstream/header.h"
#include "upstream/transport.h"

class CBuffer;
class CookieJar;
struct ProxyServer;
struct timeval;

// Both exception classes are thrown as heap pointers and caught by pointer
// inside UCurl; the handler deletes the object. The standard base is private,
// so a handler for std::exception never sees them.
class UCurlException : std::exception {
 public:
  explicit UCurlException(std::string message, bool refused = false);
  ~UCurlException() override;
  const char* what() const noexcept override;
  std::string message;
  // The URL names a host no request may carry: asking again cannot help.
  bool refused;
};

class UCurlExceptionRecvError : std::exception {
 public:
  explicit UCurlExceptionRecvError(std::string message);
  ~UCurlExceptionRecvError() override;
  const char* what() const noexcept override;
  std::string message;
};

// Waits of the upstream client, in milliseconds. The defaults are the
// system's; tests shorten them through `ucurl_timeouts` and restore them with
// ucurl_timeouts_reset(). Change them only while no UCurl is working.
struct UCurlTimeouts {
  std::atomic<long> connect_ms{2000};
  std::atomic<long> send_ms{2000};
  std::atomic<long> status_line_ms{6000};
  std::atomic<long> header_ms{2000};
  std::atomic<long> string_body_ms{2000};
  std::atomic<long> stream_body_ms{2000};
  // Pause before the third and fourth attempt of a request when no cache
  // server can be switched.
  std::atomic<long> attempt_pause_ms{1000};
};
extern UCurlTimeouts ucurl_timeouts;
void ucurl_timeouts_reset();

// Read unit of bodies.
constexpr size_t UCURL_READ_UNIT = 131071;
// Redirects followed by one request; the next one fails it.
constexpr int UCURL_MAX_REDIRECTS = 5;
// Largest response head (status line and header block); a bigger one fails the attempt.
constexpr size_t UCURL_MAX_HEAD = 65536;
// Largest body fetched into a string: playlists, and keys far below it.
constexpr size_t UCURL_MAX_STRING_BODY = 16u << 20;
constexpr size_t UCURL_MAX_KEY_BODY = 512;
// Attempts of a fetch whose length-less TLS body ends without the peer's
// close_notify; the last one is taken as complete.
constexpr int UCURL_UNCONFIRMED_CLOSE_ATTEMPTS = 3;
// Longest single wait between two looks at the stop request.
constexpr long UCURL_STOP_SLICE_MS = 100;

// The bytes of a resource a segment stands for: `first` to `end - 1`.
// `exact`: the range must be had whole; otherwise `end` only caps what is
// taken (a resource of unknown size read up to a limit).
struct ByteWindow {
  uint64_t first = 0;
  uint64_t end = UINT64_MAX;  // UINT64_MAX: to the end of the resource
  bool exact = true;
  bool whole() const { return end == UINT64_MAX; }
};

// Minimal HTTP/1.1 client for upstream fetches; one object holds at most one
// connection and is used by one thread at a time.
class UCurl {
 public:
  UCurl();
  ~UCurl();
  UCurl(const UCurl&) = delete;
  UCurl& operator=(const UCurl&) = delete;

  // Whole resource into `out`; the connection is closed afterwards. Both
  // fetches follow up to UCURL_MAX_REDIRECTS redirects; `effective_url` then names
  // where the resource was found.
  // Fails, with a line, on a body longer than `max_body`.
  bool get(std::string url, std::string* out, size_t max_body = UCURL_MAX_STRING_BODY);
  // A segment into `buffer`, decrypted with AES-128-CBC when `key` is given
  // (at least 16 bytes; the first 16 are used). `iv` is empty for 16 zero
  // bytes, otherwise exactly 16 bytes; it applies when `from_byte` is 0. A
  // non-zero `from_byte` resumes an interrupted body at that offset with
  // the kept cipher state (pass `body_position`). Returns the raw body bytes
  // received, or -1. `speed` (kbit/s, 1024 bits) is set on success only.
  // With a `window` other than the whole resource, the request asks for that
  // range; whatever the answer holds outside it (a server that ignores ranges
  // sends everything) is cut away, and `from_byte` is `window.first` unless
  // the request resumes.
  int64_t get_stream(std::string url, CBuffer* buffer, bool disconnect_after, double& speed,
                     std::string key, const std::atomic<bool>* should_finish, size_t from_byte,
                     const std::string& iv = std::string(), const ByteWindow& window = ByteWindow());
  int64_t get_stream(std::string url, CBuffer* buffer, bool disconnect_after, double& speed,
                     size_t from_byte);

  // Building blocks, public for the engine's and the tests' sake.
  bool get_common(std::string url, std::string* buffer, bool keep_alive, size_t from_byte);
  // The request for the last parsed URL.
  std::string request_text(bool keep_alive, size_t from_byte) const;
  void parse_url(std::string* url);  // throws UCurlException*
  void invalidate_current_cache_server();
  bool do_connect(std::string host, int port);
  void do_disconnect();
  // Ends this object's use of the connection: an idle HTTPS one is kept for
  // the next fetch to the same place (idle_connections), any other closed.
  void release_connection();
  bool send_data(std::string data);
  // Throws UCurlExceptionRecvError* on time-out or read error.
  std::string receive(size_t len, long timeout_ms);
  ssize_t receive_stream(char* buf, size_t len);
  // 0: 2xx, -1: no usable status line, -2: other status, -3: a redirect
  // (301, 302, 303, 307, 308) whose head is still to be read.
  int get_read_response_state(std::string* buffer);
  // 1 once the blank line is read; -1 when the peer closed before it.
  int get_read_response_headers(std::string* buffer, std::vector<header>* hdrs);
  bool get_read_body(std::string* buffer, std::string* out, CBuffer* cbuffer, size_t* bytes_read,
                     std::string key, const std::atomic<bool>* should_finish, bool resume,
                     const std::string& iv_in = std::string());
  // Takes over a connected plain socket, as if do_connect had opened it to
  // `host`:`port` (tests and measurements feed responses this way).
  void adopt_connection(int socket_fd);

  // First header of that name, compared without regard to case; null if none.
  const header* find_header(const std::string& name) const;

  // Asked between attempts, redirect hops, pauses and reads: once it says
  // true the fetch gives up at the next of them. Unset: never.
  std::function<bool()> stop_requested;
  // While the block buffer holds this many bytes, a segment download stops
  // reading its socket until the player has drained some; 0: no bound.
  uint64_t buffer_limit = 0;
  // Asked before each read of a segment body into a block buffer, and every
  // 50 ms while it says true: true holds the reading back as a full buffer
  // does (for bounds that count more than the one buffer). Unset: never.
  std::function<bool()> hold_reading;
  // Largest body `get` accepts into its string (set per call).
  size_t string_body_limit = UCURL_MAX_STRING_BODY;
  // The last request named a host no request may carry (a control byte or
  // a space in it, say): nothing was sent, and asking again cannot help.
  bool url_refused = false;
  // The last body ended with a close that anybody on the path could have
  // made (TLS without close_notify) and was not taken: see below.
  bool unconfirmed_close = false;
  // Take a body ended so as complete (the last attempt of a fetch: a peer
  // that never sends close_notify must keep working).
  bool accept_unconfirmed_close = false;
  // The last string body was refused for being longer than that.
  bool body_too_large = false;
  // The last request resumed at the body's full length and was answered
  // 416 with that length: nothing was missing.
  bool range_complete = false;
  // Answers that end `get` and `get_stream` at once, without asking again:
  // the caller has a better remedy for them than repeating the request.
  std::vector<int> final_statuses;
  // Why the last `get` or `get_stream` failed: the status of its last answer
  // that was neither 2xx nor a redirect followed; 0 when none came, or it succeeded.
  int failed_status = 0;

  // Descriptor of the open connection, -1 when none; the transport owns it.
  int fd;
  // The open connection stands between two responses and can carry the next
  // request.
  bool idle;
  std::unique_ptr<Transport> transport;
  int is_https;
  // Scheme of the open connection: a kept connection serves only its own.
  int connected_https;
  int http11;
  std::string connected_host;
  // The proxy ("host:port") the open connection goes through; empty: direct.
  std::string connected_via;
  // The proxy of the current request, chosen after its URL is split; null:
  // direct.
  const ProxyServer* proxy = nullptr;
  std::string host;
  int connected_port;
  int port;
  std::string path;
  int cache_type;
  std::string cache_server;
  // The segment's cipher; active from the start of an encrypted body until
  // it is whole (an interrupted body keeps it for the resumed rest).
  CbcInPlace cipher;
  unsigned char iv[16];
  std::vector<header> headers;
  // Headers this object adds to its requests, beside the operator's
  // (`upstream_headers`); a name given here replaces the operator's.
  std::vector<header> request_headers;
  // The stream's cookies: what responses set is kept there, and what applies
  // goes with every request. Null: no cookies are kept or sent.
  std::shared_ptr<CookieJar> cookies;
  uint64_t body_position;
  // Offset asked for by the request of the current body (its Range).
  uint64_t requested_from;
  // The range the current segment stands for; the whole resource outside get_stream.
  ByteWindow window;
  // When set, sees the first `inspect_bytes` decrypted bytes of the next
  // encrypted body (all of them when it is shorter) before they are written,
  // and may change them; cleared once called.
  std::function<void(std::string* plain)> inspect_plaintext;
  size_t inspect_bytes = 188;
  // Status code and line of the last response.
  int status;
  std::string status_line;
  // The URL of the last request after the redirects it went through.
  std::string effective_url;

 private:
  // Replaces a placeholder host by a server of the segment or playlist
  // cache map, chosen by `path`.
  void use_cache_server(bool segment);
  bool stop_now() const { return stop_requested && stop_requested(); }
  // End of a successful get_stream: `n` raw body bytes since `t0`.
  int64_t stream_done(size_t n, bool disconnect_after, const timeval& t0, double& speed);
  // The last answer's status is one of `final_statuses`.
  bool refused_for_good() const;
  // A pause that ends early when a stop is requested; false then.
  bool pause_ms(long ms);
  // One receive of the transport, its wait cut into slices so that a stop
  // request is seen; throws UCurlExceptionRecvError* when one is.
  IoResult receive_sliced(char* dst, size_t len, long timeout_ms);
  // A 416 answer to a resume at the full length; reads its head.
  bool resume_was_complete();
  // Starts the cipher of a fresh encrypted body, keeps it for a resumed one,
  // drops it for a plain one; false when the body cannot be decrypted.
  bool prepare_cipher(const std::string& key, const std::string& iv_in, bool resume,
                      bool to_string);
  bool deliver(const char* data, size_t n, std::string* out, CBuffer* cbuffer);
  // Block storage for the next ciphertext, the carried bytes already put in
  // front of it: returns the room after them (0: none) and sets `area` to
  // where the carried bytes start.
  size_t cipher_area(CBuffer* cbuffer, char** area);
  // `n` ciphertext bytes arrived after the carried ones at `area`: decrypts
  // them there and hands on what is final.
  bool decrypted_in_place(CBuffer* cbuffer, char* area, size_t n);
  // Ciphertext from elsewhere (bytes that came with the head, chunk framing).
  bool decrypt_into(CBuffer* cbuffer, const char* data, size_t n);
  // `n` final plaintext bytes at `p` in block storage: from here on they
  // are the reader's (through the buffer's filter, if any).
  bool commit_plain(CBuffer* cbuffer, char* p, size_t n);
  void finish_decrypt(CBuffer* cbuffer);
  void release_cipher();
  // Hands the held-back start of a body to `inspect_plaintext`, then writes it.
  bool flush_inspected(CBuffer* cbuffer);
  std::string held_plaintext;
  // Hands the Set-Cookie headers of the response just read to `cookies`.
  void keep_cookies();
  // Where the redirect just read leads, resolved against `effective_url`;
  // empty when it must not be followed.
  std::string redirect_target(const std::vector<std::string>& chain);
};
