#pragma once
#include <string>

// The reply head as a client must receive it: status line, content type, then
// the four fixed lines in this order and the empty line.
inline std::string expected_head(const std::string& status, const std::string& content_type) {
  return "HTTP/1.0 " + status + "\r\nContent-Type: " + content_type +
         "\r\n"
         "Connection: close\r\n"
         "Allow: GET, HEAD\r\n"
         "Cache-Control: no-cache\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "\r\n";
}
