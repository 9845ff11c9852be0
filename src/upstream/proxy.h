#pragma once
#include <functional>
#include <string>
#include <vector>

// An upstream HTTP proxy. Plain HTTP requests go to it in absolute form;
// HTTPS goes through a CONNECT tunnel with TLS to the origin inside.
struct ProxyServer {
  std::string host;  // a name or an address, IPv6 without brackets
  int port = 0;
  // "Basic ..." from the URL's credentials; empty without them. Sent to the
  // proxy only and never logged.
  std::string authorization;

  bool set() const { return !host.empty(); }
  // "host:port" (IPv6 in brackets), what log lines show of the proxy.
  std::string shown() const;
};

struct ProxySettings {
  ProxyServer http;   // for http:// URLs
  ProxyServer https;  // for https:// URLs
  // no_proxy: lower-case names, each standing for itself and its
  // subdomains; `all` for "*".
  std::vector<std::string> no_proxy;
  bool no_proxy_all = false;
};

// The process's settings, made once at start before any request.
extern ProxySettings upstream_proxy;

// "http://[user:password@]host[:port][/]" (the scheme may be left out; the
// port is 80 unless given; user and password percent-decoded). False with
// `why` set for anything else; `why` never holds the credentials.
bool parse_proxy_url(const std::string& text, ProxyServer* out, std::string* why);

// A no_proxy value: comma-separated names, domain suffixes (".example.com"
// and "example.com" alike) and "*"; white space and a ":port" are dropped.
void parse_no_proxy(const std::string& text, ProxySettings* out);

// The settings from https_proxy/HTTPS_PROXY, http_proxy/HTTP_PROXY and
// no_proxy/NO_PROXY (the lower-case name first; empty counts as unset),
// looked up through `getenv_fn`. A value that is no proxy URL is left out
// with a line in `complaints`.
ProxySettings proxy_from_environment(const std::function<const char*(const char*)>& getenv_fn,
                                     std::vector<std::string>* complaints);

// The proxy a request to `host` goes through; null when it goes direct.
const ProxyServer* proxy_for(const ProxySettings& settings, bool https, const std::string& host);

// "host:port" of a request target, IPv6 in brackets.
std::string authority(const std::string& host, int port);

// The request that opens a tunnel to host:port.
std::string connect_request(const ProxyServer& proxy, const std::string& host, int port);
