// Upstream response bytes as the client reads them from its socket: status
// line, header block and body framing (Content-Length, Content-Range, HTTP/1.0
// to end of stream), delivered into a string or into the block buffer, plain
// or AES-128-CBC, and a second response that resumes the first. A Location
// header is resolved and turned into the request a redirect would send.
//
// Input: one mode byte, then the first response; "\n#RESUME#\n" starts the
// resumed response. Within a response "~|~" separates the pieces that arrive
// as separate reads. Two mode bits reach the bounds without huge inputs: one
// pads the first head to about the head bound, one shrinks the bound of
// string bodies to a few dozen bytes.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "buffer/cbuffer.h"
#include "fuzz_support.h"
#include "upstream/ucurl.h"
#include "upstream/url_resolve.h"

namespace {

const std::string kKey("0123456789abcdef");
const std::string kIv("fedcba9876543210");

enum Mode : uint8_t {
  TO_STRING = 1,
  ENCRYPTED = 2,
  WITH_IV = 4,
  STOP_SET = 8,
  BIG_HEAD = 16,
  SMALL_CAP = 32,
};

// What the accepted header lines took at least, their line ends included.
size_t header_bytes(const std::vector<header>& headers) {
  size_t n = 2;
  for (const header& h : headers) n += h.name.size() + 1 + h.value.size() + 2;
  return n;
}

// A header line of about `n` bytes, sent in reads of 1000 (a larger record of
// the packet socket would be cut to the size of the read).
std::string filler_header(size_t n) {
  std::string line = "X-Pad: ";
  for (size_t sent = 0; sent < n; sent += 1000) line += std::string(std::min<size_t>(1000, n - sent), 'p') + "~|~";
  return line + "\r\n";
}

// Leading decimal digits, saturated at 2^64 - 1.
uint64_t leading_value(const std::string& s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// Returns the body's byte count, or -1 when the head was not accepted.
int64_t one_response(UCurl& curl, const std::string& response, uint8_t mode, bool resume,
                     CBuffer* cbuffer, std::string* out) {
  SocketPair sp(SOCK_SEQPACKET);
  for (const std::string& piece : cut(response, "~|~"))
    if (!piece.empty()) sp.send(piece);  // an empty record would read as end of stream
  sp.end_input();
  curl.host = "127.0.0.1";
  curl.port = 1;
  curl.adopt_connection(sp.ours);
  sp.ours = -1;  // the client owns and closes it now

  std::atomic<bool> stop{(mode & STOP_SET) != 0};
  std::string buffer;
  size_t n = 0;
  int64_t result = -1;
  try {
    const int state = curl.get_read_response_state(&buffer);
    if (state == -3 && curl.get_read_response_headers(&buffer, &curl.headers) == 1) {
      // Where the redirect leads: still one request, whatever Location holds.
      if (const header* loc = curl.find_header("Location"))
        check_request_bytes(resolve_url("http://127.0.0.1/a/b.m3u8?q", loc->value));
    } else if (state == 0 && curl.get_read_response_headers(&buffer, &curl.headers) == 1) {
      fuzz_check(header_bytes(curl.headers) <= UCURL_MAX_HEAD, "head beyond its bound accepted");
      const uint64_t before = cbuffer->size;
      const size_t out_before = out->size();
      std::string local;
      bool ok = curl.get_read_body(&buffer, (mode & TO_STRING) ? &local : nullptr, cbuffer, &n,
                                   (mode & ENCRYPTED) ? kKey : std::string(), &stop, resume,
                                   (mode & WITH_IV) ? kIv : std::string());
      // A string body past its bound is refused, its bytes counted but not kept.
      const bool refused = !ok && (mode & TO_STRING) && n > curl.string_body_limit;
      fuzz_check(local.size() <= curl.string_body_limit, "string body beyond its bound");
      out->append(local);
      const uint64_t delivered = (mode & TO_STRING) ? out->size() - out_before : cbuffer->size - before;
      // Never more than was received (a resumed encrypted body also releases the
      // block its cipher held back, so it is judged with the first body, below);
      // plain bytes of a fresh body all arrive.
      if (!(resume && (mode & ENCRYPTED)))
        fuzz_check(delivered <= n, "more bytes delivered than received");
      if (!resume && !(mode & ENCRYPTED) && !refused)
        fuzz_check(delivered == n, "plain body bytes lost");
      const header* cl = curl.find_header("Content-Length");
      // A transfer coding overrides the length (and a chunked body is framed by itself).
      if (curl.http11 == 1 && cl && !curl.find_header("Transfer-Encoding"))
        fuzz_check(n <= leading_value(cl->value), "body read past its Content-Length");
      result = static_cast<int64_t>(n);
    }
  } catch (UCurlExceptionRecvError* e) {
    delete e;
  }
  curl.do_disconnect();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  // End of input arrives at once; the waits only guard against a hang.
  ucurl_timeouts.status_line_ms = 200;
  ucurl_timeouts.header_ms = 200;
  ucurl_timeouts.string_body_ms = 200;
  ucurl_timeouts.stream_body_ms = 200;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> responses = cut(input, "\n#RESUME#\n");

  if (mode & BIG_HEAD) {
    // A filler header just below or above the bound, the rest of the head after it.
    const size_t sl = responses[0].find("\r\n");
    if (sl != std::string::npos)
      responses[0].insert(sl + 2, filler_header(UCURL_MAX_HEAD - 128 + size % 256));
  }

  UCurl curl;
  if (mode & SMALL_CAP) curl.string_body_limit = 1 + size % 97;
  CBuffer cbuffer;
  std::string out;
  curl.requested_from = 0;
  int64_t received = std::max<int64_t>(0, one_response(curl, responses[0], mode, false, &cbuffer, &out));
  if (responses.size() > 1) {
    curl.requested_from = curl.body_position;
    received += std::max<int64_t>(0, one_response(curl, responses[1], mode, true, &cbuffer, &out));
  }
  fuzz_check((mode & TO_STRING ? out.size() : cbuffer.size.load()) <= static_cast<uint64_t>(received),
             "more bytes delivered than received over both bodies");
  cbuffer.clean();
  return 0;
}
