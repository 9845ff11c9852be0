/*
 * Turns proxy URLs and no_proxy lists into ProxySettings, picks the proxy for a request and writes
 * the request that opens a tunnel. proxy_from_environment feeds each variable to parse_proxy_url
 * or parse_no_proxy. proxy_for then checks the filled settings for each request. connect_request
 * uses authority() for both the target and the Host line. Credentials leave the URL only as a
 * Basic authorization value.
 */
#include "upstream/proxy.h"

#include <openssl/evp.h>

#include <cctype>

ProxySettings upstream_proxy;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool percent_decode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    // A '%' must be followed by two hex digits, so "a%4" and "%zz" fail, while "%41" adds 'A'.
    if (i + 2 >= in.size() || hex_value(in[i + 1]) < 0 || hex_value(in[i + 2]) < 0) return false;
    *out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
    i += 2;
  }
  return true;
}

std::string base64(const std::string& in) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes, rounded up, plus a terminating NUL,
  // hence the extra byte. The resize then cuts to the count it returns: 5 input bytes give 8
  // characters.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string authority(const std::string& host, int port) {
  // Any colon marks an IPv6 address, which needs brackets before the port: ("::1", 8080) gives
  // "[::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ProxyServer::shown() const { return authority(host, port); }

bool parse_proxy_url(const std::string& text_in, ProxyServer* out, std::string* why) {
  std::string s = trim(text_in);
  const size_t sep = s.find("://");
  if (sep != std::string::npos) {
    // A scheme, in any letter case, must be http. Without "://" the whole text is read as
    // [credentials@]host[:port].
    if (lower(s.substr(0, sep)) != "http") {
      *why = "only http:// proxies are supported";
      return false;
    }
    s.erase(0, sep + 3);
  }
  // One trailing slash is allowed. Anything after the authority, as in "h:3128/x", is refused.
  if (!s.empty() && s.back() == '/') s.pop_back();
  if (s.find('/') != std::string::npos) {
    *why = "a proxy URL names a host and a port, no path";
    return false;
  }
  ProxyServer p;
  // The last '@' ends the credentials and the first ':' inside them ends the user, so the password
  // may hold both ':' and '@'.
  const size_t at = s.rfind('@');
  if (at != std::string::npos) {
    const std::string cred = s.substr(0, at);
    const size_t colon = cred.find(':');
    std::string user, password;
    if (!percent_decode(cred.substr(0, colon), &user) ||
        (colon != std::string::npos && !percent_decode(cred.substr(colon + 1), &password))) {
      *why = "the proxy's credentials hold a bad %-escape";
      return false;
    }
    // A user with no colon gets an empty password, encoded as "user:".
    p.authorization = "Basic " + base64(user + ":" + password);
    s.erase(0, at + 1);
  }
  std::string port_text;
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    // After ']' only ":port" may follow. "[::1]" alone takes port 80.
    if (close == std::string::npos || (close + 1 < s.size() && s[close + 1] != ':')) {
      *why = "bad IPv6 address in the proxy URL";
      return false;
    }
    p.host = s.substr(1, close - 1);
    // "[::1]:" leaves an empty port text, which is refused below.
    if (close + 1 < s.size()) port_text = s.substr(close + 2);
    else port_text = "80";
  } else {
    // Unbracketed text splits at the first colon, so a bare IPv6 address such as "fe80::1" gets a
    // port text that is not all digits and is refused.
    const size_t colon = s.find(':');
    p.host = s.substr(0, colon);
    port_text = colon == std::string::npos ? "80" : s.substr(colon + 1);
  }
  // Allowing at most five digits keeps stol in range. "99999" still fails the 65535 check below.
  long port = port_text.empty() || port_text.size() > 5 ||
                      port_text.find_first_not_of("0123456789") != std::string::npos
                  ? -1
                  : std::stol(port_text);
  if (p.host.empty()) {
    *why = "the proxy URL names no host";
    return false;
  }
  if (port < 1 || port > 65535) {
    *why = "the proxy's port must be a number from 1 to 65535";
    return false;
  }
  p.port = static_cast<int>(port);
  *out = p;
  return true;
}

void parse_no_proxy(const std::string& text, ProxySettings* out) {
  size_t at = 0;
  // Using <= lets empty text or a trailing comma produce one last empty entry, which is skipped.
  // "a,,b" stores a and b.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string entry = lower(trim(text.substr(at, comma - at)));
    at = comma + 1;
    if (entry == "*") {
      out->no_proxy_all = true;
      continue;
    }
    if (!entry.empty() && entry[0] == '[') {
      const size_t close = entry.find(']');
      entry = close == std::string::npos ? std::string() : entry.substr(1, close - 1);
    } else if (entry.find(':') == entry.rfind(':')) {
      entry = entry.substr(0, entry.find(':'));  // a name or IPv4 address with a port
    }
    while (!entry.empty() && (entry[0] == '.' || entry[0] == '*')) entry.erase(0, 1);
    if (!entry.empty()) out->no_proxy.push_back(entry);
  }
}

ProxySettings proxy_from_environment(const std::function<const char*(const char*)>& getenv_fn,
                                     std::vector<std::string>* complaints) {
  // The lower-case name is tried first and an empty value counts as unset. `name` records which
  // variable the value came from, for the complaint.
  auto value = [&](const char* low, const char* up, const char** name) {
    for (const char* n : {low, up}) {
      const char* v = getenv_fn(n);
      if (v && *v) {
        *name = n;
        return std::string(v);
      }
    }
    return std::string();
  };
  ProxySettings s;
  struct {
    const char* low;
    const char* up;
    ProxyServer* into;
  } vars[] = {{"https_proxy", "HTTPS_PROXY", &s.https}, {"http_proxy", "HTTP_PROXY", &s.http}};
  for (const auto& v : vars) {
    const char* name = nullptr;
    const std::string text = value(v.low, v.up, &name);
    std::string why;
    // parse_proxy_url writes into the settings only on success, so a bad value leaves that proxy
    // unset.
    if (!text.empty() && !parse_proxy_url(text, v.into, &why))
      complaints->push_back(std::string("ignoring ") + name + ": " + why);
  }
  const char* name = nullptr;
  parse_no_proxy(value("no_proxy", "NO_PROXY", &name), &s);
  return s;
}

const ProxyServer* proxy_for(const ProxySettings& settings, bool https, const std::string& host) {
  const ProxyServer& p = https ? settings.https : settings.http;
  // A "*" entry sends every host direct, for both schemes.
  if (!p.set() || settings.no_proxy_all) return nullptr;
  const std::string h = lower(host);
  for (const std::string& e : settings.no_proxy) {
    // An entry matches the host itself or a subdomain on a dot boundary: "example.com" covers
    // "a.example.com" but not "myexample.com".
    if (h == e) return nullptr;
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
        h[h.size() - e.size() - 1] == '.')
      return nullptr;
  }
  return &p;
}

std::string connect_request(const ProxyServer& proxy, const std::string& host, int port) {
  const std::string target = authority(host, port);
  // The target and the Host line are the same authority, as in "CONNECT [::1]:443 HTTP/1.1".
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  return req + "\r\n";
}
