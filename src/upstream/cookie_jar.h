#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// One stored cookie.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case; the host itself when host_only
  std::string path;
  bool host_only = true;  // sent to `domain` exactly, not to its subdomains
  bool secure = false;    // only over HTTPS
  // Seconds since the epoch after which the cookie is gone; kSession: kept
  // until the stream ends.
  int64_t expires = 0;
  uint64_t created = 0;  // order of first storing; replacing keeps it
};

// The cookies one stream (or one shared channel) has been given by its
// upstream servers. The engine owns it and hands it to every UCurl of the
// stream, so the master, playlists, keys and segments see one jar, and a jar
// never passes between streams. Every method locks: the stream's threads
// fetch at the same time.
class CookieJar {
 public:
  static constexpr int64_t kSession = INT64_MAX;
  // A portal keeps a handful; these bound what a hostile one can make us hold
  // and send.
  static constexpr size_t kMaxCookies = 50;
  static constexpr size_t kMaxCookieBytes = 4096;  // the whole Set-Cookie value

  // Wall clock in seconds since the epoch (Expires is a date); tests set it.
  using Clock = std::function<int64_t()>;
  explicit CookieJar(Clock now = Clock());

  // A Set-Cookie value from a response of `host` (the one contacted, without
  // brackets or port) to a request for `target` (path and query). Refused
  // cookies get a line saying why.
  void take(const std::string& set_cookie, bool https, const std::string& host,
            const std::string& target);
  // The pairs for a request, "a=1; b=2", longest path first; empty when none
  // applies.
  std::string header_value(bool https, const std::string& host, const std::string& target);

  std::vector<Cookie> cookies();
  size_t size();

 private:
  // Drops expired cookies; the caller holds mu_.
  void expire(int64_t now);

  std::mutex mu_;
  std::vector<Cookie> list_;
  uint64_t serial_ = 0;
  Clock now_;
};

// A cookie-date (Expires) as seconds since the epoch; false when it is none.
bool parse_cookie_date(const std::string& text, int64_t* out);

// One Cookie value made of the jar's pairs and those given with the request
// headers (`given`, every Cookie header value in order), a given pair winning
// over the jar's of the same name: the given pairs first, then the rest.
std::string merge_cookie_values(const std::vector<std::string>& given, const std::string& jar);
