/*
 * Keeps cookies from Set-Cookie headers and builds Cookie header values. take parses the name,
 * value and attributes, checks domain and Secure against the request, replaces a cookie of the
 * same name, domain and path while keeping its creation order, and keeps the jar within
 * kMaxCookies; header_value picks cookies by scheme, host and path, longest path first. A mutex
 * guards the list, and expiry is judged by an injected clock. merge_cookie_values adds the jar's
 * pairs to pairs given by the caller, which win on names.
 */
#include "upstream/cookie_jar.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "common/log.h"

namespace {

std::string trim_wsp(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A control character in a name or value would end up inside our own
// request head.
bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool is_ip_literal(const std::string& h) {
  unsigned char a[16];
  return inet_pton(AF_INET, h.c_str(), a) == 1 || inet_pton(AF_INET6, h.c_str(), a) == 1;
}

bool domain_match(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  // Suffix match on a label boundary, never for an IP literal: "a.example.com" matches
  // "example.com", "badexample.com" does not.
  return host.size() > domain.size() && !is_ip_literal(host) &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string request_path(const std::string& target) {
  // The path without query or fragment; an empty one is "/".
  std::string p = target.substr(0, target.find_first_of("?#"));
  return p.empty() ? "/" : p;
}

std::string default_path(const std::string& target) {
  const std::string p = request_path(target);
  const size_t last = p.rfind('/');
  // The directory of the request path: "/a/b/c.m3u8" gives "/a/b", "/x" or a path without a
  // leading slash gives "/".
  if (p[0] != '/' || last == 0 || last == std::string::npos) return "/";
  return p.substr(0, last);
}

bool path_match(const std::string& req, const std::string& cookie_path) {
  if (req.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  // "/a" matches "/a" and "/a/b" but not "/ab"; a cookie path ending in '/' matches any extension.
  return req.size() == cookie_path.size() || cookie_path.back() == '/' ||
         req[cookie_path.size()] == '/';
}

// 1*`max` digits from `s`, followed by nothing or a non-digit.
bool leading_digits(const std::string& s, size_t min, size_t max, int* value, size_t* used) {
  size_t n = 0;
  int v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  // All leading digits are read first, so "123" fails a limit of 2 rather than yielding 12.
  if (n < min || n > max) return false;
  *value = v;
  *used = n;
  return true;
}

bool is_date_delimiter(unsigned char c) {
  // Digits and ':' are not delimiters, so a time like "10:18:14" stays one token.
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
         (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

bool parse_time(const std::string& t, int* h, int* m, int* s) {
  size_t used = 0;
  size_t at = 0;
  int* parts[] = {h, m, s};
  for (int i = 0; i < 3; ++i) {
    // Each part is 1 or 2 digits with ':' between; text after the seconds is allowed.
    if (!leading_digits(t.substr(at), 1, 2, parts[i], &used)) return false;
    at += used;
    if (i < 2) {
      if (at >= t.size() || t[at] != ':') return false;
      ++at;
    }
  }
  return true;
}

}  // namespace

bool parse_cookie_date(const std::string& text, int64_t* out) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  bool have_time = false, have_day = false, have_month = false, have_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[j]))) ++j;
    const std::string token = text.substr(i, j - i);
    i = j;
    if (token.empty()) continue;
    size_t used = 0;
    int v = 0;
    // Each token goes to the first of time, day, month and year still missing that it fits: in
    // "Wed, 09 Jun 2021 10:18:14 GMT", "09" is the day and "2021" the year, while "Wed" and "GMT"
    // fit none.
    if (!have_time && parse_time(token, &hour, &minute, &second)) {
      have_time = true;
    } else if (!have_day && leading_digits(token, 1, 2, &v, &used)) {
      have_day = true;
      day = v;
    } else if (!have_month && token.size() >= 3 &&
               std::find_if(std::begin(kMonths), std::end(kMonths), [&](const char* m) {
                 return strncasecmp(token.c_str(), m, 3) == 0;
               }) != std::end(kMonths)) {
      have_month = true;
      for (int k = 0; k < 12; ++k)
        if (strncasecmp(token.c_str(), kMonths[k], 3) == 0) month = k + 1;
    } else if (!have_year && leading_digits(token, 2, 4, &v, &used)) {
      have_year = true;
      year = v;
    }
  }
  // Two-digit years: 70 to 99 are in the 1900s, 0 to 69 in the 2000s.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (!have_time || !have_day || !have_month || !have_year) return false;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February allows 29 in kDays; a 29th outside a leap year is rejected here.
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;  // 31 February
  // Days since 1970-01-01 by the civil calendar, in 64 bits: a time_t of 32
  // bits would turn a date after 2038 into one in the past, deleting the cookie.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  const int64_t t = days * 86400 + hour * 3600 + minute * 60 + second;
  *out = t;
  return true;
}

CookieJar::CookieJar(Clock now) : now_(std::move(now)) {
  // Without a clock the wall time in seconds is used.
  if (!now_) now_ = [] { return static_cast<int64_t>(time(nullptr)); };
}

void CookieJar::take(const std::string& set_cookie, bool https, const std::string& host_in,
                     const std::string& target) {
  const std::string host = lower(host_in);
  if (set_cookie.size() > kMaxCookieBytes) {
    LOG_ERR("cookie from " << host << " larger than " << kMaxCookieBytes << " bytes - ignored");
    return;
  }
  // The first ';' ends the name=value pair; attributes follow it.
  const size_t semi = set_cookie.find(';');
  const std::string pair = set_cookie.substr(0, semi);
  const size_t eq = pair.find('=');
  if (eq == std::string::npos) return;
  Cookie c;
  c.name = trim_wsp(pair.substr(0, eq));
  c.value = trim_wsp(pair.substr(eq + 1));
  if (c.name.empty() || has_control(c.name) || has_control(c.value)) {
    LOG_ERR("malformed cookie from " << host << " - ignored");
    return;
  }
  const int64_t now = now_();
  bool have_max_age = false, have_expires = false;
  int64_t max_age_expiry = 0, expires = 0;
  std::string domain;
  c.path = default_path(target);
  // Later Domain, Path and Max-Age attributes override earlier ones; an unparsable Expires keeps
  // an earlier valid one; unknown attributes are skipped.
  for (size_t at = semi; at != std::string::npos && at < set_cookie.size();) {
    const size_t next = set_cookie.find(';', at + 1);
    const std::string av = set_cookie.substr(at + 1, next == std::string::npos ? std::string::npos
                                                                               : next - at - 1);
    at = next;
    const size_t aeq = av.find('=');
    const std::string name = trim_wsp(av.substr(0, aeq));
    const std::string value = aeq == std::string::npos ? std::string() : trim_wsp(av.substr(aeq + 1));
    if (strcasecmp(name.c_str(), "Expires") == 0) {
      have_expires = parse_cookie_date(value, &expires) || have_expires;
    } else if (strcasecmp(name.c_str(), "Max-Age") == 0) {
      const bool negative = !value.empty() && value[0] == '-';
      const std::string digits = negative ? value.substr(1) : value;
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      // Beyond a century is as good as for ever, and cannot overflow.
      const int64_t delta = digits.size() > 10 ? 3155760000LL : std::stoll(digits);
      have_max_age = true;
      // Zero or a negative Max-Age makes the cookie expire at once.
      max_age_expiry = negative || delta == 0 ? INT64_MIN : now + std::min<int64_t>(delta, 3155760000LL);
    } else if (strcasecmp(name.c_str(), "Domain") == 0) {
      if (value.empty()) continue;
      domain = lower(value[0] == '.' ? value.substr(1) : value);
    } else if (strcasecmp(name.c_str(), "Path") == 0) {
      c.path = value.empty() || value[0] != '/' ? default_path(target) : value;
    } else if (strcasecmp(name.c_str(), "Secure") == 0) {
      c.secure = true;
    }
  }
  // Max-Age wins over Expires; with neither the cookie lasts the session.
  c.expires = have_max_age ? max_age_expiry : have_expires ? expires : kSession;
  if (domain.empty()) {
    c.domain = host;
  } else {
    // A bare label ("com") stands for a whole top-level domain.
    const bool too_wide = domain.find('.') == std::string::npos && domain != host;
    if (too_wide || !domain_match(host, domain)) {
      LOG_ERR("cookie " << c.name << " for domain " << domain << " from " << host << " - ignored");
      return;
    }
    c.domain = domain;
    c.host_only = false;
  }
  if (c.secure && !https) {
    LOG_ERR("secure cookie " << c.name << " from http://" << host << " - ignored");
    return;
  }

  std::lock_guard<std::mutex> lock(mu_);
  // A replaced cookie keeps its creation number, so its place in the order stays.
  c.created = ++serial_;
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->name == c.name && it->domain == c.domain && it->path == c.path) {
      c.created = it->created;
      list_.erase(it);
      break;
    }
  }
  // An expiry in the past is how a server deletes a cookie.
  if (c.expires <= now) return;
  list_.push_back(std::move(c));
  expire(now);
  // The jar is trimmed by creation number after expired cookies have gone.
  while (list_.size() > kMaxCookies) {
    auto oldest = std::min_element(list_.begin(), list_.end(), [](const Cookie& a, const Cookie& b) {
      return a.created < b.created;
    });
    LOG_ERR("cookie jar full (" << kMaxCookies << ") - dropped the oldest: " << oldest->name);
    list_.erase(oldest);
  }
}

std::string CookieJar::header_value(bool https, const std::string& host_in,
                                    const std::string& target) {
  const std::string host = lower(host_in);
  const std::string path = request_path(target);
  std::lock_guard<std::mutex> lock(mu_);
  expire(now_());
  std::vector<const Cookie*> match;
  for (const Cookie& c : list_) {
    if (c.secure && !https) continue;
    // A host-only cookie needs the exact host; others match subdomains too.
    if (c.host_only ? host != c.domain : !domain_match(host, c.domain)) continue;
    if (!path_match(path, c.path)) continue;
    match.push_back(&c);
  }
  // Longer paths first, then the earlier created; stable_sort keeps list order for ties.
  std::stable_sort(match.begin(), match.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string out;
  for (const Cookie* c : match) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

std::vector<Cookie> CookieJar::cookies() {
  std::lock_guard<std::mutex> lock(mu_);
  expire(now_());
  return list_;
}

// Counts after expiry, through cookies().
size_t CookieJar::size() { return cookies().size(); }

void CookieJar::expire(int64_t now) {
  list_.erase(std::remove_if(list_.begin(), list_.end(),
                             [now](const Cookie& c) { return c.expires <= now; }),
              list_.end());
}

std::string merge_cookie_values(const std::vector<std::string>& given, const std::string& jar) {
  std::string out;
  std::set<std::string> names;
  auto add_pairs = [&](const std::string& value, bool from_jar) {
    // `at <=` lets the last piece after the final ';' be read; empty pieces are skipped.
    for (size_t at = 0; at <= value.size();) {
      size_t end = value.find(';', at);
      if (end == std::string::npos) end = value.size();
      const std::string piece = trim_wsp(value.substr(at, end - at));
      at = end + 1;
      if (piece.empty()) continue;
      const std::string name = trim_wsp(piece.substr(0, piece.find('=')));
      // Given pairs are all kept, duplicates included; a jar pair is dropped when a given pair
      // used its name.
      if (from_jar && names.count(name)) continue;
      if (!from_jar) names.insert(name);
      if (!out.empty()) out += "; ";
      out += piece;
    }
  };
  for (const std::string& g : given) add_pairs(g, false);
  add_pairs(jar, true);
  return out;
}
