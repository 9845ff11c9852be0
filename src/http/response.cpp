#include "http/response.h"

#include <unistd.h>

#include <utility>

#include "observe/metrics.h"

Response::Response(int fd, int code, std::string reason, std::string content_type)
    : fd(fd), code(code), reason(std::move(reason)), content_type(std::move(content_type)) {}

std::string Response::head() const {
  std::string h;
  h.reserve(160 + reason.size() + content_type.size());
  h += "HTTP/1.0 ";
  h += std::to_string(code);
  h += " ";
  h += reason;
  h += "\r\n";
  h += "Content-Type: ";
  h += content_type;
  h += "\r\n";
  h += "Connection: close\r\n";
  h += "Allow: GET, HEAD\r\n";
  h += "Cache-Control: no-cache\r\n";
  h += "Access-Control-Allow-Origin: *\r\n";
  h += "\r\n";
  return h;
}

void Response::send() {
  // The head must leave in one piece before any body bytes; a vanished client
  // simply misses it.
  const std::string h = head();
  observe::count_reply(code);
  ssize_t n = ::write(fd, h.data(), h.size());
  (void)n;
}
