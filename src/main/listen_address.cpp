/*
 * Turns a numeric address literal and a port into a socket address for listening. It strips one
 * pair of square brackets and lets getaddrinfo() with AI_NUMERICHOST parse IPv4, IPv6 and scoped
 * forms. It returns false for any other text, or when the result would not fit.
 */
#include "main/listen_address.h"

#include <netdb.h>
#include <string.h>

bool listen_sockaddr(const std::string& text, uint16_t port, sockaddr_storage* addr, socklen_t* len) {
  std::string host = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  struct addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  const bool fits = found->ai_addrlen <= sizeof *addr;
  if (fits) {
    memset(addr, 0, sizeof *addr);
    memcpy(addr, found->ai_addr, found->ai_addrlen);
    *len = found->ai_addrlen;
  }
  ::freeaddrinfo(found);
  return fits;
}
