/*
 * Fetches an HTTP/1.x GET over a plain IPv4 socket, either a whole body into a string (get) or a
 * body into a CBuffer (get_stream), optionally decrypting AES-128-CBC on the way. get_common turns
 * the URL into host, port and path (parse_url, where the hosts "@" and "~" come from the segment
 * and playlist cache maps), connects or reuses the open connection, sends the request and reads
 * the status line and head, retrying and following redirects. get_read_body then reads the body
 * the head describes, beginning with the bytes already read along with the head. The fd, connected
 * host and port, headers, status, body_position and cipher state persist between calls, so a kept
 * connection is reused and an interrupted encrypted body can be resumed with a Range request.
 * parse_url failures are thrown as heap-allocated UCurlException and caught in get_common; read
 * time-outs and errors as UCurlExceptionRecvError, caught by get and get_stream; each catcher
 * deletes what it caught.
 */
#include "upstream/ucurl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "buffer/aligned_alloc.h"
#include "buffer/cbuffer.h"
#include "cachemap/cachemap.h"
#include "common/log.h"
#include "http/text_utils.h"
#include "upstream/chunked_body.h"
#include "upstream/url_resolve.h"

// Process-wide timeouts, read at each wait; the fields are atomics, so they can be changed while
// transfers run.
UCurlTimeouts ucurl_timeouts;

// Puts every timeout back to the default of a freshly built UCurlTimeouts, one field at a time, so
// a reader during the reset may see old and new values mixed.
void ucurl_timeouts_reset() {
  const UCurlTimeouts d;
  ucurl_timeouts.connect_ms = d.connect_ms.load();
  ucurl_timeouts.send_ms = d.send_ms.load();
  ucurl_timeouts.status_line_ms = d.status_line_ms.load();
  ucurl_timeouts.header_ms = d.header_ms.load();
  ucurl_timeouts.string_body_ms = d.string_body_ms.load();
  ucurl_timeouts.stream_body_ms = d.stream_body_ms.load();
  ucurl_timeouts.attempt_pause_ms = d.attempt_pause_ms.load();
}

UCurlException::UCurlException(std::string m) : message(std::move(m)) {}
UCurlException::~UCurlException() {}
const char* UCurlException::what() const noexcept { return message.c_str(); }

UCurlExceptionRecvError::UCurlExceptionRecvError(std::string m) : message(std::move(m)) {}
UCurlExceptionRecvError::~UCurlExceptionRecvError() {}
const char* UCurlExceptionRecvError::what() const noexcept { return message.c_str(); }

namespace {

// Upper bound on the status line read, and the size of each read while the head is collected.
constexpr size_t HEAD_READ = 4096;

// 1 when fd is ready for `events` within ms; a signal counts as a time-out.
int wait_fd(int fd, short events, long ms) {
  // A negative ms checks once without waiting.
  pollfd p{fd, events, 0};
  int r = poll(&p, 1, static_cast<int>(std::max(0L, ms)));
  return r == 1 ? 1 : 0;
}

// nanosleep writes the time still left into ts when a signal interrupts it, so the loop sleeps out
// the remainder instead of starting over.
void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Monotonic milliseconds: deadlines built from it do not move when the wall clock is changed.
long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Value of the leading decimal digits; -1 without any (or beyond any port).
long leading_number(const std::string& s, size_t from = 0) {
  // Example: "8080/x" gives 8080 and "x" gives -1; "9999999" stops at 1000000 as soon as the value
  // passes it, which every port check rejects.
  long v = -1;
  for (size_t i = from; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = (v < 0 ? 0 : v) * 10 + (s[i] - '0');
    if (v > 1000000) return 1000000;
  }
  return v;
}

// Saturates at UINT64_MAX: a number that wrapped would name a small, plausible length.
uint64_t leading_u64(const std::string& s, size_t from = 0) {
  // The test v > (UINT64_MAX - d) / 10 tells, before multiplying, whether v * 10 + d would pass
  // UINT64_MAX. Parsing stops at the first non-digit, and no digits give 0.
  uint64_t v = 0;
  for (size_t i = from; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// Start of "bytes <start>-<end>/<total>"; 0 when the value has no such form.
uint64_t range_start(const std::string& v) {
  size_t b = v.find("bytes ");
  if (b == std::string::npos) return 0;
  size_t dash = v.find('-', b + 6);
  if (dash == std::string::npos) return 0;
  return leading_u64(v.substr(b + 6, dash - b - 6));
}

// Only these codes are followed; 300, 304 and other 3xx answers count as any other status outside
// 2xx.
bool is_redirect(const std::string& code) {
  return code == "301" || code == "302" || code == "303" || code == "307" || code == "308";
}

// Transfer codings the body reader knows: none, or chunked alone.
enum class Coding { NONE, CHUNKED, OTHER };

// Only the first Transfer-Encoding header is read, trimmed and compared without case; a list such
// as "gzip, chunked" is OTHER, which the body reader refuses.
Coding transfer_coding(const header* te) {
  if (!te) return Coding::NONE;
  std::string v = te->value;
  trim(v);
  if (strcasecmp(v.c_str(), "chunked") == 0) return Coding::CHUNKED;
  if (v.empty() || strcasecmp(v.c_str(), "identity") == 0) return Coding::NONE;
  return Coding::OTHER;
}

// Reads of chunk framing into the plain path stay short, so that most
// payload still lands straight in block storage.
constexpr size_t FRAMING_READ = 512;

// Empty means the body is not encrypted. A key longer than 16 bytes passes; AES-128 reads only its
// first 16 bytes.
bool key_usable(const std::string& key) {
  if (key.empty() || key.size() >= 16) return true;
  LOG_ERR("AES-128 key too short: " << key.size() << " bytes, 16 needed");
  return false;
}

// Empty means get_read_body uses an all-zero IV; any length other than 16 is refused.
bool iv_usable(const std::string& iv) {
  if (iv.empty() || iv.size() == 16) return true;
  LOG_ERR("AES-128 IV must be 16 bytes, not " << iv.size());
  return false;
}

// Lets unique_ptr return the scratch area from aligned_malloc through aligned_free.
struct AlignedDeleter {
  void operator()(char* p) const {
    if (p) aligned_free(p);
  }
};

}  // namespace

// Flags that cannot be read are taken as none, so the socket ends up with O_NONBLOCK alone.
int setnonblock(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) flags = 0;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int setblock(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) flags = 0;
  return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// connected_port -1 matches no requested port, so the first do_connect never takes the reuse path.
UCurl::UCurl()
    : fd(-1),
      server_addr(),
      is_https(0),
      http11(0),
      connected_port(-1),
      port(0),
      cache_type(0),
      cipher_ctx(nullptr),
      iv(),
      body_position(0),
      requested_from(0),
      status(0) {}

// Frees the cipher state kept for a resumable body as well as the socket.
UCurl::~UCurl() {
  if (fd >= 0) do_disconnect();
  release_cipher();
}

void UCurl::release_cipher() {
  if (cipher_ctx) EVP_CIPHER_CTX_free(cipher_ctx);
  cipher_ctx = nullptr;
}

// Case-insensitive, first match. The pointer aims into headers and goes stale once the next
// response's head replaces them.
const header* UCurl::find_header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.name.c_str(), name.c_str()) == 0) return &h;
  return nullptr;
}

void UCurl::parse_url(std::string* url) {
  LOG_OUT("parse URL: " << *url);
  std::string s = *url;
  size_t sep = s.find("://");
  std::string scheme = sep == std::string::npos ? s : s.substr(0, sep);
  cache_type = 0;
  if (scheme == "http") {
    is_https = 0;
    s.erase(0, 7);
  } else if (scheme == "https") {
    is_https = 1;
    s.erase(0, 8);
  } else {
    throw new UCurlException(scheme);
  }

  size_t colon = s.find(':');
  size_t slash = s.find('/');
  // A colon before the first slash starts a port. This branch returns before the placeholder
  // mapping, so "@:81/x" keeps "@" as its host and fails later at name lookup; a port without
  // digits becomes 0, which do_connect refuses.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
    host = s.substr(0, colon);
    s.erase(0, colon + 1);
    slash = s.find('/');
    port = static_cast<int>(std::max(0L, leading_number(s.substr(0, slash))));
    s = slash == std::string::npos ? "/" : s.substr(slash);
    path = s;
    return;
  }

  port = 80;
  if (slash == std::string::npos) {
    host = s;
    s = "/";
  } else {
    host = s.substr(0, slash);
    s.erase(0, slash);
  }

  // "@" (segments) and "~" (playlists) are replaced by the "host:port" their cache map gives for
  // the path; cache_type and cache_server record map and server for
  // invalidate_current_cache_server.
  if (host == "@" || host == "~") {
    bool segment = host == "@";
    CacheMap* map = segment ? cache_map : cache_map_playlist;
    std::string t = map ? map->getServerFor(s) : std::string();
    if (t.empty())
      throw new UCurlException(segment ? "No cache server found" : "No playlist cache server found");
    cache_type = segment ? 1 : 2;
    cache_server = t;
    size_t c = t.find(':');
    // Example: "cache:8081" gives host "cache" and port 8081; a server text without ":" gives -1
    // and is refused.
    long p = c == std::string::npos ? -1 : leading_number(t, c + 1);
    if (p < 1 || p > 65535) {
      // A server we could never reach would be picked again and again.
      invalidate_current_cache_server();
      // Cleared after the invalidation, so that the next attempt pauses instead of invalidating
      // this server a second time.
      cache_type = 0;
      throw new UCurlException("Unusable cache server: " + t);
    }
    host = t.substr(0, c);
    port = static_cast<int>(p);
  }
  path = s;
}

// Only a URL that came through a placeholder has a server to drop; a direct URL leaves the maps
// untouched.
void UCurl::invalidate_current_cache_server() {
  if (cache_type == 1 && cache_map) cache_map->invalidateServer(cache_server);
  if (cache_type == 2 && cache_map_playlist) cache_map_playlist->invalidateServer(cache_server);
}

bool UCurl::do_connect(std::string h, int p) {
  // Reuse is decided on the host text and port alone, not the resolved address, and only while the
  // socket is open.
  if (fd >= 0 && h == connected_host && p == connected_port) {
    LOG_OUT("reusing existing connection");
    return true;
  }
  if (h != connected_host) LOG_OUT("old address does not match");
  if (p != connected_port) LOG_OUT("old port does not match: " << connected_port << "->" << p);
  if (fd >= 0) do_disconnect();

  // IPv4 only: both the socket and the lookup (AF_INET, first result taken) are of that family.
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERR("Could not create socket");
    fd = -1;
    return false;
  }
  LOG_OUT("Socket created");

  struct in_addr addr;
  if (inet_aton(h.c_str(), &addr) == 0) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) {
      LOG_ERR("Failed to resolve hostname: " << h);
      setblock(fd);
      do_disconnect();
      return false;
    }
    addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    LOG_OUT(h << " resolved to " << text);
  }
  // The port is checked only after the lookup, so a name that does not resolve is reported first.
  if (p < 1 || p > 65535) {
    LOG_ERR("ERR: connect failed: invalid port " << p);
    do_disconnect();
    return false;
  }

  memset(&server_addr, 0, sizeof(server_addr));
  server_addr.sin_family = AF_INET;
  server_addr.sin_port = htons(static_cast<uint16_t>(p));
  server_addr.sin_addr = addr;
  // Connects without blocking so the wait can be bounded by connect_ms. Readiness counts as
  // success without reading SO_ERROR, so a refused connection shows at the first send or read.
  setnonblock(fd);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&server_addr), sizeof(server_addr)) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      setblock(fd);
      LOG_ERR("ERR: connect failed: " << strerror(e));
      do_disconnect();
      return false;
    }
    LOG_OUT("EINPROGRESS in connect() - selecting");
    if (wait_fd(fd, POLLOUT, ucurl_timeouts.connect_ms) != 1) {
      LOG_ERR("ERR: connect timeout");
      setblock(fd);
      do_disconnect();
      return false;
    }
  }
  // Back to blocking; every later read and write is preceded by its own wait.
  setblock(fd);
  LOG_OUT("old: " << connected_host << " port: " << connected_port);
  // Recorded only after success, so a failed connect is never taken for reuse.
  connected_host = h;
  connected_port = p;
  LOG_OUT("new: " << connected_host << " port: " << connected_port);
  LOG_OUT("Connected: " << h);
  return true;
}

// connected_host and connected_port are kept; with fd at -1 they no longer allow reuse.
void UCurl::do_disconnect() {
  if (fd < 0) return;
  LOG_OUT("disconnect: " << host);
  close(fd);
  fd = -1;
}

// Each wait for room gets the whole send_ms. MSG_NOSIGNAL makes a write to a peer that has gone
// fail with an error instead of raising SIGPIPE.
bool UCurl::send_data(std::string data) {
  size_t off = 0;
  do {
    if (wait_fd(fd, POLLOUT, ucurl_timeouts.send_ms) != 1) {
      LOG_ERR("Send timeout");
      do_disconnect();
      return false;
    }
#ifdef MSG_NOSIGNAL
    ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
#else
    ssize_t w = write(fd, data.data() + off, data.size() - off);
#endif
    // Only a failed write, not a time-out, makes the cache map drop the server.
    if (w < 0) {
      if (errno == EINTR) continue;
      LOG_ERR("Send failed");
      invalidate_current_cache_server();
      do_disconnect();
      return false;
    }
    off += static_cast<size_t>(w);
  } while (off < data.size());
  return true;
}

// One wait, then one read of at most len bytes; an empty result means the peer closed. A time-out
// or read error disconnects and throws, and a timeout_ms at or below 0 checks once without
// waiting.
std::string UCurl::receive(size_t len, long timeout_ms) {
  if (wait_fd(fd, POLLIN, timeout_ms) != 1) {
    do_disconnect();
    throw new UCurlExceptionRecvError("recv timeout1");
  }
  std::string got(len, '\0');
  ssize_t n;
  do {
    n = read(fd, &got[0], len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    LOG_ERR("recv error");
    do_disconnect();
    throw new UCurlExceptionRecvError("recv error");
  }
  got.resize(static_cast<size_t>(n));
  return got;
}

// Like receive, but into the caller's memory and bounded by stream_body_ms; a read error comes
// back as -1 instead of being thrown, and neither a close nor an error disconnects here.
ssize_t UCurl::receive_stream(char* buf, size_t len) {
  if (wait_fd(fd, POLLIN, ucurl_timeouts.stream_body_ms) != 1) {
    do_disconnect();
    throw new UCurlExceptionRecvError("recv timeout2");
  }
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Returns 0 for a 2xx status, -3 for a followed redirect, -2 for any other status, and -1 when no
// usable HTTP/1.x status line arrived. Bytes read past the line stay in buffer for the head.
int UCurl::get_read_response_state(std::string* buffer) {
  // The status line may come in several segments; it gets one overall wait.
  const long deadline = now_ms() + ucurl_timeouts.status_line_ms;
  while (buffer->find("\r\n") == std::string::npos && buffer->size() < HEAD_READ) {
    // Each read asks only for the room left under HEAD_READ and waits only for the time left to
    // the deadline; a passed deadline makes the wait 0, which throws when nothing is ready.
    std::string got = receive(HEAD_READ - buffer->size(), deadline - now_ms());
    if (got.empty()) break;
    buffer->append(got);
  }
  if (buffer->empty()) {
    LOG_OUT("socket is closed! no response!");
    return -1;
  }
  size_t eol = buffer->find("\r\n");
  if (eol == std::string::npos) {
    LOG_ERR("Where is http state?");
    LOG_OUT(*buffer << " len:" << buffer->size());
    return -1;
  }
  std::string line = buffer->substr(0, eol);
  buffer->erase(0, eol + 2);
  if (line.empty()) {
    LOG_ERR("Empty http state?");
    return -1;
  }
  // Example: "HTTP/1.1 206 Partial Content" sets http11 to 1 and status to 206, and returns 0.
  std::vector<std::string> parts = split(line, ' ');
  if (parts[0] == "HTTP/1.1") {
    http11 = 1;
  } else if (parts[0] == "HTTP/1.0") {
    http11 = 0;
  } else {
    LOG_ERR("Not HTTP/1.x?");
    return -1;
  }
  if (parts.size() < 2) {
    LOG_ERR("No http status code?");
    return -1;
  }
  status = static_cast<int>(std::max(0L, leading_number(parts[1])));
  status_line = line;
  if (!parts[1].empty() && parts[1][0] == '2') return 0;
  if (is_redirect(parts[1])) return -3;
  LOG_ERR("HTTP response first_line: " << line);
  return -2;
}

// Returns 1 with hdrs replaced and buffer holding only what followed the head, or -1 when the peer
// closed first, with hdrs unchanged. Each read waits header_ms on its own, so a slow head has no
// overall bound.
int UCurl::get_read_response_headers(std::string* buffer, std::vector<header>* hdrs) {
  size_t end;
  size_t skip = 4;
  for (;;) {
    // A head without any header line ends right after the status line.
    if (buffer->compare(0, 2, "\r\n") == 0) {
      end = 0;
      skip = 2;
      break;
    }
    end = buffer->find("\r\n\r\n");
    if (end != std::string::npos) break;
    std::string got = receive(HEAD_READ, ucurl_timeouts.header_ms);
    if (got.empty()) {
      LOG_ERR("Connection closed before end of http headers");
      return -1;
    }
    buffer->append(got);
  }
  std::string head = buffer->substr(0, end);
  buffer->erase(0, end + skip);
  hdrs->clear();
  size_t pos = 0;
  // Lines are split at LF; a line without a colon is dropped, and the name is kept exactly as
  // sent.
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? head.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    hdrs->push_back(header{line.substr(0, colon), trim(value)});
  }
  return 1;
}

// The input goes in pieces of at most UCURL_READ_UNIT, each needing 32 bytes more room than its
// size, because EVP_DecryptUpdate may write a block beyond its input. It holds back the last whole
// block for the padding check: 32 bytes fed at the start give 16 out.
bool UCurl::decrypt_into(CBuffer* cbuffer, const char* data, size_t n) {
  while (n > 0) {
    size_t piece = std::min(n, UCURL_READ_UNIT);
    char* dst;
    uint64_t room = cbuffer->write_get_available(&dst);
    // The current block is tried first, then a fresh one; if neither has the room, the body fails.
    if (room < piece + 32) room = cbuffer->write_get_available_newblock(&dst);
    if (room < piece + 32) return false;
    int outl = 0;
    if (EVP_DecryptUpdate(cipher_ctx, reinterpret_cast<unsigned char*>(dst), &outl,
                          reinterpret_cast<const unsigned char*>(data), static_cast<int>(piece)) != 1)
      return false;
    cbuffer->write_notify_written(static_cast<uint64_t>(outl));
    data += piece;
    n -= piece;
  }
  return true;
}

// Writes the held-back last block without its padding. With less than 32 bytes of room even in a
// new block it is not written.
void UCurl::finish_decrypt(CBuffer* cbuffer) {
  if (!cipher_ctx || !cbuffer) return;
  char* dst;
  uint64_t room = cbuffer->write_get_available(&dst);
  if (room < 32) room = cbuffer->write_get_available_newblock(&dst);
  if (room >= 32) {
    // A final block without valid padding yields nothing.
    int outl = 0;
    EVP_DecryptFinal_ex(cipher_ctx, reinterpret_cast<unsigned char*>(dst), &outl);
    if (outl > 0) cbuffer->write_notify_written(static_cast<uint64_t>(outl));
  }
}

// A string sink takes the bytes as they are, even when a key is set; only the CBuffer path
// decrypts. A short CBuffer write counts as failure.
bool UCurl::deliver(const char* data, size_t n, std::string* out, CBuffer* cbuffer) {
  if (n == 0) return true;
  if (out) {
    out->append(data, n);
    return true;
  }
  if (cipher_ctx) return decrypt_into(cbuffer, data, n);
  return cbuffer->write(data, n) == n;
}

// Reads the body the last head describes: first the bytes left in buffer, then from the socket.
// *bytes_read counts body bytes, chunk framing excluded and skipped bytes included. After a short
// or malformed body the false return keeps the cipher state and body_position, so the caller can
// ask for the rest with a Range request.
bool UCurl::get_read_body(std::string* buffer, std::string* out, CBuffer* cbuffer,
                          size_t* bytes_read, std::string key,
                          const std::atomic<bool>* should_finish, bool resume,
                          const std::string& iv_in) {
  *bytes_read = 0;
  if (!out && !cbuffer) return false;
  if (!key_usable(key) || !iv_usable(iv_in)) {
    release_cipher();
    return false;
  }
  // A new body starts a fresh CBC chain; a resumed one keeps the context of the interrupted body,
  // whose last ciphertext block chains into what follows.
  if (!key.empty() && !resume) {
    if (iv_in.empty())
      memset(iv, 0, sizeof(iv));
    else
      memcpy(iv, iv_in.data(), sizeof(iv));
    release_cipher();
    cipher_ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(cipher_ctx, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()), iv);
  } else if (key.empty()) {
    release_cipher();
  } else if (!cipher_ctx && !out) {
    // Without the interrupted body's cipher state the rest cannot be decrypted.
    LOG_ERR("No cipher state to resume the encrypted segment");
    return false;
  }
  if (out) out->clear();

  if (http11 != 0 && http11 != 1) {
    release_cipher();
    LOG_ERR("Unsupported HTTP version");
    return false;
  }
  // HTTP/1.0, and HTTP/1.1 without length or coding: the body ends when the
  // peer closes.
  uint64_t limit = UINT64_MAX;
  bool to_close = true;
  // The connection can carry the next request once the body is read.
  bool reusable = http11 == 1;
  ChunkedBody chunks;
  bool chunked = false;
  if (http11 == 1) {
    const header* cl = find_header("Content-Length");
    const Coding coding = transfer_coding(find_header("Transfer-Encoding"));
    // Example: "Transfer-Encoding: gzip" ends the read here, before any body byte is taken.
    if (coding == Coding::OTHER) {
      LOG_ERR("Unsupported transfer coding: " << find_header("Transfer-Encoding")->value);
      release_cipher();
      return false;
    }
    if (coding == Coding::CHUNKED) {
      chunked = true;
      to_close = false;
      // A length beside the coding is a lie about one of them: whatever
      // follows the body cannot be trusted to start the next response.
      if (cl) reusable = false;
    } else if (cl) {
      // Example: "Content-Length: 1500" gives a limit of 1500; "abc", or a number beyond 64 bits
      // (which saturates), gives UINT64_MAX and is refused.
      limit = cl->value.empty() || !isdigit(static_cast<unsigned char>(cl->value[0]))
                  ? UINT64_MAX
                  : leading_u64(cl->value);
      if (limit == UINT64_MAX) {  // absent digits, or beyond any real body
        LOG_ERR("Content-Length unknown");
        release_cipher();
        return false;
      }
      to_close = false;
    } else if (status == 204 || status == 304) {
      limit = 0;  // no body, whatever the head says
      to_close = false;
    } else {
      // Neither length nor coding: the body runs to the close, so the connection cannot carry
      // another request.
      reusable = false;
    }
  }
  const header* cr = find_header("Content-Range");
  // Without Content-Range the body is taken to start at offset 0.
  uint64_t start = cr ? range_start(cr->value) : 0;
  // A resumed request answered from an earlier offset (a server that ignores
  // ranges sends everything): drop what was delivered already.
  uint64_t skip = 0;
  if (resume) {
    if (start > requested_from) {
      LOG_ERR("Content-Range starts at " << start << ", asked for " << requested_from);
      return false;
    }
    // Example: asked from 5000, a server that ignores the range answers 200 without Content-Range,
    // start is 0 and the first 5000 bytes are dropped; "bytes 5000-..." drops none. A start past
    // 5000 would leave a gap and fails above.
    skip = requested_from - start;
  }
  // body_position advances with every body byte, skipped ones included, so it names the resource
  // offset of the next byte.
  body_position = start;

  uint64_t received = 0;
  bool ok = true;
  // Counts every body byte and delivers those past skip; a failed delivery ends the loop through
  // ok.
  auto consume = [&](const char* p, size_t n) {
    received += n;
    body_position += n;
    size_t d = static_cast<size_t>(std::min<uint64_t>(skip, n));
    skip -= d;
    if (!deliver(p + d, n - d, out, cbuffer)) ok = false;
  };
  // Received bytes, framing included; false on bytes past the body's end.
  auto take = [&](const char* p, size_t n) {
    if (!chunked) {
      consume(p, n);
      return true;
    }
    // ChunkedBody hands consume the payload only; a return short of n means bytes after the final
    // chunk, after which the connection is not reused.
    return chunks.feed(p, n, consume) == n;
  };
  // A read-to-close body has limit UINT64_MAX and ends only when a read gets 0 bytes.
  auto more = [&] { return chunked ? !chunks.done() && !chunks.bad() : received < limit; };

  // The head's leftovers count first; bytes in buffer beyond a Content-Length are not taken.
  if (!take(buffer->data(), static_cast<size_t>(std::min<uint64_t>(buffer->size(), limit))))
    reusable = false;

  std::unique_ptr<char, AlignedDeleter> area;
  bool ended_early = false;
  while (ok && more()) {
    // A forced stop disconnects without marking the body short, so the call still returns true
    // with what was read so far.
    if (should_finish && *should_finish) {
      LOG_OUT("forced stream break. should finish");
      do_disconnect();
      break;
    }
    // For chunked and read-to-close bodies limit is UINT64_MAX, so want is UCURL_READ_UNIT.
    size_t want = static_cast<size_t>(std::min<uint64_t>(UCURL_READ_UNIT, limit - received));
    // With nothing left in the current chunk, the next bytes are framing (a size line or CRLF),
    // not payload.
    const bool framing = chunked && chunks.data_left() == 0;
    size_t got = 0;
    // A string sink, and any read-to-close body, go through receive, which returns an empty string
    // at the close and throws on time-out or error.
    if (out || to_close) {
      std::string bytes = receive(want, ucurl_timeouts.string_body_ms);
      got = bytes.size();
      if (got > 0 && !take(bytes.data(), got)) reusable = false;
    } else if (cipher_ctx || skip > 0 || framing) {
      if (!area) area.reset(static_cast<char*>(aligned_malloc(UCURL_READ_UNIT)));
      if (!area) {
        ok = false;
        break;
      }
      if (framing && !cipher_ctx && skip == 0) want = FRAMING_READ;
      ssize_t n = receive_stream(area.get(), want);
      got = n > 0 ? static_cast<size_t>(n) : 0;
      if (got > 0 && !take(area.get(), got)) reusable = false;
    } else {
      // Plain payload goes straight into block storage.
      char* dst;
      // This path bypasses take and consume, so it updates received, body_position and the chunk
      // state itself. A full buffer (room 0) fails the body.
      uint64_t room = cbuffer->write_get_available(&dst);
      if (room == 0) {
        ok = false;
        break;
      }
      // Inside a chunk a read stops at the chunk's end, so no framing lands in block storage.
      if (chunked) want = static_cast<size_t>(std::min<uint64_t>(want, chunks.data_left()));
      ssize_t n = receive_stream(dst, static_cast<size_t>(std::min<uint64_t>(want, room)));
      got = n > 0 ? static_cast<size_t>(n) : 0;
      if (got > 0) {
        cbuffer->write_notify_written(got);
        received += got;
        body_position += got;
        if (chunked) chunks.data_taken(got);
      }
    }
    // got 0 is a close, or in the stream paths a read error. It is the normal end only for a
    // read-to-close body; any other body is short.
    if (got == 0) {
      ended_early = !to_close;
      do_disconnect();
      break;
    }
  }
  *bytes_read = static_cast<size_t>(received);
  // A sink failure leaves nothing to resume into, so the cipher state goes.
  if (!ok) {
    release_cipher();
    return false;
  }
  if (chunks.bad() || ended_early) {
    // A body cut short is not a whole body: keep the cipher state and the
    // position so that the rest can be asked for.
    if (chunks.bad())
      LOG_ERR("Malformed chunked body after " << received << " bytes");
    else if (chunked)
      LOG_ERR("Chunked body ended after " << received << " bytes");
    else
      LOG_ERR("Body ended after " << received << " of " << limit << " bytes");
    do_disconnect();
    return false;
  }
  // Only a whole body gets its final block written and its padding removed.
  finish_decrypt(cbuffer);
  release_cipher();
  const header* conn = find_header("Connection");
  // The connection stays open only for an HTTP/1.1 body whose end was known, with nothing past it,
  // that the server did not mark Connection: close.
  if (!reusable || (conn && strcasecmp(conn->value.c_str(), "close") == 0)) do_disconnect();
  return true;
}

// Location is resolved against the URL that answered, so a relative target works. Example with
// UCURL_MAX_REDIRECTS at 5: chain [url, r1..r5] has 6 entries, so a sixth redirect is refused. A
// target already in chain is a loop, and an empty result means give up.
std::string UCurl::redirect_target(const std::vector<std::string>& chain) {
  const header* loc = find_header("Location");
  if (!loc || loc->value.empty()) {
    LOG_ERR("redirect without Location: " << status_line);
    return std::string();
  }
  std::string next = resolve_url(effective_url, loc->value);
  if (chain.size() > static_cast<size_t>(UCURL_MAX_REDIRECTS)) {
    LOG_ERR("too many redirects: " << next);
    return std::string();
  }
  if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
    LOG_ERR("redirect loop: " << next);
    return std::string();
  }
  return next;
}

// Returns true with a 2xx status, the head in headers and any body bytes read with it in buffer.
// Each URL of a redirect chain gets up to four attempts. A time-out or read error inside receive
// throws out of here to the caller.
bool UCurl::get_common(std::string url, std::string* buffer, bool keep_alive, size_t from_byte) {
  requested_from = from_byte;
  effective_url = url;
  // The URLs asked for so far, the first one and every redirect followed.
  std::vector<std::string> chain{url};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // Leftovers of a failed response must not pass for the next one.
    buffer->clear();
    // The first two attempts follow at once; from the third, a cache-mapped URL has its server
    // dropped from the map before parse_url asks again, and any other URL waits attempt_pause_ms.
    if (attempt >= 3) {
      if (cache_type != 0)
        invalidate_current_cache_server();
      else
        sleep_ms(ucurl_timeouts.attempt_pause_ms);
    }
    try {
      // Parsed on every attempt, so a placeholder host asks its map again each time.
      parse_url(&effective_url);
    } catch (UCurlException* e) {
      std::unique_ptr<UCurlException> owned(e);
      LOG_ERR("Excep: " << e->what());
      do_disconnect();
      continue;
    }
    if (!do_connect(host, port)) {
      LOG_OUT("Trying to reconnect when connecting");
      do_disconnect();
      continue;
    }
    // Example: host "h", port 8080, path "/a", keep_alive and from_byte 5000 give "GET /a
    // HTTP/1.1", "Host: h:8080", "Connection: keep-alive", "Range: bytes=5000-" and an empty line.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host;
    if (port != 80) req += ":" + std::to_string(port);
    req += "\r\nConnection: ";
    req += keep_alive ? "keep-alive\r\n" : "close\r\n";
    if (from_byte != 0) {
      req += "Range: bytes=" + std::to_string(from_byte) + "-\r\n";
      LOG_ERR("DEBUG: from bytes specified! " << from_byte);
    }
    req += "\r\n";
    if (!send_data(req)) {
      LOG_OUT("Trying to reconnect when send data");
      do_disconnect();
      continue;
    }
    // A reused connection the peer has since closed shows here as -1, and the next attempt
    // connects afresh.
    int state = get_read_response_state(buffer);
    // A status that is neither 2xx nor a followed redirect ends this call without further
    // attempts; the callers' retry loops decide what follows.
    if (state == -2) {
      LOG_OUT("Trying to reconnect when http != 200");
      do_disconnect();
      return false;
    }
    if (state == -3) {
      if (get_read_response_headers(buffer, &headers) != 1) {
        LOG_OUT("Trying to reconnect when read response failed");
        do_disconnect();
        continue;
      }
      // The redirect's own body is of no use; the next hop starts afresh.
      do_disconnect();
      std::string next = redirect_target(chain);
      if (next.empty()) {
        LOG_OUT("Trying to reconnect when http != 200");
        return false;
      }
      LOG_OUT("redirect to: " << next);
      chain.push_back(next);
      effective_url = next;
      // 0 here becomes 1 at the loop's increment.
      attempt = 0;  // every hop has attempts of its own
      continue;
    }
    if (state != 0 || get_read_response_headers(buffer, &headers) != 1) {
      LOG_OUT("Trying to reconnect when read response failed");
      do_disconnect();
      continue;
    }
    return true;
  }
  return false;
}

// Whole body as a string, discarded when out is null. get_common is retried until 6 failures, each
// with its own attempts, so a status that is neither 2xx nor a redirect is asked for 6 times.
// Every path closes the connection, and a failed body makes the cache map drop its server.
bool UCurl::get(std::string url, std::string* out) {
  std::string scratch;
  if (!out) out = &scratch;
  std::string buffer;
  try {
    for (int failures = 0; !get_common(url, &buffer, false, 0);) {
      LOG_ERR("get common failed - retry " << ++failures);
      if (failures >= 6) {
        do_disconnect();
        return false;
      }
    }
    size_t n = 0;
    // No key and no resume: a body read into a string is never decrypted.
    if (get_read_body(&buffer, out, nullptr, &n, std::string(), nullptr, false)) {
      do_disconnect();
      return true;
    }
    invalidate_current_cache_server();
    do_disconnect();
    return false;
  } catch (UCurlExceptionRecvError* e) {
    std::unique_ptr<UCurlExceptionRecvError> owned(e);
    LOG_ERR("Excep: " << e->what());
    do_disconnect();
    return false;
  }
}

// Body into a CBuffer; returns its byte count (skipped bytes of a resumed body included) or -1.
// speed is in kibibits per second over the body read alone: 1048576 bytes in 1000 ms give 8192.
int64_t UCurl::get_stream(std::string url, CBuffer* buffer, bool disconnect_after, double& speed,
                          std::string key, const std::atomic<bool>* should_finish,
                          size_t from_byte, const std::string& iv_in) {
  // Key and IV are checked before any request is sent.
  if (!key_usable(key) || !iv_usable(iv_in)) return -1;
  // Set before the request, so the position holds even when no response comes; get_read_body
  // resets it to the response's start.
  body_position = from_byte;
  std::string rbuf;
  try {
    for (int failures = 0; !get_common(url, &rbuf, true, from_byte);) {
      LOG_ERR("get_stream / get common failed - retry " << ++failures);
      rbuf.clear();
      if (failures >= 6) return -1;
    }
    struct timeval t0, t1;
    gettimeofday(&t0, nullptr);
    size_t n = 0;
    // A from_byte other than 0 is a resume: with a key it continues the cipher chain of the
    // interrupted call, which must still be held.
    if (!get_read_body(&rbuf, nullptr, buffer, &n, key, should_finish, from_byte != 0, iv_in)) {
      do_disconnect();
      return -1;
    }
    if (disconnect_after) do_disconnect();
    gettimeofday(&t1, nullptr);
    double elapsed = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1000.0 +
                     static_cast<double>(t1.tv_usec - t0.tv_usec) / 1000.0;
    speed = static_cast<double>(n) * 8.0 * 1000.0 / elapsed / 1024.0;
    return static_cast<int64_t>(n);
  } catch (UCurlExceptionRecvError* e) {
    // receive disconnected before throwing, so no socket is left open here.
    std::unique_ptr<UCurlExceptionRecvError> owned(e);
    LOG_ERR("Excep: " << e->what());
    return -1;
  }
}

// Plain body: no key, no stop flag and no IV.
int64_t UCurl::get_stream(std::string url, CBuffer* buffer, bool disconnect_after, double& speed,
                          size_t from_byte) {
  return get_stream(std::move(url), buffer, disconnect_after, speed, std::string(), nullptr,
                    from_byte);
}
