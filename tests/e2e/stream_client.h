#pragma once
#include <cctype>
#include <chrono>
#include <string>

#include "support/http_client.h"

// The player's side of a /stream request to the server under test.

inline const std::string kStreamHead =
    "HTTP/1.0 200 Streaming...\r\nContent-Type: application/octet-stream\r\n"
    "Connection: close\r\nAllow: GET, HEAD\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n";

// Percent-escapes everything but letters, digits and ".-_".
inline std::string query_escape(const std::string& s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

inline std::string stream_request(const std::string& master_url,
                                  const std::string& path = "/stream") {
  return "GET " + path + "?url=" + query_escape(master_url) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// A stream reply cut into head and body; when the head is not the stream's,
// `head` holds the start of the reply and `body` is empty.
struct StreamReply {
  std::string head, body;
};
inline StreamReply split_reply(const std::string& reply) {
  if (reply.compare(0, kStreamHead.size(), kStreamHead) != 0) return {reply.substr(0, 400), ""};
  return {kStreamHead, reply.substr(kStreamHead.size())};
}
