#pragma once
#include <string>

// The fixed HTTP/1.0 reply head. Every reply closes the connection afterwards,
// so no length is ever sent.
class Response {
 public:
  Response(int fd, int code, std::string reason, std::string content_type);

  // The head as send() writes it.
  std::string head() const;
  // One write of the whole head; a short or failed write is not repeated.
  void send();

  int fd;  // not owned
  int code;
  std::string reason;
  std::string content_type;
};
