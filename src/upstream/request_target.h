#pragma once
#include <string>

// What of an upstream URL may reach a request line and a Host header. URLs
// come from players, playlists, Location headers and cache maps; a decoded CR,
// LF or space pasted into "GET <path> HTTP/1.1" would write header lines or a
// second request of the URL author's choosing.

// `url` without its fragment: the part from the first "#" on is the
// client's own (RFC 3986 section 3.5) and never goes to the server.
std::string without_fragment(const std::string& url);

// `text` with every byte below 0x21, 0x7f and every byte from 0x80 up written
// as %XX (upper-case hex), as browsers do with a path and query; everything
// else, "%" included, stays as it is, so a valid %XX is never encoded again.
std::string encode_target_bytes(const std::string& text);

// A host as a request may name it: a name or IPv4 address (letters, digits,
// "-", ".", "_"; at most 253 bytes), or an IPv6 address written without its
// brackets.
bool valid_host(const std::string& host);

// The authority of an http or https URL, split as the request will use it.
struct UrlAuthority {
  // False for a bracketed host that is not closed before the path, or is
  // followed by something other than a port or the path.
  bool ok = false;
  std::string host;  // without brackets
  bool bracketed = false;
  bool has_port = false;
  std::string port_text;  // what follows ":", up to the path
  std::string rest;       // from the first "/" or "?" on; "/" when there is none
};
// `after_scheme`: the URL after "http://" or "https://", fragment removed.
UrlAuthority split_authority(const std::string& after_scheme);

// Whether the host of a split authority may go into a request: a valid host,
// in brackets exactly when it is an IPv6 address.
bool authority_host_valid(const UrlAuthority& a);

// Whether a `url` parameter names a host that a request could carry:
// false for an http or https URL whose host is neither a valid host nor a
// placeholder of the cache maps. Other schemes are the fetch's to refuse.
bool url_host_acceptable(const std::string& url);
