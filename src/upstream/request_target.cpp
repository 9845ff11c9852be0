#include "upstream/request_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

namespace {

bool host_byte(unsigned char c) { return isalnum(c) || c == '-' || c == '.' || c == '_'; }

// "/" in front of a bare query: a request target starts with the path.
std::string path_of(const std::string& s, size_t from) {
  if (from >= s.size()) return "/";
  return s[from] == '/' ? s.substr(from) : "/" + s.substr(from);
}

}  // namespace

std::string without_fragment(const std::string& url) { return url.substr(0, url.find('#')); }

std::string encode_target_bytes(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool valid_host(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.find(':') != std::string::npos) {
    // Checked byte by byte first: inet_pton reads up to a NUL and would pass
    // "::\0junk", whose every byte then goes into the Host header.
    for (char c : host)
      if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    in6_addr a;
    return inet_pton(AF_INET6, host.c_str(), &a) == 1;
  }
  for (char c : host)
    if (!host_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

UrlAuthority split_authority(const std::string& s) {
  UrlAuthority a;
  size_t after_host;
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    const size_t end = s.find_first_of("/?");
    if (close == std::string::npos || (end != std::string::npos && end < close)) return a;
    a.bracketed = true;
    a.host = s.substr(1, close - 1);
    after_host = close + 1;
    if (after_host < s.size() && s[after_host] != ':' && s[after_host] != '/' && s[after_host] != '?')
      return a;
  } else {
    after_host = std::min(s.find_first_of(":/?"), s.size());
    a.host = s.substr(0, after_host);
  }
  const size_t path = std::min(s.find_first_of("/?", after_host), s.size());
  if (after_host < s.size() && s[after_host] == ':') {
    a.has_port = true;
    a.port_text = s.substr(after_host + 1, path - after_host - 1);
  }
  a.rest = path_of(s, path);
  a.ok = true;
  return a;
}

bool url_host_acceptable(const std::string& url) {
  const std::string u = without_fragment(url);
  size_t skip;
  if (u.compare(0, 7, "http://") == 0)
    skip = 7;
  else if (u.compare(0, 8, "https://") == 0)
    skip = 8;
  else
    return true;
  const UrlAuthority a = split_authority(u.substr(skip));
  if (!a.ok) return false;
  // The placeholders stand for a cache server; written with a port they are
  // names that only fail to resolve.
  if (!a.bracketed && (a.host == "@" || a.host == "~")) return true;
  return authority_host_valid(a);
}

bool authority_host_valid(const UrlAuthority& a) {
  // Brackets hold an IPv6 address and nothing else.
  return a.ok && valid_host(a.host) && a.bracketed == (a.host.find(':') != std::string::npos);
}
